// Installation of each model's handlers into the CartridgeTable: the one place where the
// generic slots meet the model-specific transfer handlers and the page dump.
#include <algorithm>
#include <array>

#include "cartridge/cartridge_table.h"
#include "trace/trace_line.h"

namespace cartflash {

namespace {

// A slot that keeps the default attach_device put there.
constexpr auto kDefault = nullptr;

struct HandlerRow {
    Model model;
    ReadHandler read;
    WriteHandler write;
    OptionHandler set_option;
    InfoHandler show_cart_info;
    DumpHandler dump_page;
};

// One row per model; `reserved` is never assigned.
// clang-format off
//   model       read        write            set_option     show_cart_info     dump_page
constexpr std::array<HandlerRow, 6> kInstallationTable{{
    {Model::gbx, read_gbx,   write_nothing,   kDefault,      kDefault,          kDefault},
    {Model::n64, read_n64,   write_nothing,   kDefault,      kDefault,          kDefault},
    {Model::sfc, read_sfc,   write_sfc_bytes, kDefault,      kDefault,          dump_page},
    {Model::fc2, read_plain, write_fc_block,  set_fc_option, show_fc_cart_info, dump_page},
    {Model::nes, read_plain, write_nes_bytes, set_fc_option, show_fc_cart_info, dump_page},
    {Model::pce, read_plain, write_pce_bytes, kDefault,      kDefault,          dump_page},
}};
// clang-format on

template <typename Handler>
void install(Handler& slot, Handler handler) {
    if (handler != kDefault) {
        slot = handler;
    }
}

const HandlerRow* row_of(Model model) {
    const auto row = std::find_if(kInstallationTable.begin(), kInstallationTable.end(),
                                  [model](const HandlerRow& r) { return r.model == model; });
    return row == kInstallationTable.end() ? nullptr : &*row;
}

}  // namespace

void install_handlers(Model model) {
    const HandlerRow* row = row_of(model);
    if (row == nullptr) {
        return;
    }
    install(CartridgeTable.read, row->read);
    install(CartridgeTable.write, row->write);
    install(CartridgeTable.set_option, row->set_option);
    install(CartridgeTable.show_cart_info, row->show_cart_info);
    install(CartridgeTable.dump_page, row->dump_page);
}

InstalledSlots installed_slots(Model model) {
    const HandlerRow* row = row_of(model);
    if (row == nullptr) {
        return {};
    }
    return {.write = row->write != write_nothing,
            .set_option = row->set_option != kDefault,
            .show_cart_info = row->show_cart_info != kDefault,
            .dump_page = row->dump_page != kDefault};
}

}  // namespace cartflash
