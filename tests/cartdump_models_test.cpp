// cartdump in-process for the models beside N64: a dump of each equals its made-up image at
// the size found, with its header check; a changed byte exits 3; FC2/NES dumps are refused and
// their information lines follow the MISC byte; writes land and read back; a trace prints the
// ten lines of a known page; option reaches the cartridge. Every refusal sends nothing and
// never shows the slot's default text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cartdump/cartdump.h"
#include "cartdump_run.h"
#include "family_rom_images.h"
#include "known_page.h"

namespace cartflash {
namespace {

using Bytes = std::vector<std::uint8_t>;
using emulator::SfcMap;

// Runs cartdump command lines against an emulated reader and checks what a user would get from
// them. A case puts any input into host_.files, plugs in a reader with a chosen identity and
// cartridge image, calls run and compares the exit status, the console text and the files left
// behind. Some cases also look behind the program, at the cartridge's memory or at the command
// words the device received. The order matters, because console text belongs to the plugged-in
// device while host_.files lasts from one reader to the next until it is cleared.
constexpr const char* kGbx = "GBX_PCB02_FW101";
constexpr const char* kSfc = "SFC_PCB02_FW105";
constexpr const char* kPce = "PCE_PCB02_FW102";
constexpr const char* kFc2 = "FC2_PCB02_FW103";
constexpr const char* kNes = "NES_PCB02_FW104";
constexpr const char* kN64 = "N64_PCB20_FW312";
constexpr std::uint32_t kWide = 4096;  // GBX window and chunk of the quick cases
// Looked for only to be found absent: a command that shows it has used a slot nobody filled.
constexpr const char* kDefaultSlotText = "please init device first";

// The flag decides the extension of the dump: 0 leads to .gb and 0x80 to .gbc. As in the two
// helpers below, a generator that fails leaves an empty image and its error text is dropped, so a
// case that must tell the difference has to check for emptiness.
Bytes gbx_image(std::uint32_t size, std::uint8_t cgb_flag) {
    testing::GbxImageOptions options;
    options.size = size;
    options.cgb_flag = cgb_flag;
    options.title = "GB TEST";
    std::string error;
    return testing::make_gbx_image(options, error).value_or(Bytes{});
}

Bytes sfc_image(rom::SfcLayout layout, std::uint32_t size) {
    testing::SfcImageOptions options;
    options.layout = layout;
    options.size = size;
    options.title = "SFC TEST";
    std::string error;
    return testing::make_sfc_image(options, error).value_or(Bytes{});
}

Bytes pce_image(std::uint32_t size) {
    std::string error;
    return testing::make_pce_image(size, 3, error).value_or(Bytes{});
}

using testing::kKnownLines;
using testing::kKnownPage;
using testing::known_page_prg;
using testing::trace_lines;

class CartdumpModelsTest : public testing::CartdumpDeviceTest {
protected:
    // Replaces the plugged-in reader with a new one, whose console text starts afresh; cases that
    // count lines or compare a whole trace rely on that. The image is taken by value, so a
    // caller's copy stays unchanged and can serve as the expected result later. With flaky_reads
    // at 0 the reads are steady, and 7 makes every seventh one flip a bit.
    emulator::EmulatedPlatform& reader(const char* identity, Bytes image,
                                       SfcMap map = SfcMap::lorom, std::uint8_t misc = 0x3A,
                                       std::uint32_t flaky_reads = 0) {
        emulator::Options options;
        options.device.cartridge.flaky_reads = flaky_reads;
        set_application_identity(options, identity);
        options.device.cartridge.image = std::move(image);
        options.device.cartridge.window = kWide;
        options.device.cartridge.sfc_map = map;
        options.device.cartridge.misc = misc;
        return plug_in_reader(std::move(options));
    }

    std::string text() { return device().console_text(); }
};

// The image is both what the cartridge holds and what the dump must equal. For the SFC rows the
// map has to agree with the layout the image was made for, or the header is not where the program
// looks.
struct DumpCase {
    const char* what;
    const char* identity;
    Bytes image;
    SfcMap map;
    const char* file;   // named from the header
    const char* size;   // the size line
    const char* check;  // the header check's line
};

TEST_F(CartdumpModelsTest, ADumpOfEachModelIsItsImageAtTheSizeFoundWithTheHeaderCheck) {
    // Several sizes are no power of two, so finding the size by doubling alone would not do. A 3
    // MiB image taken for 4 MiB would give 4194304 bytes and fail both the size line and the
    // comparison of the file.
    const std::vector<DumpCase> cases = {
        {"Game Boy, 32 KiB", kGbx, gbx_image(32 * 1024, 0), SfcMap::lorom, "GB TEST.gb",
         "(32768 bytes, probed)",
         "header check: logo, header checksum, global checksum and size OK"},
        {"Game Boy Color, 128 KiB", kGbx, gbx_image(128 * 1024, 0x80), SfcMap::lorom, "GB TEST.gbc",
         "(131072 bytes, probed)",
         "header check: logo, header checksum, global checksum and size OK"},
        {"SFC LoROM, 256 KiB", kSfc, sfc_image(rom::SfcLayout::lorom, 256 * 1024), SfcMap::lorom,
         "SFC TEST.sfc", "(262144 bytes, probed)", "header check: LoROM, checksum and size OK"},
        {"SFC HiROM, 512 KiB", kSfc, sfc_image(rom::SfcLayout::hirom, 512 * 1024), SfcMap::hirom,
         "SFC TEST.sfc", "(524288 bytes, probed)", "header check: HiROM, checksum and size OK"},
        {"SFC LoROM, 3 MiB (mirrored remainder)", kSfc,
         sfc_image(rom::SfcLayout::lorom, 3 * 1024 * 1024), SfcMap::lorom, "SFC TEST.sfc",
         "(3145728 bytes, probed)", "header check: LoROM, checksum and size OK"},
        {"SFC ExHiROM, 4.5 MiB", kSfc, sfc_image(rom::SfcLayout::exhirom, 0x480000),
         SfcMap::exhirom, "SFC TEST.sfc", "(4718592 bytes, probed)",
         "header check: ExHiROM, checksum and size OK"},
        {"HuCard, 256 KiB", kPce, pce_image(256 * 1024), SfcMap::lorom, "cartridge.pce",
         "(262144 bytes, probed)", "a HuCard has no header, not checked"},
        {"HuCard, 384 KiB", kPce, pce_image(384 * 1024), SfcMap::lorom, "cartridge.pce",
         "(393216 bytes, probed)", "a HuCard has no header, not checked"},
    };
    for (const DumpCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.image.empty());
        // Four of the SFC rows write "SFC TEST.sfc". Without the clearing, a file from an earlier
        // row could satisfy the count below.
        host_.files.clear();
        reader(c.identity, c.image, c.map);
        // No -o is given, so the file is named from the title in the header, or cartridge.pce for
        // a HuCard, which has none.
        EXPECT_EQ(run({"dump", "--chunk", std::to_string(kWide)}), cartdump::kExitDone) << text();
        ASSERT_EQ(host_.files.count(c.file), 1u) << text();
        EXPECT_TRUE(host_.files.at(c.file) == c.image) << "the file is the ROM, byte for byte";
        EXPECT_NE(text().find(c.size), std::string::npos) << text();
        EXPECT_NE(text().find(c.check), std::string::npos) << text();
    }
}

TEST_F(CartdumpModelsTest, AChangedByteGivesExit3AndTheFileAsTheCartridgeHoldsIt) {
    struct Changed {
        const char* identity;
        Bytes image;
        SfcMap map;
        std::uint32_t at;
        const char* says;
    };
    // Both offsets lie clear of the header, so it still reads well and just the sum over the ROM
    // is wrong. 0x4000 is past the Game Boy header, which ends at 0x14F, and 0x20000 is the middle
    // of a 256 KiB image whose HiROM header starts at 0xFFC0.
    const std::vector<Changed> cases = {
        {kGbx, gbx_image(64 * 1024, 0), SfcMap::lorom, 0x4000, "the global checksum is"},
        {kSfc, sfc_image(rom::SfcLayout::hirom, 256 * 1024), SfcMap::hirom, 0x20000,
         "the checksum is"},
    };
    // Taken by value, as the cases are const and the next line changes the image.
    for (Changed c : cases) {
        SCOPED_TRACE(c.identity);
        // Flipping the lowest bit moves the byte by one, which is enough to put the sum off by
        // one.
        c.image[c.at] ^= 0x01;
        host_.files.clear();
        reader(c.identity, c.image, c.map);
        EXPECT_EQ(run({"dump", "-o", "bad.rom", "--chunk", std::to_string(kWide)}),
                  cartdump::kExitCheckFailed);
        ASSERT_EQ(host_.files.count("bad.rom"), 1u);
        // A failed check does not hold the file back; the exit status and the message are what
        // tell the user.
        EXPECT_TRUE(host_.files.at("bad.rom") == c.image);
        EXPECT_NE(text().find(c.says), std::string::npos) << text();
    }
}

TEST_F(CartdumpModelsTest, Fc2AndNesDumpsAreRefusedInOneLinePointingToRead) {
    for (const char* identity : {kFc2, kNes}) {
        reader(identity, known_page_prg());
        EXPECT_EQ(run({"dump", "-o", "x.bin"}), cartdump::kExitFailed);
        EXPECT_TRUE(host_.files.empty());
        // Drops the text up to the first "OK" line, so that the line count covers the refusal
        // alone.
        const std::string shown = text().substr(text().find("OK\n") + 3);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
        EXPECT_NE(shown.find("only the CPU window 0x8000-0xFFFF"), std::string::npos) << shown;
        EXPECT_NE(shown.find("cartdump read 0x8000 32768"), std::string::npos) << shown;

        // read shows the window: the PRG ROM at 0x8000 on.
        EXPECT_EQ(run({"read", "0x8000", "32768", "-o", "window.bin"}), cartdump::kExitDone);
        EXPECT_TRUE(host_.files.at("window.bin") == known_page_prg());
        // The next identity starts by expecting that its refused dump left no file at all, so
        // window.bin must go.
        host_.files.clear();
    }
}

TEST_F(CartdumpModelsTest, Fc2AndNesInformationFollowsTheMiscByte) {
    struct Misc {
        std::uint8_t misc;
        const char* lines;
        const char* json;
    };
    // The rows agree with bit 5 as IRQ, bit 4 as VRAM/CS and the low four bits as the mirroring.
    // 0x3A is 0011 1010, which gives 1, 1 and A for V; 0x2F is 0010 1111, which gives 1, 0 and F
    // for 4H. A low part without a name is shown as its number, as 5 is for 0x25. The JSON carries
    // the same byte in decimal, so 0x3A is 58.
    const std::vector<Misc> cases = {
        {0x3A, "MISC byte: 3A\nIRQ: 1\nVRAM/CS: 1\nMirror: V\n",
         "\"cartridge\":{\"misc\":58,\"irq\":1,\"vram_cs\":1,\"mirroring\":\"V\"}"},
        {0x0C, "MISC byte: 0C\nIRQ: 0\nVRAM/CS: 0\nMirror: H\n",
         "\"cartridge\":{\"misc\":12,\"irq\":0,\"vram_cs\":0,\"mirroring\":\"H\"}"},
        {0x10, "MISC byte: 10\nIRQ: 0\nVRAM/CS: 1\nMirror: 4L\n",
         "\"cartridge\":{\"misc\":16,\"irq\":0,\"vram_cs\":1,\"mirroring\":\"4L\"}"},
        {0x2F, "MISC byte: 2F\nIRQ: 1\nVRAM/CS: 0\nMirror: 4H\n",
         "\"cartridge\":{\"misc\":47,\"irq\":1,\"vram_cs\":0,\"mirroring\":\"4H\"}"},
        {0x25, "MISC byte: 25\nIRQ: 1\nVRAM/CS: 0\nMirror: Unknow(5)\n",
         "\"cartridge\":{\"misc\":37,\"irq\":1,\"vram_cs\":0,\"mirroring\":\"Unknow(5)\"}"},
    };
    for (const char* identity : {kFc2, kNes}) {
        for (const Misc& c : cases) {
            SCOPED_TRACE(std::string(identity) + " " + std::to_string(c.misc));
            reader(identity, known_page_prg(), SfcMap::lorom, c.misc);
            EXPECT_EQ(run({"info"}), cartdump::kExitDone);
            EXPECT_NE(text().find(c.lines), std::string::npos) << text();
            EXPECT_NE(text().find("vector_address: 0x0000FFFC"), std::string::npos) << text();
            // A new reader clears the console text of the first run. The JSON must then be the
            // whole output, on one line, with no setup lines around it.
            reader(identity, known_page_prg(), SfcMap::lorom, c.misc);
            EXPECT_EQ(run({"info", "--json"}), cartdump::kExitDone);
            const std::string json = text();
            EXPECT_NE(json.find(c.json), std::string::npos) << json;
            EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << json;
        }
    }
}

struct LayoutCase {
    std::vector<std::string> arguments;
    int status;
    const char* says;
};

// A HiROM image on a LoROM board: no header scores where the console looks. info and dump
// give the same verdict, dump says which layout it read by, and --map overrides the scoring.
TEST_F(CartdumpModelsTest, InfoAndDumpGiveOneLayoutVerdictAndMapOverridesIt) {
    const std::string chunk = std::to_string(kWide);
    const char* const kNoneScores =
        "header check: no SNES header scores at the LoROM, HiROM or ExHiROM place (checksum "
        "pair, map mode, reset vector); read as LoROM (--map names the layout)";
    // A LoROM board shows image offset 0x7FC0 at address 0xFFC0 of bank 0, while the header of
    // this image is at 0xFFC0. Naming HiROM with --map therefore changes where the program looks
    // and what it reports, but cannot make the check pass, because the board still answers with
    // other bytes.
    const std::vector<LayoutCase> cases = {
        {{"info", "--chunk", chunk}, cartdump::kExitCheckFailed, kNoneScores},
        {{"dump", "-o", "x.sfc", "--force", "--chunk", chunk},
         cartdump::kExitCheckFailed,
         kNoneScores},
        {{"info", "--chunk", chunk, "--map", "hirom"},
         cartdump::kExitCheckFailed,
         "header check (HiROM (--map)): checksum and complement do not add up"},
        {{"dump", "-o", "x.sfc", "--force", "--chunk", chunk, "--map", "lorom"},
         cartdump::kExitCheckFailed,
         "header check (LoROM (--map)):"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
        reader(kSfc, sfc_image(rom::SfcLayout::hirom, 256 * 1024), SfcMap::lorom);
        EXPECT_EQ(run(c.arguments), c.status) << text();
        EXPECT_NE(text().find(c.says), std::string::npos) << text();
    }
    // --map on a model with one layout is a usage error.
    reader(kGbx, gbx_image(32 * 1024, 0));
    EXPECT_EQ(run({"info", "--map", "hirom"}), cartdump::kExitUsage) << text();
    EXPECT_NE(text().find("--map hirom: a GBX cartridge has no such layout"), std::string::npos)
        << text();
}

TEST_F(CartdumpModelsTest, InfoOfEachModelShowsItsHeader) {
    struct Info {
        const char* identity;
        Bytes image;
        SfcMap map;
        std::vector<const char*> says;
    };
    // The checks here are narrower than those of a dump. The global checksum and the SFC checksum
    // cover the whole ROM, which info does not claim to have checked; the logo, the header
    // checksum and the SFC checksum pair can be judged from the header alone.
    const std::vector<Info> cases = {
        {kGbx,
         gbx_image(64 * 1024, 0xC0),
         SfcMap::lorom,
         {"Model:         GBX", "Title:         GB TEST", "CGB flag:      0xC0",
          "ROM size:      65536", "header check: logo and header checksum OK"}},
        {kSfc,
         sfc_image(rom::SfcLayout::hirom, 256 * 1024),
         SfcMap::hirom,
         {"Model:         SFC", "Title:         SFC TEST", "Layout:        HiROM",
          "vector_address: 0x0000FFFC", "header check: HiROM, checksum pair OK"}},
        {kPce, pce_image(128 * 1024), SfcMap::lorom, {"Model:         PCE", "not checked"}},
    };
    for (const Info& c : cases) {
        SCOPED_TRACE(c.identity);
        reader(c.identity, c.image, c.map);
        EXPECT_EQ(run({"info", "--chunk", std::to_string(kWide)}), cartdump::kExitDone) << text();
        for (const char* line : c.says) {
            EXPECT_NE(text().find(line), std::string::npos) << line << "\n" << text();
        }
        EXPECT_EQ(text().find(kDefaultSlotText), std::string::npos) << text();
    }
}

TEST_F(CartdumpModelsTest, AWriteLandsInTheCartridgeAndReadsBack) {
    struct Write {
        const char* identity;
        Bytes image;
        SfcMap map;
        const char* address;
        std::uint32_t image_offset;  // where the bytes land in the image
        const char* sends;
    };
    // The PRG ROM begins at 0x8000, so 0x9000 lands at 0x1000. LoROM puts 0x8000 bytes in each
    // bank from address 0x8000 on, so bank 0x81 begins at image offset 0x8000. Sends of at most
    // 256 bytes split the data into 256, 256 and 88, hence 3.
    const std::vector<Write> cases = {
        // 600 bytes: FC2 sends them in one batch of 256-byte blocks; the byte-wise writers in
        // batches of 256 bytes (128 KiB of commands each).
        {kFc2, known_page_prg(), SfcMap::lorom, "0x9000", 0x1000,
         "in 1 send of at most 4096 bytes"},
        {kNes, known_page_prg(), SfcMap::lorom, "0x9000", 0x1000,
         "in 3 sends of at most 256 bytes"},
        {kPce, pce_image(256 * 1024), SfcMap::lorom, "0x10000", 0x10000,
         "in 3 sends of at most 256 bytes"},
        {kSfc, sfc_image(rom::SfcLayout::lorom, 256 * 1024), SfcMap::lorom, "0x818000", 0x8000,
         "in 3 sends of at most 256 bytes"},
    };
    Bytes data(600);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Steps of 7 wrap around at 256, so index 36 gives 253 and index 37 gives 4. Neighbouring
        // bytes always differ, which exposes data shifted by one.
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    for (const Write& c : cases) {
        SCOPED_TRACE(c.identity);
        host_.files.clear();
        // The input goes in after the clearing, or the write would find no data.bin.
        host_.files["data.bin"] = data;
        emulator::EmulatedPlatform& device = reader(c.identity, c.image, c.map);
        EXPECT_EQ(run({"write", c.address, "data.bin"}), cartdump::kExitDone) << text();
        EXPECT_NE(text().find(c.sends), std::string::npos) << text();
        EXPECT_NE(text().find("read back, the same"), std::string::npos) << text();
        // The emulated memory is compared directly, so the result does not rest on the program's
        // own claim to have read the data back.
        const Bytes& memory = device.cartridge()->memory();
        // The length is asserted first because std::equal would otherwise run past the end of a
        // memory that is too short.
        ASSERT_GE(memory.size(), c.image_offset + data.size());
        EXPECT_TRUE(std::equal(data.begin(), data.end(), memory.begin() + c.image_offset));
        EXPECT_EQ(run({"read", c.address, "600", "-o", "back.bin"}), cartdump::kExitDone);
        EXPECT_TRUE(host_.files.at("back.bin") == data);
    }
}

TEST_F(CartdumpModelsTest, AWriteThatDoesNotLandExits3WithTheFirstByteThatDiffers) {
    host_.files["data.bin"] = Bytes{0x11, 0x22};
    reader(kFc2, known_page_prg());
    // Below 0x8000 no ROM answers: the write is dropped.
    EXPECT_EQ(run({"write", "0x6000", "data.bin"}), cartdump::kExitCheckFailed);
    EXPECT_NE(text().find("read back, 2 bytes differ, the first at 0x00006000 (written 0x11"),
              std::string::npos)
        << text();
    // The first of the two bytes would fit at 0xFFFF, but the second would need 0x10000. That is
    // refused as a usage error, unlike the write above, which was sent and then found not to have
    // landed.
    EXPECT_EQ(run({"write", "0xFFFF", "data.bin"}), cartdump::kExitUsage);
    EXPECT_NE(text().find("run past the FC2 writer's addresses"), std::string::npos) << text();
}

TEST_F(CartdumpModelsTest, ModelsWithoutASlotAreRefusedInOneLineWithNothingSent) {
    struct Refused {
        const char* identity;
        std::vector<std::string> arguments;
        const char* says;
    };
    const std::vector<Refused> cases = {
        {kGbx, {"write", "0x100", "data.bin"}, "the GBX model takes no writes"},
        {kN64, {"write", "0x10000000", "data.bin"}, "the N64 model takes no writes"},
        {kGbx, {"trace", "0x100"}, "the GBX model has no page dump"},
        {kN64, {"trace", "0x10000000"}, "the N64 model has no page dump"},
        {kPce,
         {"trace", "--reset"},
         "--reset: the reader keeps no reset vector address for the PCE model"},
        {kSfc, {"option", "1"}, "the SFC model takes no option"},
        {kPce, {"option", "1"}, "the PCE model takes no option"},
        {kGbx, {"option", "1"}, "the GBX model takes no option"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.says);
        host_.files["data.bin"] = Bytes{1, 2, 3};
        // An empty image is enough here, as the refusal depends on the model and not on what the
        // cartridge holds.
        emulator::EmulatedPlatform& device = reader(c.identity, {});
        EXPECT_EQ(run(c.arguments), cartdump::kExitFailed);
        const std::size_t setup = device.command_words().size();
        // Setting up the reader takes up to two commands. A third would mean that the refused
        // command had reached the device.
        EXPECT_LE(setup, 2u) << "the setup command(s) only";
        const std::string shown = text().substr(text().find("OK\n") + 3);
        EXPECT_NE(shown.find(c.says), std::string::npos) << shown;
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
        EXPECT_EQ(shown.find(kDefaultSlotText), std::string::npos);
    }
}

TEST_F(CartdumpModelsTest, ATracePrintsTheTenLinesOfTheKnownPage) {
    for (const char* identity : {kFc2, kNes}) {
        SCOPED_TRACE(identity);
        reader(identity, known_page_prg());
        EXPECT_EQ(run({"trace", "0x8000"}), cartdump::kExitDone) << text();
        EXPECT_EQ(trace_lines(text()), kKnownLines) << text();

        // With a new reader the text holds one trace again; the ten lines of the first would
        // otherwise be collected too. The vector in this PRG ROM points to 0x8000, so both ways of
        // starting must print the same page.
        reader(identity, known_page_prg());
        EXPECT_EQ(run({"trace", "--reset"}), cartdump::kExitDone) << text();
        EXPECT_NE(text().find("Reset vector at 0x0000FFFC: 0x8000"), std::string::npos);
        EXPECT_EQ(trace_lines(text()), kKnownLines) << text();
    }
}

TEST_F(CartdumpModelsTest, AnSfcResetTraceStartsWhereTheVectorPoints) {
    Bytes image = sfc_image(rom::SfcLayout::lorom, 256 * 1024);
    // Bank 0 shows LoROM offset 0x7FFC at 0xFFFC; point it at 0x8000 (ROM offset 0).
    image[0x7FFC] = 0x00;
    // The vector is stored low byte first, so 0x00 and then 0x80 make 0x8000.
    image[0x7FFD] = 0x80;
    std::copy(kKnownPage.begin(), kKnownPage.end(), image.begin());
    reader(kSfc, image);
    EXPECT_EQ(run({"trace", "--reset"}), cartdump::kExitDone) << text();
    EXPECT_EQ(trace_lines(text()), kKnownLines) << text();
}

TEST_F(CartdumpModelsTest, APageThatRunsPastFfffSaysItWrapsAndStaysInTheTraceMemory) {
    reader(kFc2, known_page_prg());
    // From 0xFFF8 to 0xFFFF there are 8 bytes, which leaves 248 of the page's 256 to come from the
    // start of the address space. The trace still has its ten lines and starts with the address
    // asked for.
    EXPECT_EQ(run({"trace", "0xFFF8"}), cartdump::kExitDone) << text();
    EXPECT_NE(
        text().find(
            "The page runs past 0xFFFF: its last 248 bytes are read from 0x00000000 and placed "
            "at 0x0000"),
        std::string::npos)
        << text();
    EXPECT_EQ(trace_lines(text()).size(), 10u) << text();
    EXPECT_EQ(trace_lines(text()).front().substr(0, 4), "FFF8");
}

TEST_F(CartdumpModelsTest, OptionReachesTheCartridge) {
    for (const char* identity : {kFc2, kNes}) {
        emulator::EmulatedPlatform& device = reader(identity, known_page_prg());
        EXPECT_EQ(run({"option", "0x42"}), cartdump::kExitDone) << text();
        // Asks the cartridge what it received, since the printed line alone would not prove that
        // the option arrived.
        EXPECT_EQ(device.cartridge()->option(), std::optional<std::uint8_t>(0x42));
        EXPECT_NE(text().find("Option 0x42 sent"), std::string::npos) << text();
    }
}

TEST_F(CartdumpModelsTest, WriteHelpSaysTheBoundPerSend) {
    reader(kSfc, {});
    EXPECT_EQ(run({"write", "--help"}), cartdump::kExitDone);
    // 256 bytes at 512 command bytes each come to 131072 command bytes, or 128 KiB, for one send.
    EXPECT_NE(text().find("256 bytes a send, 512 command bytes each"), std::string::npos) << text();
    EXPECT_NE(text().find("FC2: 4096 bytes a send"), std::string::npos) << text();
}

TEST_F(CartdumpModelsTest, VerifyOverFlakyReadsEndsWithTheImageForEveryModel) {
    struct Flaky {
        const char* identity;
        Bytes image;
        SfcMap map;
    };
    // The smallest image, 64 KiB, makes 16 chunks of 4096 bytes. With each chunk read at least
    // twice there are 32 reads or more, so a flip on every seventh is bound to turn up in every
    // row.
    const std::vector<Flaky> cases = {
        {kGbx, gbx_image(64 * 1024, 0), SfcMap::lorom},
        {kSfc, sfc_image(rom::SfcLayout::hirom, 128 * 1024), SfcMap::hirom},
        {kPce, pce_image(384 * 1024), SfcMap::lorom},
    };
    for (const Flaky& c : cases) {
        SCOPED_TRACE(c.identity);
        host_.files.clear();
        // Every 7th read flips a bit; the size is given, as a flaky probe could misjudge it.
        reader(c.identity, c.image, c.map, 0x3A, 7);
        EXPECT_EQ(run({"dump", "-o", "v.rom", "--verify", "--size", std::to_string(c.image.size()),
                       "--chunk", std::to_string(kWide)}),
                  cartdump::kExitDone)
            << text();
        ASSERT_EQ(host_.files.count("v.rom"), 1u);
        EXPECT_TRUE(host_.files.at("v.rom") == c.image);
        EXPECT_NE(text().find("read again until two reads agreed"), std::string::npos) << text();
        // A count of 0 would mean that the dump came out right without the repeated reads ever
        // being needed, and the case would prove nothing.
        EXPECT_EQ(text().find("twice, 0 read again"), std::string::npos) << "no flip was met";
    }
}

TEST_F(CartdumpModelsTest, AnSfcDumpReadsEachRomByteOnceThoughItsProbeReadsTheRom) {
    constexpr std::uint16_t kSfcRead = 0x040F;
    constexpr std::uint32_t kSize = 256 * 1024;
    const Bytes image = sfc_image(rom::SfcLayout::lorom, kSize);
    emulator::EmulatedPlatform& device = reader(kSfc, image);
    EXPECT_EQ(run({"dump", "-o", "once.sfc", "--chunk", std::to_string(kWide)}),
              cartdump::kExitDone)
        << text();
    EXPECT_TRUE(host_.files.at("once.sfc") == image);
    const auto words = device.command_words();
    // Three header candidates, the long chunk's check (one long read and its seven 512-byte
    // pieces), the header for the size, then the ROM once (its size found by reading it).
    EXPECT_EQ(std::count(words.begin(), words.end(), kSfcRead), 3 + 8 + 1 + kSize / kWide);
}

}  // namespace
}  // namespace cartflash
