// The cartridge transfer handlers and their installation per model, against the emulated
// device: which handler each model gets, the packets every handler sends, what reads bring
// back and writes leave on the cartridge, the cartridge-information printout, and the bounds
// of the writers.
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "trace/trace_line.h"

namespace cartflash {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Packet = std::array<std::uint8_t, kPacketSize>;
using Bytes = std::vector<std::uint8_t>;

// Compared with the console byte for byte, so the spelling is part of the expected text. One call
// of a default slot prints both lines.
constexpr const char* kDefaultLines =
    "please init device first\n"
    "get more infomation,type h[enter].\n";
// Entry of the platform's call log. Counting it shows how often a handler opened the command file.
constexpr const char* kCommandFileCreate = "create E:\\CMD.CMD";

using testing::expected_packet;

// Byte i is seed + 7 * i modulo 256. Because 7 is odd, 256 bytes in a row are all different, and
// then the sequence repeats. With seed 0x41 the bytes run 0x41, 0x48, 0x4F and so on.
Bytes pattern(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// Copies `length` bytes starting at `from`. The range is not checked, so from + length must not
// exceed the size of `bytes`.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t length) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(from + length)};
}

// 300 bytes is more than one 256-byte chunk, so a block write of the whole payload needs a second
// chunk of 44 bytes.
const Bytes kPayload = pattern(300, 0x41);

// Drives the handlers through the global CartridgeTable after a real attachment. Attaching causes
// traffic of its own, so the fixture notes how long each log is at that point, and sent(), calls()
// and printed() return only what was added later.
class CartridgeHandlerTest : public testing::DeviceTest {
protected:
    // Plugs in a device showing `identity`, with `cartridge` in its slot, and attaches it;
    // what happens from then on is what the accessors below report.
    emulator::EmulatedPlatform& attach(const std::string& identity,
                                       emulator::CartridgeOptions cartridge = {}) {
        emulator::Options options;
        set_application_identity(options, identity);
        options.device.cartridge = std::move(cartridge);
        emulator::EmulatedPlatform& device = plug_in(std::move(options));
        // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a
        // value. After a failed attachment the test therefore goes on with whatever the table
        // holds.
        EXPECT_TRUE(attach_device(0, 0)) << identity;
        // The marks must be taken after attach_device, or its own commands, calls and output would
        // count as the handler's. Calling attach() again in the same test moves them to the new
        // device.
        commands_mark_ = device.commands().size();
        calls_mark_ = device.calls().size();
        console_mark_ = device.console_text().size();
        return device;
    }

    std::vector<Packet> sent() {
        std::vector<Packet> packets;
        for (std::size_t k = commands_mark_; k < device().commands().size(); ++k) {
            packets.push_back(device().commands()[k].packet);
        }
        return packets;
    }
    std::vector<std::string> calls() {
        const auto& all = device().calls();
        return {all.begin() + static_cast<std::ptrdiff_t>(calls_mark_), all.end()};
    }
    // substr throws if the mark lies beyond the text, so the mark must come from the device now
    // plugged in.
    std::string printed() { return device().console_text().substr(console_mark_); }
    const Bytes& cartridge_memory() { return device().cartridge()->memory(); }

    // Reads through the installed slot and expects the full count back. The buffer starts as
    // zeros, so bytes the handler leaves alone come back as 0.
    Bytes read(std::uint32_t address, std::uint32_t length) {
        Bytes buffer(length);
        EXPECT_EQ(CartridgeTable.read(address, buffer.data(), length), length);
        return buffer;
    }

private:
    // Positions in the logs of the device that attach() plugged in last. A direct plug_in() does
    // not renew them, so the accessors should not be used after one.
    std::size_t commands_mark_ = 0;
    std::size_t calls_mark_ = 0;
    std::size_t console_mark_ = 0;
};

// ---- Installation --------------------------------------------------------------------------

constexpr auto kDefault = nullptr;

// One model's expected handlers. A null set_option, show_cart_info or dump_page means that the
// slot keeps its default; read and write are given in each row.
struct InstallCase {
    const char* identity;
    ReadHandler read;
    WriteHandler write;
    OptionHandler set_option;
    InfoHandler show_cart_info;
    DumpHandler dump_page;
};

// Resets the global table as a side effect and returns a copy, which later attachments do not
// change.
CartridgeSlots default_slots() {
    install_defaults();
    return CartridgeTable;
}

// Compares the six handler pointers only; data in the table such as rom_base is not looked at.
void expect_slots(const CartridgeSlots& expected) {
    EXPECT_EQ(CartridgeTable.read, expected.read);
    EXPECT_EQ(CartridgeTable.write, expected.write);
    EXPECT_EQ(CartridgeTable.set_option, expected.set_option);
    EXPECT_EQ(CartridgeTable.show_cart_info, expected.show_cart_info);
    EXPECT_EQ(CartridgeTable.dump_page, expected.dump_page);
    EXPECT_EQ(CartridgeTable.reserved, expected.reserved);
}

TEST_F(CartridgeHandlerTest, EachModelGetsItsRowOfHandlers) {
    const CartridgeSlots defaults = default_slots();
    // identity           read        write            set_option     show_cart_info     dump
    const std::vector<InstallCase> cases = {
        {"GBX_PCB02_FW100", read_gbx, write_nothing, kDefault, kDefault, kDefault},
        {"N64_PCB20_FW312", read_n64, write_nothing, kDefault, kDefault, kDefault},
        {"SFC_PCB02_FW100", read_sfc, write_sfc_bytes, kDefault, kDefault, dump_page},
        {"FC2_PCB02_FW100", read_plain, write_fc_block, set_fc_option, show_fc_cart_info,
         dump_page},
        {"NES_PCB02_FW100", read_plain, write_nes_bytes, set_fc_option, show_fc_cart_info,
         dump_page},
        {"PCE_PCB02_FW100", read_plain, write_pce_bytes, kDefault, kDefault, dump_page},
    };
    for (const InstallCase& c : cases) {
        SCOPED_TRACE(c.identity);
        attach(c.identity);
        // Starting from the defaults also fixes what `reserved` must be, as no row names it.
        CartridgeSlots expected = defaults;
        expected.read = c.read;
        expected.write = c.write;
        if (c.set_option != kDefault) {
            expected.set_option = c.set_option;
        }
        if (c.show_cart_info != kDefault) {
            expected.show_cart_info = c.show_cart_info;
        }
        if (c.dump_page != kDefault) {
            expected.dump_page = c.dump_page;
        }
        expect_slots(expected);
    }
}

TEST_F(CartridgeHandlerTest, GbxAndN64WriteNothingAndKeepTheDefaultsElsewhere) {
    for (const char* identity : {"GBX_PCB02_FW100", "N64_PCB20_FW312"}) {
        SCOPED_TRACE(identity);
        attach(identity);
        // Unlike a default slot, which also gives 0, this handler prints nothing. The empty output
        // below tells the two apart.
        EXPECT_EQ(CartridgeTable.write(0x1000, kPayload.data(), 16), 0u);
        EXPECT_THAT(calls(), IsEmpty());
        EXPECT_EQ(printed(), "");

        const Bytes page(kTracePageSize, 0xEA);
        EXPECT_EQ(CartridgeTable.set_option(1), 0u);
        CartridgeTable.show_cart_info();
        EXPECT_EQ(CartridgeTable.dump_page(page.data(), 0xC000), 0u);
        // Three default slots were called and each printed the two lines once. The write before
        // them added nothing.
        EXPECT_EQ(printed(), std::string(kDefaultLines) + kDefaultLines + kDefaultLines);
        EXPECT_THAT(sent(), IsEmpty());
    }
}

TEST_F(CartridgeHandlerTest, ALaterAttachmentStartsFromTheDefaults) {
    const CartridgeSlots defaults = default_slots();
    // FC2 installs set_option and show_cart_info and SFC has neither, so a handler left over from
    // the first attachment would show up in those two slots.
    attach("FC2_PCB02_FW100");
    attach("SFC_PCB02_FW100");
    EXPECT_EQ(CartridgeTable.set_option, defaults.set_option);
    EXPECT_EQ(CartridgeTable.show_cart_info, defaults.show_cart_info);
    // A leftover set_fc_option would give 512 and send a packet instead of printing the default
    // lines.
    EXPECT_EQ(CartridgeTable.set_option(1), 0u);
    EXPECT_EQ(printed(), kDefaultLines);
    EXPECT_THAT(sent(), IsEmpty());
}

TEST_F(CartridgeHandlerTest, AnUnknownIdentityInstallsNothing) {
    const CartridgeSlots defaults = default_slots();
    // Fills the table with FC2 handlers first, so that the final check proves the failed
    // attachment put the defaults back.
    attach("FC2_PCB02_FW100");
    emulator::Options options;
    set_application_identity(options, "N64_PCB03_FW313");
    // Plugged in directly because attach() expects the attachment to succeed.
    plug_in(options);
    EXPECT_FALSE(attach_device(0, 0));
    expect_slots(defaults);
}

// ---- Packets -------------------------------------------------------------------------------

struct PacketCase {
    const char* name;
    const char* identity;
    // Run only after the loop has attached the identity, because the table does not hold that
    // model's handlers before then.
    std::function<std::uint32_t()> call;  // through the installed slot
    std::uint32_t result;
    std::vector<Packet> packets;  // all of them in one write
};

// Gives only the count; the data is dropped because these cases are about the packets.
std::uint32_t read_16(std::uint32_t address) {
    std::array<std::uint8_t, 16> buffer{};
    return CartridgeTable.read(address, buffer.data(), buffer.size());
}

// The length may be at most 300, the size of kPayload.
std::uint32_t write_payload(std::uint32_t address, std::uint32_t length) {
    return CartridgeTable.write(address, kPayload.data(), length);
}

TEST_F(CartridgeHandlerTest, EachCommandIsSentByteForByteInOneWrite) {
    const Bytes& d = kPayload;
    // Reads give the number of bytes asked for, while writes give the bytes sent: 300 bytes in two
    // 512-byte packets give 1024. Multi-byte fields go low byte first, so a chunk length of 256 is
    // 0x00, 0x01. Addresses wrap at their width: the second chunk of a write at 0x1FF80 starts at
    // 0x20080, which is sent as 0x0080.
    const std::vector<PacketCase> cases = {
        {"read_gbx cuts the address to 24 bits",
         "GBX_PCB02_FW100",
         [] { return read_16(0xAB123456); },
         16,
         {expected_packet(0x0603, {{4, 0x56}, {5, 0x34}, {6, 0x12}})}},
        {"read_n64 sends all 32 address bits",
         "N64_PCB20_FW312",
         [] { return read_16(0x10203040); },
         16,
         {expected_packet(0x0210, {{3, 0x40}, {4, 0x30}, {5, 0x20}, {6, 0x10}})}},
        {"read_n64 at 0 sends nothing", "N64_PCB20_FW312", [] { return read_16(0); }, 16, {}},
        {"read_sfc at 0x800000 selects bank 1",
         "SFC_PCB02_FW100",
         [] { return read_16(0x800000); },
         16,
         {expected_packet(0x040F, {{3, 1}})}},
        {"read_sfc at 0x7FFFFF selects bank 0",
         "SFC_PCB02_FW100",
         [] { return read_16(0x7FFFFF); },
         16,
         {expected_packet(0x040F, {})}},
        {"read_plain sends nothing", "FC2_PCB02_FW100", [] { return read_16(0x8000); }, 16, {}},
        {"write_fc_block of 300 bytes makes two chunks",
         "FC2_PCB02_FW100",
         [] { return write_payload(0x8000, 300); },
         1024,
         {expected_packet(0x050E, {{4, 0x00}, {5, 0x80}, {8, 0x00}, {9, 0x01}}, slice(d, 0, 256)),
          expected_packet(0x050E, {{4, 0x00}, {5, 0x81}, {8, 44}}, slice(d, 256, 44))}},
        {"write_fc_block cuts chunk addresses to 16 bits",
         "FC2_PCB02_FW100",
         [] { return write_payload(0x1FF80, 300); },
         1024,
         {expected_packet(0x050E, {{4, 0x80}, {5, 0xFF}, {8, 0x00}, {9, 0x01}}, slice(d, 0, 256)),
          expected_packet(0x050E, {{4, 0x80}, {5, 0x00}, {8, 44}}, slice(d, 256, 44))}},
        {"write_nes_bytes sends a packet per byte",
         "NES_PCB02_FW100",
         [] { return write_payload(0xFFFE, 3); },
         1536,
         {expected_packet(0x050E, {{4, 0xFE}, {5, 0xFF}, {8, 1}, {12, d[0]}}),
          expected_packet(0x050E, {{4, 0xFF}, {5, 0xFF}, {8, 1}, {12, d[1]}}),
          expected_packet(0x050E, {{4, 0x00}, {5, 0x00}, {8, 1}, {12, d[2]}})}},
        {"write_pce_bytes cuts addresses to 24 bits",
         "PCE_PCB02_FW100",
         [] { return write_payload(0xFFFFFF, 2); },
         1024,
         {expected_packet(0x0211, {{3, 0xFF}, {4, 0xFF}, {5, 0xFF}, {6, d[0]}}),
          expected_packet(0x0211, {{6, d[1]}})}},
        {"write_sfc_bytes keeps byte 6 zero",
         "SFC_PCB02_FW100",
         [] { return write_payload(0xFFFFFF, 2); },
         1024,
         {expected_packet(0x030F, {{3, 0xFF}, {4, 0xFF}, {5, 0xFF}, {7, d[0]}}),
          expected_packet(0x030F, {{7, d[1]}})}},
        {"set_fc_option sends the low 8 bits",
         "NES_PCB02_FW100",
         [] { return CartridgeTable.set_option(0x1A5); },
         512,
         {expected_packet(0x020E, {{12, 0xA5}})}},
        {"show_fc_cart_info asks with no fields",
         "FC2_PCB02_FW100",
         [] {
             // This slot returns nothing, so the lambda supplies a 0 to fit the common signature.
             CartridgeTable.show_cart_info();
             return 0u;
         },
         0,
         {expected_packet(0x120E, {})}},
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.name);
        attach(c.identity);
        EXPECT_EQ(c.call(), c.result);
        const std::vector<Packet> received = sent();
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same k.
        ASSERT_EQ(received.size(), c.packets.size());
        for (std::size_t k = 0; k < received.size(); ++k) {
            EXPECT_EQ(received[k], c.packets[k]) << "packet " << k;
        }
        const std::vector<std::string> log = calls();
        const auto creates = std::count(log.begin(), log.end(), kCommandFileCreate);
        // A case without packets must not even create the command file.
        EXPECT_EQ(creates, c.packets.empty() ? 0 : 1);
        if (!c.packets.empty()) {
            // The total size proves a single write: three packets must appear as one "write 1536",
            // not as three entries of 512.
            const std::string write = "write " + std::to_string(c.packets.size() * kPacketSize);
            EXPECT_EQ(std::count(log.begin(), log.end(), write), 1);
        }
        EXPECT_EQ(device().bad_packets(), 0u);
    }
}

// ---- Round trips ---------------------------------------------------------------------------

TEST_F(CartridgeHandlerTest, GbxAndN64ReadsBringBackTheAddressedData) {
    // A reader shows 512 bytes after a read command unless told otherwise.
    const Bytes image = pattern(emulator::kDefaultImageSize, 0x05);
    emulator::CartridgeOptions wide{image};
    // The 1024-byte reads below need the whole range shown at once. `wide` is passed by value, so
    // it can serve both attachments.
    wide.window = 1024;
    attach("GBX_PCB02_FW100", wide);
    EXPECT_EQ(read(0x1234, 16), slice(image, 0x1234, 16));
    EXPECT_EQ(read(0x4000, 1024), slice(image, 0x4000, 1024));  // straight into the buffer

    attach("N64_PCB20_FW312", wide);
    // The N64 image starts at 0x10000000 on the bus, so 0x10000400 is image offset 0x400.
    EXPECT_EQ(read(0x10000400, 1024), slice(image, 0x400, 1024));
    EXPECT_EQ(read(0x10000123, 8), slice(image, 0x123, 8));
}

TEST_F(CartridgeHandlerTest, SfcReadsPickTheBankAndTheOffsetWithinIt) {
    // A LoROM board: ROM byte o at bank 0x80 + (o >> 15), offset 0x8000 + (o & 0x7FFF), and
    // the same in banks 0x00.. of the lower half of the bus.
    const Bytes image = pattern(emulator::kDefaultImageSize, 0x09);
    attach("SFC_PCB02_FW100", {image});
    // Bank 0x81 is the second 32 KiB of the ROM: (1 << 15) + 0 = 0x8000.
    EXPECT_EQ(read(0x818000, 16), slice(image, 0x8000, 16));
    // Goes through the lower half of the bus: offset 0xFFF0 in bank 0 is ROM byte 0x7FF0. The next
    // read returns to the upper half, so the bank must be selected anew.
    EXPECT_EQ(read(0x00FFF0, 16), slice(image, 0x7FF0, 16));
    EXPECT_EQ(read(0x808000, 4), slice(image, 0, 4));
}

struct WriteCase {
    const char* identity;
    std::uint32_t address;
    std::uint32_t length;
    // Bytes sent to the device, not bytes of data: one 512-byte packet per data byte, or per chunk
    // of up to 256 for FC2.
    std::uint32_t result;
    std::uint32_t image_offset;  // where the address lands in the image
};

TEST_F(CartridgeHandlerTest, WrittenDataReadsBack) {
    const std::vector<WriteCase> cases = {
        {"FC2_PCB02_FW100", 0x8000, 300, 1024, 0x0000},
        {"NES_PCB02_FW100", 0xBFFE, 3, 1536, 0x3FFE},
        {"PCE_PCB02_FW100", 0x00C000, 5, 2560, 0xC000},
        {"SFC_PCB02_FW100", 0x808123, 4, 2048, 0x0123},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.identity);
        attach(c.identity);
        const Bytes data = slice(kPayload, 0, c.length);
        EXPECT_EQ(CartridgeTable.write(c.address, data.data(), c.length), c.result);
        // Looks at the memory directly, because a write and a read that were wrong in the same way
        // would still agree with each other.
        EXPECT_EQ(slice(cartridge_memory(), c.image_offset, c.length), data);
        EXPECT_EQ(read(c.address, c.length), data);
    }
}

TEST_F(CartridgeHandlerTest, TheOptionByteReachesTheCartridge) {
    auto& device = attach("FC2_PCB02_FW100");
    EXPECT_EQ(CartridgeTable.set_option(0x1A5), kPacketSize);
    // 0x1A5 is cut to its low 8 bits, 0xA5.
    EXPECT_EQ(device.cartridge()->option(), 0xA5);
}

// ---- Cartridge information -----------------------------------------------------------------

struct MiscCase {
    std::uint8_t misc;
    const char* lines;
};

TEST_F(CartridgeHandlerTest, CartridgeInformationShowsTheFieldsOfTheMiscByte) {
    // Bit 5 is IRQ, bit 4 is VRAM/CS and the low four bits are the mirroring: 0 is 4L, A is V, C
    // is H, F is 4H, and other values print as Unknow with the hex digit. 0x3A has bits 5 and 4
    // set and low digit A, which gives 1, 1 and V. 0xC5 shows that bits 6 and 7 appear only in the
    // raw byte.
    const std::vector<MiscCase> cases = {
        {0x3A, "MISC byte: 3A\nIRQ: 1\nVRAM/CS: 1\nMirror: V\n"},
        {0x00, "MISC byte: 00\nIRQ: 0\nVRAM/CS: 0\nMirror: 4L\n"},
        {0x2C, "MISC byte: 2C\nIRQ: 1\nVRAM/CS: 0\nMirror: H\n"},
        {0x1F, "MISC byte: 1F\nIRQ: 0\nVRAM/CS: 1\nMirror: 4H\n"},
        {0xC5, "MISC byte: C5\nIRQ: 0\nVRAM/CS: 0\nMirror: Unknow(5)\n"},
        {0x0B, "MISC byte: 0B\nIRQ: 0\nVRAM/CS: 0\nMirror: Unknow(B)\n"},
    };
    for (const MiscCase& c : cases) {
        SCOPED_TRACE(c.lines);
        for (const char* identity : {"FC2_PCB02_FW100", "NES_PCB02_FW100"}) {
            emulator::CartridgeOptions cartridge;
            cartridge.misc = c.misc;
            auto& device = attach(identity, cartridge);
            CartridgeTable.show_cart_info();
            EXPECT_EQ(printed(), c.lines) << identity;
            EXPECT_EQ(device.console().back().colour, TextColour::plain);
        }
    }
}

TEST_F(CartridgeHandlerTest, AnUnreadableReplyIsNotShownAsCartridgeInformation) {
    auto& device = attach("NES_PCB02_FW100");
    // Set after attaching, so that the fault touches only the reply to the information request.
    device.faults.status_unopenable = true;
    CartridgeTable.show_cart_info();
    EXPECT_EQ(printed(), "Cartridge information could not be read\n");
    // The request itself still goes out, and it is not repeated when the reply fails.
    EXPECT_EQ(sent().size(), 1u);
}

// ---- Bounds of the writers -----------------------------------------------------------------

TEST_F(CartridgeHandlerTest, WritersTruncateOnZeroAndRefuseTooMuch) {
    // One byte over the bound, the smallest length that must be refused.
    const Bytes too_much(kMaxWriteLength + 1, 0x5A);
    for (const char* identity :
         {"FC2_PCB02_FW100", "NES_PCB02_FW100", "PCE_PCB02_FW100", "SFC_PCB02_FW100"}) {
        SCOPED_TRACE(identity);
        attach(identity);
        EXPECT_EQ(CartridgeTable.write(0x8000, kPayload.data(), 0), 0u);
        EXPECT_THAT(calls(), ElementsAre(kCommandFileCreate, "close"));  // emptied, not written

        // Attaches again to move the marks; otherwise the create and close of the empty write
        // would still be in calls().
        attach(identity);
        EXPECT_EQ(CartridgeTable.write(0x8000, too_much.data(), kMaxWriteLength + 1), 0u);
        // The length is checked before the command file is touched, so a refused write leaves it
        // as it was.
        EXPECT_THAT(calls(), IsEmpty());
    }
}

TEST_F(CartridgeHandlerTest, ABlockWriteAtTheBoundIsSent) {
    const Bytes most(kMaxWriteLength, 0x5A);
    attach("FC2_PCB02_FW100");
    // One 512-byte packet for each 256 bytes of data. The division counts on the bound being a
    // multiple of 256, as a remainder would need one more packet.
    EXPECT_EQ(CartridgeTable.write(0, most.data(), kMaxWriteLength),
              kMaxWriteLength / 256 * kPacketSize);
    EXPECT_EQ(sent().size(), kMaxWriteLength / 256);
}

}  // namespace
}  // namespace cartflash
