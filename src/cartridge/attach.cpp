// Attaching the device: the slot defaults, the model table and the setup commands.
#include <array>
#include <cstring>

#include "cartridge/cartridge_table.h"
#include "common/outside_text.h"
#include "common/print_out.h"
#include "device/device_link.h"

namespace cartflash {

CartridgeSlots CartridgeTable;

void reset_cartridge_records() {
    CartridgeTable = CartridgeSlots{};
}

namespace {

void print_not_initialised() {
    print_out("please init device first\n");
    print_out("get more infomation,type h[enter].\n");
}

std::uint32_t option_not_initialised(std::uint32_t) {
    print_not_initialised();
    return 0;
}

void info_not_initialised() {
    print_not_initialised();
}

std::uint32_t dump_not_initialised(const std::uint8_t*, std::uint32_t) {
    print_not_initialised();
    return 0;
}

// Sends one zeroed packet carrying only `word`; the result is not looked at.
void send_setup(std::uint16_t word) {
    CommandPacket packet = command_packet(word);
    send_packet(packet);
}

// 0x03F0 then 0x0103: the same zeroed packet, only its command word changed and resealed.
void setup_gbx(std::uint32_t) {
    CommandPacket packet = command_packet(kCmdSetupGbxSystem);
    send_packet(packet);
    set_command_word(packet.data(), kCmdSetupGbx);
    send_packet(packet);
}

// 0x0110. No fields.
void setup_n64(std::uint32_t) {
    send_setup(kCmdSetupN64);
}

// 0x010F. No fields.
void setup_sfc(std::uint32_t) {
    send_setup(kCmdSetupSfc);
}

// 0x010E. Fields: byte 4 and byte 12 = `flag` (0 or 1).
void setup_fc(std::uint32_t flag) {
    CommandPacket packet = command_packet(kCmdSetupFc);
    packet[kFcSetupFlagField] = static_cast<std::uint8_t>(flag);
    packet[kFcSetupFlagCopyField] = static_cast<std::uint8_t>(flag);
    send_packet(packet);
}

// 0x0111. No fields.
void setup_pce(std::uint32_t) {
    send_setup(kCmdSetupPce);
}

// How the FC flag of setup_fc is chosen for a model.
enum class FcFlag { unused, from_caller, always_on };

struct ModelRow {
    const char* key;  // compared with the first 12 identity bytes
    Model model;
    void (*setup)(std::uint32_t flag);
    FcFlag fc_flag;
    bool sets_addresses;  // false: rom_base and vector_address keep their values
    std::uint32_t rom_base;
    std::uint32_t vector_address;
};

// Tested in this order; the first matching key wins.
// clang-format off
//   key             model       setup      FC flag              sets addresses  rom_base    vector_address
constexpr std::array<ModelRow, 6> kModelTable{{
    {"GBX_PCB02_FW", Model::gbx, setup_gbx, FcFlag::unused,      true,           0x00000000, 0x00000000},
    {"N64_PCB20_FW", Model::n64, setup_n64, FcFlag::unused,      true,           0x10000000, 0x10000000},
    {"SFC_PCB02_FW", Model::sfc, setup_sfc, FcFlag::unused,      true,           0x00008000, 0x0000FFFC},
    {"FC2_PCB02_FW", Model::fc2, setup_fc,  FcFlag::from_caller, true,           0x00008000, 0x0000FFFC},
    {"NES_PCB02_FW", Model::nes, setup_fc,  FcFlag::always_on,   true,           0x00008000, 0x0000FFFC},
    {"PCE_PCB02_FW", Model::pce, setup_pce, FcFlag::unused,      false,          0,          0},
}};
// clang-format on

std::uint32_t setup_flag(FcFlag rule, std::uint32_t fc_flag) {
    switch (rule) {
        case FcFlag::from_caller:
            return fc_flag != 0 ? 1 : 0;
        case FcFlag::always_on:
            return 1;
        case FcFlag::unused:
            break;
    }
    return 0;
}

}  // namespace

std::uint32_t not_initialised(std::uint32_t, std::uint8_t*, std::uint32_t) {
    print_not_initialised();
    return 0;
}

std::uint32_t not_initialised(std::uint32_t, const std::uint8_t*, std::uint32_t) {
    print_not_initialised();
    return 0;
}

void install_defaults() {
    CartridgeTable.read = not_initialised;
    CartridgeTable.write = not_initialised;
    CartridgeTable.set_option = option_not_initialised;
    CartridgeTable.show_cart_info = info_not_initialised;
    CartridgeTable.dump_page = dump_not_initialised;
    CartridgeTable.reserved = info_not_initialised;
}

Attachment attach_model(char letter, std::uint32_t fc_flag) {
    install_defaults();
    if (!find_device(letter, nullptr)) {
        return {AttachOutcome::no_device, Model::gbx};
    }
    for (const ModelRow& row : kModelTable) {
        if (std::memcmp(DeviceIdentity.data(), row.key, kModelKeyLength) != 0) {
            continue;
        }
        row.setup(setup_flag(row.fc_flag, fc_flag));
        if (row.sets_addresses) {
            CartridgeTable.rom_base = row.rom_base;
            CartridgeTable.vector_address = row.vector_address;
        }
        install_handlers(row.model);
        return {AttachOutcome::attached, row.model};
    }
    return {AttachOutcome::unknown_model, Model::gbx};
}

bool attach_device(char letter, std::uint32_t fc_flag) {
    if (attach_model(letter, fc_flag).outcome != AttachOutcome::attached) {
        return false;
    }
    print_out("Init %s OK\n", shown_text(DeviceIdentity.data()).c_str());
    return true;
}

}  // namespace cartflash
