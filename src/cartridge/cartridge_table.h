// Cartridge access for the whole device family: attaching the device (model table, setup
// commands), the CartridgeTable of per-model handler slots with their defaults and the two
// address values, the transfer handlers, and their installation per model.
#pragma once

#include <cstdint>
#include <optional>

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

// Puts the table back to its start value (every slot empty).
void reset_cartridge_records();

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

// Transfer commands.
inline constexpr std::uint16_t kCmdReadGbx = 0x0603;
inline constexpr std::uint16_t kCmdReadN64 = 0x0210;
inline constexpr std::uint16_t kCmdReadSfc = 0x040F;
inline constexpr std::uint16_t kCmdWriteFc = 0x050E;  // FC2 blocks and NES bytes alike
inline constexpr std::uint16_t kCmdWritePce = 0x0211;
inline constexpr std::uint16_t kCmdWriteSfc = 0x030F;
inline constexpr std::uint16_t kCmdSetFcOption = 0x020E;
inline constexpr std::uint16_t kCmdFcCartInfo = 0x120E;

// Fields of the transfer packets (byte offsets in the packet; the width follows the name).
inline constexpr std::uint32_t kGbxReadAddressField = 4;   // 24 bits
inline constexpr std::uint32_t kN64ReadAddressField = 3;   // 32 bits
inline constexpr std::uint32_t kSfcBankField = 3;          // 1 byte: 1 for the upper bank
inline constexpr std::uint32_t kFcWriteAddressField = 4;   // 16 bits
inline constexpr std::uint32_t kFcWriteLengthField = 8;    // 16 bits
inline constexpr std::uint32_t kFcWriteDataField = 12;     // the data bytes from here on
inline constexpr std::uint32_t kPceWriteAddressField = 3;  // 24 bits
inline constexpr std::uint32_t kPceWriteDataField = 6;     // 1 byte
inline constexpr std::uint32_t kSfcWriteAddressField = 3;  // 24 bits
inline constexpr std::uint32_t kSfcWriteDataField = 7;     // 1 byte; byte 6 stays zero
inline constexpr std::uint32_t kFcOptionField = 12;        // 1 byte

// The SFC cartridge space is read as two banks of 8 MiB.
inline constexpr std::uint32_t kSfcUpperBankStart = 0x800000;
inline constexpr std::uint32_t kSfcBankOffsetMask = 0x7FFFFF;

// After a GBX, N64 or SFC read command the dump file shows the selected data from here on.
inline constexpr std::uint32_t kSelectedDataOffset = 0;

// write_fc_block sends its data in chunks of this size, one packet each.
inline constexpr std::uint32_t kFcWriteChunkLength = 256;

// The writers refuse more data than this (nothing is sent, the result is 0): a byte-wise
// write already takes 32 MiB of packets at this bound.
inline constexpr std::uint32_t kMaxWriteLength = 65536;

// The reply of 0x120E: the MISC byte, at offset 0 of the status file.
inline constexpr std::uint32_t kCartInfoReplyLength = 512;
// The MISC byte's fields.
inline constexpr std::uint32_t kMiscIrqBit = 5;
inline constexpr std::uint32_t kMiscVramCsBit = 4;
inline constexpr std::uint8_t kMiscMirroringMask = 0x0F;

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

// What attach_model found.
enum class AttachOutcome {
    attached,       // a known model, set up; `model` says which
    no_device,      // no drive held a device
    unknown_model,  // a device answered (DeviceDrive, DeviceIdentity hold it), no key matched
};

struct Attachment {
    AttachOutcome outcome = AttachOutcome::no_device;
    Model model = Model::gbx;  // meaningful for AttachOutcome::attached only
};

// attach_device without its line: the same steps, but it prints nothing and says which model
// it set up, or why none. For callers that word their own messages.
Attachment attach_model(char letter, std::uint32_t fc_flag);

// The slots beyond `read` that install_handlers fills for `model`: the others keep the
// defaults (or, for `write`, get write_nothing).
struct InstalledSlots {
    bool write = false;
    bool set_option = false;
    bool show_cart_info = false;
    bool dump_page = false;
};
InstalledSlots installed_slots(Model model);

// ---- Transfer handlers ---------------------------------------------------------------------
// What the installation table puts in the slots. Each one sends its packets in a single
// send_packets call and does not look at that call's result before reading. Reads return
// read_dump's count, writes send_packets' count. Each one's packets (command word, fields,
// reply) are laid out at its definition, in transfer_handlers.cpp.

// Reads. Plain (FC2, NES, PCE): the dump file at `address`, no command. GBX and N64: the
// data selected at `address`, from offset 0 (N64: address 0 sends nothing and continues from
// the data selected last). SFC: the bank of `address` selected, then read within it.
std::uint32_t read_plain(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
std::uint32_t read_gbx(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
std::uint32_t read_n64(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
std::uint32_t read_sfc(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);

// Writes: FC2 in 256-byte chunks; NES, PCE and SFC one packet per byte. Lengths above
// kMaxWriteLength, or no room for the packets: nothing sent, 0. Length 0 leaves the command
// file empty and gives 0.
std::uint32_t write_fc_block(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
std::uint32_t write_nes_bytes(std::uint32_t address, const std::uint8_t* data,
                              std::uint32_t length);
std::uint32_t write_pce_bytes(std::uint32_t address, const std::uint8_t* data,
                              std::uint32_t length);
std::uint32_t write_sfc_bytes(std::uint32_t address, const std::uint8_t* data,
                              std::uint32_t length);

// The write of models that have none: sends nothing, 0.
std::uint32_t write_nothing(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);

// The FC2/NES cartridge option: the low 8 bits of `value`.
std::uint32_t set_fc_option(std::uint32_t value);

// The FC2/NES cartridge information's MISC byte, from the reply; nothing when the reply
// can't be read.
std::optional<std::uint8_t> read_fc_misc_byte();

// Bit `bit` of a MISC byte (kMiscIrqBit, kMiscVramCsBit): 0 or 1.
int fc_misc_bit(std::uint8_t misc, std::uint32_t bit);

// The mirroring that the low four bits of `misc` name: "4L", "V", "H" or "4H"; null for any
// other value.
const char* fc_mirroring(std::uint8_t misc);

// The FC2/NES cartridge information: prints the MISC byte of the reply with its IRQ, VRAM/CS
// and mirroring lines; when the reply can't be read, a single line that says so.
void show_fc_cart_info();

}  // namespace cartflash
