// cartdump's saves in-process, on the emulated device with made-up saves (random bytes): a
// backup of each model that keeps one is its battery RAM, also over flaky reads; cartridges
// without one say why and write nothing; a restore leaves the RAM equal to the file and the
// old save beside it; a restore of the wrong size or onto an N64 sends nothing; a cut during a
// restore leaves the backup and names it; `backup` writes the ROM, the save and the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cartdump/cartdump.h"
#include "cartdump_run.h"
#include "family_rom_images.h"
#include "make_rom.h"

namespace cartflash {
namespace {

using Bytes = std::vector<std::uint8_t>;
using emulator::SfcMap;
using testing::random_bytes;

// The model is chosen by this identity alone: reader() passes it to set_application_identity, and
// the backup report repeats the string in its "Reader:" line.
constexpr const char* kSfc = "SFC_PCB02_FW105";
constexpr const char* kNes = "NES_PCB02_FW104";
constexpr const char* kFc2 = "FC2_PCB02_FW103";
constexpr const char* kN64 = "N64_PCB20_FW312";
constexpr const char* kGbx = "GBX_PCB02_FW101";
constexpr const char* kPce = "PCE_PCB02_FW102";
constexpr std::uint32_t KiB = 1024;

// The SFC and FC write commands, and the N64 read.
constexpr std::uint16_t kSfcWrite = 0x030F;
// Both FC models use it, but with different packets: for the same 8 KiB the restore table expects
// 8192 of them from the NES reader and 32 from the FC2 one.
constexpr std::uint16_t kFcWrite = 0x050E;
constexpr std::uint16_t kN64Read = 0x0210;

// The RAM code sets the save size as 1 KiB shifted left by the code: 1 is 2 KiB, 3 is 8 KiB, 5 is
// 32 KiB; the tests use 0 for a cartridge without a save. If the image can't be made, the result
// is empty and the error text is dropped.
Bytes sfc_image(rom::SfcLayout layout, std::uint8_t ram_code) {
    testing::SfcImageOptions options;
    options.layout = layout;
    options.size = 256 * KiB;
    options.title = "SAVE TEST";
    options.ram_size_code = ram_code;
    std::string error;
    return testing::make_sfc_image(options, error).value_or(Bytes{});
}

// The title is what the default file names are made of, here "SAVE TEST.sra". As in sfc_image, a
// failed build gives an empty image.
Bytes n64_image() {
    makerom::RomOptions options;
    options.size = rom::kN64CheckedLength;
    options.title = "SAVE TEST";
    std::string error;
    return makerom::make_rom(options, error).value_or(Bytes{});
}

// A path as the host's own separator joins it ('\\' on Windows), as cartdump makes them.
std::string native(const std::string& slashed) {
    // Keys of host_.files are compared as plain strings, so a path with a folder in it must carry
    // the host's separator or the lookup finds nothing.
    return std::filesystem::path(slashed).make_preferred().string();
}

// Tests call reader() first, then run(). The helpers ask device() on each call, so after a second
// reader() in the same test, take counts and text afresh.
class CartdumpSavesTest : public testing::CartdumpDeviceTest {
protected:
    // The map wires the emulated cartridge and is separate from the layout in the image's header,
    // so a HiROM image has to be passed together with SfcMap::hirom. An empty save stands for a
    // cartridge without RAM.
    emulator::EmulatedPlatform& reader(const char* identity, Bytes image, Bytes save,
                                       SfcMap map = SfcMap::lorom, std::uint32_t flaky = 0) {
        emulator::Options options;
        set_application_identity(options, identity);
        options.device.cartridge.image = std::move(image);
        options.device.cartridge.save = std::move(save);
        options.device.cartridge.sfc_map = map;
        options.device.cartridge.flaky_reads = flaky;
        // Goes through plug_in_reader so that the host's clock follows this device; with plug_in
        // alone it would go on asking the device plugged in before.
        return plug_in_reader(std::move(options));
    }

    // Looks into the emulated cartridge directly, so a restore is judged without relying on
    // cartdump's own read-back.
    const Bytes& ram() { return device().cartridge()->save(); }
    std::string text() { return device().console_text(); }
    // Counts packets, not bytes: a packet that writes a 256-byte block counts once, the same as
    // one that writes a single byte.
    std::size_t sent(std::uint16_t word) {
        const std::vector<std::uint16_t> words = device().command_words();
        return static_cast<std::size_t>(std::count(words.begin(), words.end(), word));
    }
};

// size is both the length of the made-up save and the length the backup must have; file is the
// default name, as the run gets no -o.
struct BackupCase {
    const char* what;
    const char* identity;
    Bytes image;
    SfcMap map;
    std::uint32_t size;
    const char* file;
};

// Built on the first call and kept for the rest of the run, so the images are not made during
// static initialization. The SFC sizes must match the RAM codes (3 is 8 KiB, 5 is 32 KiB, 1 is 2
// KiB). The NES and FC2 images are random bytes without a title, hence "cartridge.sav". The map in
// the rows that aren't SFC is just the default.
const std::vector<BackupCase>& backup_cases() {
    static const std::vector<BackupCase> cases = {
        {"SFC LoROM, 8 KiB", kSfc, sfc_image(rom::SfcLayout::lorom, 3), SfcMap::lorom, 8 * KiB,
         "SAVE TEST.srm"},
        {"SFC HiROM, 32 KiB", kSfc, sfc_image(rom::SfcLayout::hirom, 5), SfcMap::hirom, 32 * KiB,
         "SAVE TEST.srm"},
        {"SFC HiROM, 2 KiB", kSfc, sfc_image(rom::SfcLayout::hirom, 1), SfcMap::hirom, 2 * KiB,
         "SAVE TEST.srm"},
        {"N64 SRAM", kN64, n64_image(), SfcMap::lorom, 32 * KiB, "SAVE TEST.sra"},
        {"NES PRG RAM", kNes, random_bytes(32 * KiB, 2), SfcMap::lorom, 8 * KiB, "cartridge.sav"},
        {"FC2 PRG RAM", kFc2, random_bytes(32 * KiB, 2), SfcMap::lorom, 8 * KiB, "cartridge.sav"},
    };
    return cases;
}

TEST_F(CartdumpSavesTest, ABackupOfEachModelThatKeepsASaveIsItsRam) {
    for (const BackupCase& c : backup_cases()) {
        for (const std::uint32_t flaky : {0u, 3u}) {
            SCOPED_TRACE(std::string(c.what) + (flaky != 0 ? ", flaky reads" : ""));
            // Several rows expect the same name, "SAVE TEST.srm"; without the clear, a file of an
            // earlier round could pass for this round's.
            host_.files.clear();
            // The seed differs between the two rounds (8192 and 8195 for 8 KiB), so the flaky
            // round has a save of its own to match.
            const Bytes save = random_bytes(c.size, c.size + flaky);
            reader(c.identity, c.image, save, c.map, flaky);
            ASSERT_EQ(run({"backup-save"}), cartdump::kExitDone) << text();
            ASSERT_EQ(host_.files.count(c.file), 1u) << text();
            // Compared inside EXPECT_TRUE, so a mismatch prints the message and not the elements
            // of both vectors.
            EXPECT_TRUE(host_.files.at(c.file) == save) << "the file is the RAM, byte for byte";
            EXPECT_NE(text().find("Wrote " + std::string(c.file)), std::string::npos) << text();
            if (flaky != 0) {
                EXPECT_NE(text().find("read again until two reads agreed"), std::string::npos)
                    << text();
            }
        }
    }
}

TEST_F(CartdumpSavesTest, ACartridgeWithoutASaveSaysWhyAndWritesNothing) {
    struct Case {
        const char* what;
        const char* identity;
        Bytes image;
        const char* says;
    };
    // The reasons come from different places: the header's RAM-size byte, what the bus returns, or
    // the model itself. The GBX row can do with an empty image, as its refusal is about the
    // reader.
    const std::vector<Case> cases = {
        {"SFC, RAM-size byte 0", kSfc, sfc_image(rom::SfcLayout::lorom, 0), "RAM-size byte is 0"},
        {"N64, the bus floats", kN64, n64_image(), "the bus floats at 0x08000000"},
        {"NES, open bus", kNes, random_bytes(32 * KiB, 3), "reads as open bus"},
        {"GBX", kGbx, Bytes{}, "takes ROM addresses only"},
        {"PCE", kPce, random_bytes(256 * KiB, 4), "HuCards hold no save"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.files.clear();
        reader(c.identity, c.image, {});
        EXPECT_EQ(run({"backup-save"}), cartdump::kExitFailed) << text();
        // The whole map must be empty, so a file under an unexpected name fails the test too.
        EXPECT_TRUE(host_.files.empty());
        EXPECT_NE(text().find(c.says), std::string::npos) << text();
        EXPECT_EQ(text().find("please init device first"), std::string::npos) << text();
    }
}

TEST_F(CartdumpSavesTest, SizeAndMapOverrideTheHeaderAndTheTable) {
    const Bytes save = random_bytes(32 * KiB, 6);
    // --map takes the layout as given, instead of the best-scoring header's.
    reader(kSfc, sfc_image(rom::SfcLayout::hirom, 5), save, SfcMap::hirom);
    ASSERT_EQ(run({"backup-save", "--map", "hirom", "-o", "hirom.srm"}), cartdump::kExitDone)
        << text();
    // at() throws when the name is missing, which GoogleTest reports as a failure of this test.
    EXPECT_TRUE(host_.files.at("hirom.srm") == save);
    // --size reads fewer bytes than the header says.
    ASSERT_EQ(run({"backup-save", "--map", "hirom", "--size", "4096", "-o", "small.srm"}),
              cartdump::kExitDone)
        << text();
    // A short --size gives the start of the save: the first 4096 of its 32768 bytes.
    EXPECT_TRUE(host_.files.at("small.srm") == Bytes(save.begin(), save.begin() + 4096));
    // Past the window, and --map on a model with one layout: usage, nothing written.
    EXPECT_EQ(run({"backup-save", "--size", "0x80000", "-o", "big.srm"}), cartdump::kExitUsage);
    reader(kN64, n64_image(), random_bytes(32 * KiB, 7));
    EXPECT_EQ(run({"backup-save", "--map", "hirom"}), cartdump::kExitUsage);
    // The sum is zero only if both names are absent. The map itself can't be expected to be empty,
    // since hirom.srm and small.srm are still in it.
    EXPECT_EQ(host_.files.count("big.srm") + host_.files.count("SAVE TEST.sra"), 0u);
}

TEST_F(CartdumpSavesTest, ARestoreLeavesTheRamEqualToTheFileAndTheOldSaveBesideIt) {
    struct Case {
        const char* what;
        const char* identity;
        Bytes image;
        SfcMap map;
        std::uint32_t size;
        std::uint16_t write_word;
        std::size_t writes;  // packets: one per byte, or one per 256-byte block
        const char* backup;
    };
    // The backup goes into the folder of the restored file, but is named after the cartridge:
    // restoring saves/game.bin gives "saves/SAVE TEST.before-restore-..." and not "game". The
    // digits are the emulated clock, 2026-03-07 09:05:02. For FC2, 8192 bytes in blocks of 256
    // make 32 packets.
    const std::vector<Case> cases = {
        {"SFC LoROM", kSfc, sfc_image(rom::SfcLayout::lorom, 3), SfcMap::lorom, 8 * KiB, kSfcWrite,
         8 * KiB, "saves/SAVE TEST.before-restore-20260307-090502.srm"},
        {"SFC HiROM", kSfc, sfc_image(rom::SfcLayout::hirom, 4), SfcMap::hirom, 16 * KiB, kSfcWrite,
         16 * KiB, "saves/SAVE TEST.before-restore-20260307-090502.srm"},
        {"NES", kNes, random_bytes(32 * KiB, 2), SfcMap::lorom, 8 * KiB, kFcWrite, 8 * KiB,
         "saves/cartridge.before-restore-20260307-090502.sav"},
        {"FC2", kFc2, random_bytes(32 * KiB, 2), SfcMap::lorom, 8 * KiB, kFcWrite, 32,
         "saves/cartridge.before-restore-20260307-090502.sav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.files.clear();
        // The old and the new save need different seeds; with equal bytes, a restore that wrote
        // nothing would pass.
        const Bytes old_save = random_bytes(c.size, 11);
        const Bytes restored = random_bytes(c.size, 12);
        host_.files["saves/game.bin"] = restored;
        reader(c.identity, c.image, old_save, c.map);
        ASSERT_EQ(run({"restore-save", "saves/game.bin"}), cartdump::kExitDone) << text();
        EXPECT_TRUE(ram() == restored) << "the RAM holds the file";
        const std::string backup = native(c.backup);
        ASSERT_EQ(host_.files.count(backup), 1u) << text();
        EXPECT_TRUE(host_.files.at(backup) == old_save) << "the old save is kept beside it";
        EXPECT_NE(text().find(backup), std::string::npos) << "its name is printed";
        // An exact count, so a byte or block sent twice fails as much as one left out.
        EXPECT_EQ(sent(c.write_word), c.writes);
        EXPECT_NE(text().find("read back, the same"), std::string::npos) << text();
    }
}

TEST_F(CartdumpSavesTest, ARestoreOfTheWrongSizeOrOntoAnN64SendsNothing) {
    const Bytes old_save = random_bytes(8 * KiB, 21);
    // One byte short, 8191 instead of 8192: the size must match exactly, and a near miss is a
    // usage error rather than a partial restore.
    host_.files["short.srm"] = random_bytes(8 * KiB - 1, 22);
    reader(kSfc, sfc_image(rom::SfcLayout::lorom, 3), old_save);
    EXPECT_EQ(run({"restore-save", "short.srm"}), cartdump::kExitUsage);
    EXPECT_NE(text().find("holds 8191 bytes; the cartridge's save is 8192 bytes"),
              std::string::npos)
        << text();
    EXPECT_EQ(sent(kSfcWrite), 0u);
    EXPECT_TRUE(ram() == old_save);

    host_.files["game.sra"] = random_bytes(32 * KiB, 23);
    reader(kN64, n64_image(), random_bytes(32 * KiB, 24));
    // Taken after the reader is plugged in, so the loop below looks at the commands of this run
    // alone.
    const std::size_t before = device().commands().size();
    EXPECT_EQ(run({"restore-save", "game.sra"}), cartdump::kExitFailed);
    EXPECT_NE(text().find("no write command"), std::string::npos) << text();
    const std::vector<emulator::ReceivedCommand>& after = device().commands();
    for (std::size_t i = before; i < after.size(); ++i) {
        EXPECT_NE(after[i].word, kN64Read) << "no read, no write: only the attach's setup";
    }
    // The two files are the inputs this test put there itself, short.srm and game.sra.
    EXPECT_EQ(host_.files.size(), 2u) << "no backup written";
}

TEST_F(CartdumpSavesTest, ACutDuringARestoreLeavesTheBackupAndSaysWhereItIs) {
    const Bytes old_save = random_bytes(8 * KiB, 31);
    host_.files["game.srm"] = random_bytes(8 * KiB, 32);
    reader(kSfc, sfc_image(rom::SfcLayout::lorom, 3), old_save);
    // Ctrl+C once the first writes have gone out.
    host_.interrupt_when = [this] { return sent(kSfcWrite) >= 1024; };
    EXPECT_EQ(run({"restore-save", "game.srm"}), cartdump::kExitFailed);
    // game.srm has no folder in its path, so neither has the backup, and native() isn't needed.
    const std::string backup = "SAVE TEST.before-restore-20260307-090502.srm";
    ASSERT_EQ(host_.files.count(backup), 1u) << text();
    EXPECT_TRUE(host_.files.at(backup) == old_save);
    // The address and the count must agree: 1024 is 0x400, so the save's window starts at
    // 0x00700000 and the next byte to write is at 0x00700400.
    EXPECT_NE(text().find("interrupted at 0x00700400 after 1024 of 8192 bytes written; the old "
                          "save is in " +
                          backup),
              std::string::npos)
        << text();
    // The reader gone mid-write says the same.
    host_.interrupt_when = {};
    // The second run makes its backup under the same name with the same bytes; left in place, the
    // first one would satisfy the check below.
    host_.files.erase(backup);
    // A fresh device, because the interrupted run has already overwritten the start of the old
    // one's RAM.
    reader(kSfc, sfc_image(rom::SfcLayout::lorom, 3), old_save);
    device().device_faults().power_lost_after = 1000;  // amid the writes
    EXPECT_EQ(run({"restore-save", "game.srm"}), cartdump::kExitFailed);
    EXPECT_TRUE(host_.files.at(backup) == old_save);
    EXPECT_NE(text().find("bytes written; the old save is in " + backup), std::string::npos)
        << text();
}

TEST_F(CartdumpSavesTest, NoBackupSaysSoAndAFailedBackupWritesNothing) {
    const Bytes old_save = random_bytes(8 * KiB, 41);
    host_.files["game.srm"] = random_bytes(8 * KiB, 42);
    reader(kSfc, sfc_image(rom::SfcLayout::lorom, 3), old_save);
    host_.free_bytes = 8 * KiB + 100;  // FILE fits, its backup does not
    EXPECT_EQ(run({"restore-save", "game.srm"}), cartdump::kExitFailed);
    // The backup has to be finished before the first write command, so failing to store it leaves
    // the cartridge as it was.
    EXPECT_NE(text().find("nothing written to the cartridge"), std::string::npos) << text();
    EXPECT_EQ(sent(kSfcWrite), 0u);
    EXPECT_TRUE(ram() == old_save);

    host_.free_bytes.reset();
    // The same device is used again: its RAM still holds the old save, so the match below can come
    // only from this run.
    EXPECT_EQ(run({"restore-save", "game.srm", "--no-backup"}), cartdump::kExitDone) << text();
    EXPECT_NE(text().find("--no-backup: the save on the cartridge is not backed up first"),
              std::string::npos);
    EXPECT_TRUE(ram() == host_.files.at("game.srm"));
}

TEST_F(CartdumpSavesTest, BackupWritesTheRomTheSaveAndTheReportIntoAFolderOfTheTitle) {
    const Bytes image = sfc_image(rom::SfcLayout::lorom, 3);
    const Bytes save = random_bytes(8 * KiB, 51);
    reader(kSfc, image, save);
    ASSERT_EQ(run({"backup", "out"}), cartdump::kExitDone) << text();
    ASSERT_EQ(host_.files.count(native("out/SAVE TEST/SAVE TEST.sfc")), 1u) << text();
    EXPECT_TRUE(host_.files.at(native("out/SAVE TEST/SAVE TEST.sfc")) == image);
    EXPECT_TRUE(host_.files.at(native("out/SAVE TEST/SAVE TEST.srm")) == save);
    const Bytes& report_bytes = host_.files.at(native("out/SAVE TEST/SAVE TEST.txt"));
    const std::string report(report_bytes.begin(), report_bytes.end());
    // Values that vary or depend on the host are matched by their start or label: "File:" stops at
    // "out", before the separator. 262144 is the image's 256 KiB, and 8192 is what RAM code 3
    // stands for.
    for (const char* line :
         {"Date:                 2026-03-07 09:05:02", "Reader:               SFC_PCB02_FW105",
          "System:               Emulated 1.0", "Check:              header check: LoROM",
          "File:               out", "262144 bytes (probed)",
          "8192 bytes (the header's RAM-size byte 0x03)", "SHA-256:", "Outcome:"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    }
    for (const std::string& path :
         {native("out/SAVE TEST/SAVE TEST.sfc"), native("out/SAVE TEST/SAVE TEST.srm"),
          native("out/SAVE TEST/SAVE TEST.txt")}) {
        EXPECT_NE(text().find(path), std::string::npos) << path << "\n" << text();
    }
    // A second backup goes into a folder of its own.
    ASSERT_EQ(run({"backup", "out"}), cartdump::kExitDone) << text();
    // The title's folder is taken by the first backup, so the next one gets " (2)" after its name.
    EXPECT_EQ(host_.files.count(native("out/SAVE TEST (2)/SAVE TEST.srm")), 1u);

    // An NES cartridge: no ROM to dump (the reader shows the CPU window only), the save and
    // the report all the same.
    const Bytes nes_save = random_bytes(8 * KiB, 52);
    reader(kNes, random_bytes(32 * KiB, 53), nes_save);
    // A ROM that can't be dumped doesn't make the backup fail: the exit status is still kExitDone.
    ASSERT_EQ(run({"backup", "nes"}), cartdump::kExitDone) << text();
    EXPECT_TRUE(host_.files.at(native("nes/cartridge/cartridge.sav")) == nes_save);
    EXPECT_EQ(host_.files.count(native("nes/cartridge/cartridge.txt")), 1u);
    EXPECT_NE(text().find("no ROM: dump reads no FC2/NES cartridge"), std::string::npos);

    // A cartridge without a save: the ROM and the report, and the report says why.
    reader(kSfc, sfc_image(rom::SfcLayout::hirom, 0), {}, SfcMap::hirom);
    ASSERT_EQ(run({"backup", "plain"}), cartdump::kExitDone) << text();
    // A missing save is no failure either; it leaves no empty .srm behind, and the reason goes
    // into the report.
    EXPECT_EQ(host_.files.count(native("plain/SAVE TEST/SAVE TEST.srm")), 0u);
    const Bytes& plain = host_.files.at(native("plain/SAVE TEST/SAVE TEST.txt"));
    EXPECT_NE(std::string(plain.begin(), plain.end()).find("no save: the header's RAM-size byte"),
              std::string::npos);
}

TEST_F(CartdumpSavesTest, ReportOnBackupSaveAndDump) {
    reader(kNes, random_bytes(32 * KiB, 61), random_bytes(8 * KiB, 62));
    ASSERT_EQ(run({"backup-save", "--report", "save.txt"}), cartdump::kExitDone) << text();
    const Bytes& report = host_.files.at("save.txt");
    EXPECT_NE(std::string(report.begin(), report.end()).find("FC2/NES battery PRG RAM, bus"),
              std::string::npos);
    reader(kSfc, sfc_image(rom::SfcLayout::lorom, 0), {});
    ASSERT_EQ(run({"dump", "--report", "rom.txt"}), cartdump::kExitDone) << text();
    const Bytes& rom_report = host_.files.at("rom.txt");
    // No -o is given, so the report must name the default file, made from the header's title.
    EXPECT_NE(
        std::string(rom_report.begin(), rom_report.end()).find("File:               SAVE TEST.sfc"),
        std::string::npos);
}

TEST_F(CartdumpSavesTest, ADoubleClickBacksUpIntoTheDefaultFolderAndWaitsForAKey) {
    // own_console stands for a console opened just for cartdump. Together with an empty command
    // line it turns the run into a backup; with false, the same command line gives the usage.
    host_.own_console = true;
    host_.backup_folder = native("Documents/cartdump");
    reader(kSfc, sfc_image(rom::SfcLayout::lorom, 3), random_bytes(8 * KiB, 71));
    EXPECT_EQ(run({}), cartdump::kExitDone) << text();
    EXPECT_EQ(host_.files.count(native("Documents/cartdump/SAVE TEST/SAVE TEST.srm")), 1u)
        << text();
    EXPECT_TRUE(text().ends_with("press any key to exit.\n")) << text();

    // Without a reader: one red line, then the prompt.
    device().power_off();
    EXPECT_EQ(run({}), cartdump::kExitFailed);
    const std::string prompt = "press any key to exit.\n";
    // The console text keeps the first run's output, so this cuts it off after the first prompt,
    // newline included; what remains belongs to the second run.
    const std::string after = text().substr(text().find(prompt) + prompt.size());
    EXPECT_TRUE(after.starts_with("cartdump: no cartridge reader found")) << after;
    EXPECT_TRUE(after.ends_with("\n" + prompt)) << after;
    // One newline ends the error line and the other ends the prompt, so a further line of output
    // would make it three.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2) << "one line, then the prompt";

    // From a console or a terminal: the usage, exit 2, no prompt.
    host_.own_console = false;
    // The search starts from here, since the text before it already holds the prompts of the two
    // earlier runs.
    const std::size_t before = text().size();
    EXPECT_EQ(run({}), cartdump::kExitUsage);
    EXPECT_EQ(text().find("press any key", before), std::string::npos);
}

}  // namespace
}  // namespace cartflash
