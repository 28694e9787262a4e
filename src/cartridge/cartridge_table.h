// Cartridge access for the whole device family: attaching the device (model table, setup
// commands), the CartridgeTable of per-model handler slots with their defaults and the two
// address values, the transfer handlers, and their installation per model.
#pragma once

#include <cstdint>

namespace cartflash {

// ---- Handler slots -------------------------------------------------------------------------

using ReadHandler = std::uint32_t (*)(std::uint32_t address, std::uint8_t* buffer,
                                      std::uint32_t length);
using WriteHandler = std::uint32_t (*)(std::uint32_t address, const std::uint8_t* data,
                                       std::uint32_t length);
using OptionHandler = std::uint32_t (*)(std::uint32_t value);
using InfoHandler = void (*)();
using DumpHandler = std::uint32_t (*)(const std::uint8_t* source, std::uint32_t position);

// The dispatch point of the device family. Members in no particular order.
struct CartridgeSlots {
    std::uint32_t rom_base = 0;        // first per-model address value, kept for callers
    std::uint32_t vector_address = 0;  // second per-model address value, kept for callers
    ReadHandler read = nullptr;
    WriteHandler write = nullptr;
    OptionHandler set_option = nullptr;
    InfoHandler show_cart_info = nullptr;
    DumpHandler dump_page = nullptr;
    InfoHandler reserved = nullptr;  // no model assigns it; it only ever holds the default
};

// The process-wide table, filled by attach_device.
extern CartridgeSlots CartridgeTable;

// ---- Models --------------------------------------------------------------------------------

enum class Model { gbx, n64, sfc, fc2, nes, pce };

inline constexpr std::uint32_t kModelKeyLength = 12;  // identity bytes compared with a key

// ---- Cartridge command words (group in the low byte, operation in the high byte) -----------

inline constexpr std::uint16_t kCmdSetupGbx = 0x0103;
inline constexpr std::uint16_t kCmdSetupN64 = 0x0110;
inline constexpr std::uint16_t kCmdSetupSfc = 0x010F;
inline constexpr std::uint16_t kCmdSetupFc = 0x010E;
inline constexpr std::uint16_t kCmdSetupPce = 0x0111;

// Fields of the FC setup packet.
inline constexpr std::uint32_t kFcSetupFlagField = 4;
inline constexpr std::uint32_t kFcSetupFlagCopyField = 12;

// ---- Attach --------------------------------------------------------------------------------

// Defaults for every slot: print "please init device first\n" and
// "get more infomation,type h[enter].\n"; the data handlers return 0.
std::uint32_t not_initialised(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
std::uint32_t not_initialised(std::uint32_t address, const std::uint8_t* data,
                              std::uint32_t length);

// Puts the defaults in all six handler slots (the address values are left alone).
void install_defaults();

// Finds the device (`letter` zero: scan D to Z; else that drive), matches its identity against
// the model table, sends the model's setup command, sets the address values, installs the
// model's handlers and prints "Init %s OK\n". `fc_flag` only matters for the FC2 model.
// Result: true when a known model was found and set up. The slots always start from their
// defaults; they keep them when no model matched.
bool attach_device(char letter, std::uint32_t fc_flag);

// Fills the slots of `model` (installation table); nothing is sent or printed.
void install_handlers(Model model);

}  // namespace cartflash
