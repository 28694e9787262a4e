// The Famicom (FC2) and NES cartridges: the read slot shows only the CPU bus, whose window
// 0x8000-0xFFFF (from rom_base) holds whatever banks the cartridge's mapper has switched in,
// and the mapper's registers are written through the write slot. Without mapper switching no
// whole ROM can be read, so `dump` refuses and `read` shows the window; the cartridge's own
// information comes from show_cart_info. The two models differ in their writer only: FC2
// writes 256-byte blocks, the NES one byte a packet.
#include "cartdump/cartridge_model.h"

namespace cartflash::cartdump {

namespace {

constexpr std::uint32_t kCpuWindow = 0x8000;  // 0x8000-0xFFFF from rom_base
constexpr std::uint32_t kCpuSpace = 0x10000;  // the writer's 16-bit address field
// FC2 sends 512 command bytes per 256 data bytes (8 KiB of commands a send); the NES writer
// 512 per data byte (128 KiB a send).
constexpr std::uint32_t kFc2WriteBatch = 4096;
constexpr std::uint32_t kNesWriteBatch = 256;

const char* const kNoDump =
    "dump reads no FC2/NES cartridge: the reader shows only the CPU window 0x8000-0xFFFF, and "
    "switching the mapper's banks is out of its reach; `cartdump read 0x8000 32768 -o FILE` "
    "saves the window";

class FcModel final : public CartridgeModel {
public:
    FcModel(std::string_view name, std::uint32_t batch) : name_(name), batch_(batch) {}

    std::string_view name() const override { return name_; }
    const char* no_dump() const override { return kNoDump; }
    WriteReach write_reach() const override { return {batch_, kCpuSpace}; }
    bool vector_is_reset() const override { return true; }

    std::optional<std::uint32_t> probe_size(const RomMap& /*map*/, std::uint32_t /*chunk*/,
                                            const RomRead& /*read*/) const override {
        return kCpuWindow;
    }

    std::uint32_t largest_size() const override { return kCpuWindow; }

    HeaderReport check_header(std::span<const std::uint8_t> /*rom*/,
                              const RomMap& /*map*/) const override {
        HeaderReport report;  // not checked
        report.summary = "header check: the CPU window has no header, not checked";
        return report;
    }

    std::vector<std::string> file_formats() const override { return {"bin"}; }

    rom::SaveBoard save_board(const RomMap& /*map*/) const override { return rom::SaveBoard::fc; }

private:
    std::string_view name_;
    std::uint32_t batch_;
};

}  // namespace

const CartridgeModel& fc2_model() {
    static const FcModel model("FC2", kFc2WriteBatch);
    return model;
}

const CartridgeModel& nes_model() {
    static const FcModel model("NES", kNesWriteBatch);
    return model;
}

}  // namespace cartflash::cartdump
