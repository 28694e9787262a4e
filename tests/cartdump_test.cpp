// cartdump in-process: the real program against the emulated device (for the platform) and
// the emulated host (for the output files, Ctrl+C and the clock), so that faults of either
// side can be set up exactly: a disk that fills, Ctrl+C after a given command, a power cut, a
// reader that shows less than the chunk asked for, flaky reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cartdump/cartdump.h"
#include "cartdump/file_names.h"
#include "cartdump_run.h"
#include "make_rom.h"
#include "platform/pass_through_platform.h"
#include "rom/rom.h"

namespace cartflash {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test plugs an emulated reader with a synthetic ROM into the fixture, runs one or more
// command lines through run(), then compares the exit status, the files left in host_, the console
// text and often the device's command log. Console text and command log belong to the plugged
// device and grow from run to run, so a test that runs twice cuts off the earlier text or plugs in
// a new reader. Files in host_ outlive a change of reader. Faults, the clock and the interrupt
// condition have to be set after plugging in and before run(). Giving --size and --chunk leaves
// out the size probe and the search for a chunk length.
constexpr std::uint32_t kRomSize = 4u << 20;  // the smallest N64 ROM
constexpr std::uint32_t kWideWindow = 4096;   // reads of this many bytes keep the tests quick
// The command word by which read_commands() tells cartridge reads from the other commands in the
// device's log.
constexpr std::uint16_t kN64Read = 0x0210;

// The same options are used for every CIC, so two images differ only through the CIC asked for.
Bytes made_up_rom(rom::Cic cic = rom::Cic::cic6102) {
    makerom::RomOptions options;
    options.size = kRomSize;
    options.cic = cic;
    options.title = "UNIT TEST";
    std::string error;
    const std::optional<Bytes> rom = makerom::make_rom(options, error);
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value. A failed build is therefore recorded as a failure and the caller goes on with an
    // empty image.
    EXPECT_TRUE(rom.has_value()) << error;
    return rom.value_or(Bytes{});
}

// Built at the first call and then shared by the tests, since making 4 MiB with its checksums each
// time would be wasted work. A test that wants a changed image must copy it first.
const Bytes& rom() {
    static const Bytes bytes = made_up_rom();
    return bytes;
}

// The temporary name of the first file a test's host creates beside `name`: the emulated host's
// unpredictable bytes count up from 0.
std::string first_temporary(const std::string& name) {
    // The bytes 0, 1, 2 ... 7 in that order, taken as a little-endian number, are
    // 0x0706050403020100. A second temporary file draws later bytes, so this name fits just the
    // first one.
    return cartdump::temporary_path(name, cartdump::temporary_tag(0x0706050403020100));
}

// Counts over the device's whole log since it was plugged in, not over the last run. An exact
// comparison therefore needs a newly plugged reader or a first run.
std::size_t read_commands(const emulator::EmulatedPlatform& device) {
    // Kept in one local so that begin() and end() belong to the same sequence.
    const auto words = device.command_words();
    return static_cast<std::size_t>(std::count(words.begin(), words.end(), kN64Read));
}

// Plugging in again, by reader() or plug_in_reader(), gives a device with an empty console and an
// empty log while host_ keeps its files. Loops over cases rely on this, and need --force, a new
// name or a cleared host_ where they write the same file again.
class CartdumpTest : public testing::CartdumpDeviceTest {
protected:
    // An N64 reader with `image` in its slot, showing `window` bytes after a read command.
    emulator::EmulatedPlatform& reader(const Bytes& image, std::uint32_t window = kWideWindow,
                                       std::uint32_t flaky_reads = 0) {
        // A flaky_reads of 0 leaves the reads exact; 1 spoils every read. Tests that need a window
        // narrowing partway through the ROM, another mode or another identity fill in the options
        // themselves.
        emulator::Options options;
        options.device.cartridge.image = image;
        options.device.cartridge.window = window;
        options.device.cartridge.flaky_reads = flaky_reads;
        // The options are moved, image included, so they must not be used after this line. The
        // reference returned stays of use only until another reader is plugged in.
        return plug_in_reader(std::move(options));
    }

    std::size_t reads() { return read_commands(device()); }
};

TEST_F(CartdumpTest, DumpWritesTheRomByteForByteWithOneReadCommandPerChunk) {
    reader(rom());
    // No --size here, so the run has to find the end of the ROM itself; that is where the "probed"
    // in the text below comes from.
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096"}), cartdump::kExitDone)
        << device().console_text();
    // ASSERT, because at() on the next line would throw if the file were missing.
    ASSERT_EQ(host_.files.count("out.z64"), 1u);
    EXPECT_TRUE(host_.files.at("out.z64") == rom()) << "the file is the ROM, at the size probed";
    EXPECT_EQ(host_.files.size(), 1u) << "no .part file stays behind";
    const std::string part = first_temporary("out.z64");
    // first_temporary() calls the program's own naming code and would follow any change in it.
    // This literal is what pins the form: a leading dot, the full output name, a six-character tag
    // and .part.
    EXPECT_EQ(part, ".out.z64.g0jbsc.part");
    // The order is the point: the data is finished under the temporary name and only then renamed,
    // so out.z64 never exists half written.
    EXPECT_EQ(host_.calls(), (std::vector<std::string>{"create new " + part, "finish " + part,
                                                       "rename new " + part + " out.z64"}));
    // The check of the long chunk reads 0-4095 once whole and its last seven 512-byte pieces at
    // their own addresses; the size probe once at 0 and once at 4 MiB, where the bus floats;
    // then one read command a chunk.
    EXPECT_EQ(reads(), 8 + 2 + kRomSize / 4096);
    const std::string text = device().console_text();
    EXPECT_NE(text.find("Size: 4 MiB (4194304 bytes, probed)"), std::string::npos) << text;
    EXPECT_NE(text.find("header check: CRC1/CRC2 OK (CIC 6102)"), std::string::npos) << text;
    // The expected digest is taken from the source image and not from the file written, so it also
    // shows that the program hashed the right bytes.
    const std::optional<rom::Digests> digests = rom::digest_of(rom());
    ASSERT_TRUE(digests.has_value());
    EXPECT_NE(text.find("SHA-1:   " + rom::to_hex(digests->sha1)), std::string::npos) << text;
    // host_.terminal was left unset, which is what makes the output count as a pipe.
    EXPECT_EQ(text.find('\r'), std::string::npos) << "no progress line on a pipe";
}

// Without -o the name is the header's title, "UNIT TEST", and the extension follows --byte-order.
TEST_F(CartdumpTest, TheFileTakesItsNameFromTheHeaderAndItsLayoutFromByteOrder) {
    reader(rom());
    EXPECT_EQ(
        run({"--quiet", "dump", "--size", "4194304", "--chunk", "4096", "--byte-order", "v64"}),
        cartdump::kExitDone);
    ASSERT_EQ(host_.files.count("UNIT TEST.v64"), 1u);
    // A copy, because convert_from_z64 reorders the bytes in place and rom() is shared.
    Bytes swapped = rom();
    rom::convert_from_z64(swapped, rom::ByteOrder::v64);
    EXPECT_TRUE(host_.files.at("UNIT TEST.v64") == swapped);
    // The comparison with the empty string also rules out the summary and the progress line.
    EXPECT_EQ(device().console_text(), "") << "--quiet prints errors only";
}

TEST_F(CartdumpTest, OnATerminalOneLineShowsPercentSpeedAndTimeLeftAndGoesAgain) {
    reader(rom());
    host_.terminal = true;
    std::uint64_t now_ms = 0;
    // Each look moves the clock on, so the time between two looks is never zero and a speed and a
    // time left can be worked out. The lambda holds now_ms by reference; the local must live as
    // long as the run.
    host_.clock = [&now_ms] { return now_ms += 5; };  // 5 ms between any two looks
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096", "--size", "4194304"}),
              cartdump::kExitDone);
    const std::string text = device().console_text();
    const std::size_t first = text.find('\r');
    ASSERT_NE(first, std::string::npos) << "no progress line: " << text;
    EXPECT_NE(text.find("%  ", first), std::string::npos) << text;
    EXPECT_NE(text.find(" of 4 MiB  ", first), std::string::npos) << text;
    EXPECT_NE(text.find(" KiB/s  ETA 0:", first), std::string::npos) << text;
    EXPECT_NE(text.find("\r100%  4 MiB of 4 MiB"), std::string::npos) << text;
    // Redrawn in place, at most five times a second, then wiped before the summary.
    const auto redraws = std::count(text.begin(), text.end(), '\r');
    // The dump has 1024 chunks. At 5 ms a look and 200 ms between redraws, about 40 looks pass for
    // each redraw, so the count stays under 512 unless one chunk takes around 20 looks at the
    // clock.
    EXPECT_LT(redraws, 1024 / 2) << "not one redraw per chunk";
    const std::size_t wiped = text.rfind('\r');
    // The summary must start straight after the last carriage return; anything left between them
    // would be the rest of a progress line that was not wiped.
    EXPECT_TRUE(text.substr(wiped + 1).starts_with("Title: UNIT TEST")) << text.substr(wiped);
    const std::size_t title = text.find("Title: UNIT TEST");
    // From the first carriage return to the title there may be no newline, otherwise a redraw
    // would leave an old progress line standing above the new one.
    EXPECT_EQ(text.substr(first, title - first).find('\n'), std::string::npos)
        << "no line ends while the progress line is up";
}

TEST_F(CartdumpTest, AChangedByteInTheChecksummedRangeKeepsTheFileAndExits3) {
    Bytes changed = rom();
    // Flips one bit inside the checksummed range and leaves the boot code alone. The CIC is still
    // recognised as 6102, so the failure can come from the CRCs only.
    changed[rom::kN64ChecksumStart + 0x1234] ^= 0x01;
    reader(changed);
    EXPECT_EQ(run({"dump", "-o", "bad.z64", "--chunk", "4096", "--size", "4194304"}),
              cartdump::kExitCheckFailed);
    // The failed check changes the exit status and the text, not the data: the image with its
    // changed bit is written as read.
    EXPECT_TRUE(host_.files.at("bad.z64") == changed) << "the file is what the cartridge holds";
    EXPECT_NE(device().console_text().find("header check: CRC1/CRC2 differ"), std::string::npos);
}

// One image with the status and the message that both dump and info must give for it.
struct BootCodeCase {
    const char* what;
    Bytes image;
    int status;
    const char* says;
};

TEST_F(CartdumpTest, ABootCodeOfNoKnownCicIsCheckedAgainstEveryCicsCrcs) {
    Bytes damaged = rom();
    damaged[rom::kN64BootCodeStart + 0x123] ^= 0x10;  // one bad byte in the boot code
    // The two images differ in what their stored CRCs match. With the unknown boot code they match
    // no known CIC, so there is nothing to hold against the ROM and the run succeeds. In the
    // damaged image the flipped bit lies before the checksummed range, so the CRCs still fit the
    // 6102 and only the boot code can be wrong. The message names 6101 and 6102 together because
    // both give the same CRCs.
    const std::vector<BootCodeCase> cases = {
        {"an unknown boot code", made_up_rom(rom::Cic::unknown), cartdump::kExitDone,
         "CIC unknown, CRC1/CRC2 not checked"},
        {"a damaged 6102 boot code", damaged, cartdump::kExitCheckFailed,
         "header check: the boot code (0x40-0xFFF) is no known CIC's, yet CRC1/CRC2 are those "
         "of CIC 6101 or 6102: the boot code is damaged or was misread"},
    };
    for (const BootCodeCase& c : cases) {
        // info has to reach the same verdict as dump although it writes no file. dump carries
        // --force because x.z64 from the first image is still in host_ when the second one is
        // dumped.
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"dump", "-o", "x.z64", "--force", "--chunk", "4096",
                                       "--size", "4194304"},
              std::vector<std::string>{"info", "--chunk", "4096"}}) {
            // A new reader for each run, so that the text searched below comes from this run
            // alone.
            reader(c.image);
            EXPECT_EQ(run(arguments), c.status) << c.what << ", " << arguments[0];
            EXPECT_NE(device().console_text().find(c.says), std::string::npos)
                << c.what << ", " << arguments[0] << ": " << device().console_text();
        }
    }
}

TEST_F(CartdumpTest, ASizePastWhereTheBusFloatsIsWrittenAsAskedAndExits3) {
    reader(rom());
    // 8388608 is 8 MiB, twice the ROM. The ROM's 0x400000 bytes from 0x10000000 end at 0x10400000,
    // the address the message must name.
    EXPECT_EQ(run({"dump", "-o", "long.z64", "--chunk", "4096", "--size", "8388608"}),
              cartdump::kExitCheckFailed);
    ASSERT_EQ(host_.files.count("long.z64"), 1u) << device().console_text();
    // The request is honoured in full, floating half included; the exit status is what tells the
    // caller that the tail is no ROM data.
    EXPECT_EQ(host_.files.at("long.z64").size(), 8u << 20) << "the file holds --size bytes";
    EXPECT_NE(device().console_text().find("the bus floats from 0x10400000 on: the ROM ends "
                                           "there, the file holds --size bytes as asked"),
              std::string::npos)
        << device().console_text();

    // Past the largest ROM of the model: a usage error that names the limit.
    EXPECT_EQ(run({"dump", "-o", "longer.z64", "--size", "0x8000000"}), cartdump::kExitUsage);
    // 0x8000000 is 128 MiB and the limit 0x4000000 is 64 MiB. Being a usage error, it is refused
    // outright and not cut down to the limit.
    EXPECT_NE(device().console_text().find("cartdump: --size must be at most 0x4000000"),
              std::string::npos)
        << device().console_text();
    EXPECT_EQ(host_.files.count("longer.z64"), 0u);
}

TEST_F(CartdumpTest, KibPerSecondIsTheBytesReadOverTheTimeSpentReadingThem) {
    emulator::EmulatedPlatform& device = reader(rom());
    // Time passes only where work is done, however often anyone looks at the clock: each read
    // command takes the reader a second, and each 4 KiB written takes the disk a second.
    constexpr std::uint64_t kMsPerRead = 1000;
    constexpr std::uint64_t kMsPerWrite = 1000;
    constexpr std::uint64_t kWriteBytes = 4096;
    // The time is worked out anew from the device's log and the files at each look, so looking
    // costs nothing. This keeps the result independent of how often the program asks for the time,
    // unlike a clock that steps at each call.
    host_.clock = [this, &device] {
        std::uint64_t written = 0;
        // Adds up all files, so bytes count while they are still under the temporary name, and the
        // rename does not change the sum.
        for (const auto& [path, bytes] : host_.files) {
            written += bytes.size();
        }
        // The division drops a started block: 4095 bytes written cost no time yet, 4096 cost one
        // second. Reads are charged per command, whatever their length.
        return device.now_ms() + kMsPerRead * read_commands(device) +
               kMsPerWrite * (written / kWriteBytes);
    };
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096", "--size", "4194304"}),
              cartdump::kExitDone);
    // The chunk check's 8 KiB in 9 reads and the ROM's 4 MiB in 1024: 4104 KiB in 1033 s of
    // reading. The writing between the reads is not reading time: over the whole run (2057 s)
    // it would be 1 KiB/s.
    EXPECT_NE(device.console_text().find("Wrote out.z64 (4194304 bytes, z64, 3 KiB/s)"),
              std::string::npos)
        << device.console_text();
}

TEST_F(CartdumpTest, AFullDiskRemovesThePartFileAndSaysHowFarItGot) {
    reader(rom());
    // 1 MiB of room is 256 chunks of 4096 bytes, so the write after the 256th fails: 1048576 of
    // 4194304 bytes, or 25%.
    host_.free_bytes = 1u << 20;
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096", "--size", "4194304"}),
              cartdump::kExitFailed);
    EXPECT_TRUE(host_.files.empty()) << "neither the file nor its .part";
    // The message has to name the temporary file, since that is the one removed; out.z64 did not
    // exist yet.
    EXPECT_NE(device().console_text().find(
                  "cartdump: the disk is full after 1048576 of 4194304 bytes (25%); " +
                  first_temporary("out.z64") + " removed"),
              std::string::npos)
        << device().console_text();
}

TEST_F(CartdumpTest, CtrlCStopsBetweenTwoCommandsAndLeavesNoFile) {
    emulator::EmulatedPlatform& device = reader(rom());
    constexpr std::size_t kStopAfter = 100;  // read commands
    // The condition stays true from the hundredth read command on, so the program finds the
    // interrupt whenever it looks next. The count includes the reads of the chunk check.
    host_.interrupt_when = [&device] { return read_commands(device) >= kStopAfter; };
    // An unrelated file, there to show that the clean-up removes just what this run created.
    host_.files["keep.z64"] = {1, 2, 3};
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096", "--size", "4194304"}),
              cartdump::kExitFailed);
    EXPECT_TRUE(host_.caught_interrupt());
    // Equality, not an upper bound: the program must look for the interrupt between one read
    // command and the next, or a 101st would be in the log.
    EXPECT_EQ(reads(), kStopAfter) << "no command after Ctrl+C";
    EXPECT_EQ(host_.files.size(), 1u) << "out.z64.part is gone, other files stay";
    EXPECT_NE(device.console_text().find("cartdump: interrupted at 0x"), std::string::npos)
        << device.console_text();
}

TEST_F(CartdumpTest, APowerCutMidDumpLeavesNoFile) {
    emulator::EmulatedPlatform& device = reader(rom());
    // The message expected below carries a bus address, so the power has to fail once the
    // cartridge is being read and not while the reader is still being looked for.
    device.device_faults().power_lost_before = 300;
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096", "--size", "4194304"}),
              cartdump::kExitFailed);
    // As with a full disk or Ctrl+C, what was read before the failure is not kept.
    EXPECT_TRUE(host_.files.empty());
    EXPECT_NE(device.console_text().find("the cartridge reader stopped answering at 0x"),
              std::string::npos)
        << device.console_text();
}

TEST_F(CartdumpTest, AnExistingFileIsReplacedOnlyWithForce) {
    reader(rom());
    host_.files["out.z64"] = {1, 2, 3};
    // With -o the name is known from the start, so the clash can be found before the long read and
    // not after it.
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096"}), cartdump::kExitFailed);
    EXPECT_EQ(host_.files.at("out.z64"), (Bytes{1, 2, 3}));
    EXPECT_EQ(reads(), 0u) << "refused before the cartridge is read";

    // The same device and the same host files as above; --force alone makes the difference.
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096", "--force"}), cartdump::kExitDone);
    EXPECT_TRUE(host_.files.at("out.z64") == rom());
}

TEST_F(CartdumpTest, AChunkLongerThanTheReaderShowsIsRefused) {
    // kDefaultWindow is shorter than the 4096 bytes asked for. A chunk given by hand is refused in
    // that case, while the automatic choice falls back to a shorter one.
    reader(rom(), emulator::kDefaultWindow);
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096"}), cartdump::kExitFailed);
    EXPECT_TRUE(host_.files.empty());
    EXPECT_NE(device().console_text().find("--chunk 4096: this reader shows less"),
              std::string::npos)
        << device().console_text();
}

// --chunk auto, the default: the longest chunk the reader shows whole at the ROM's start and
// its middle (0x10200000 for 4 MiB), confirmed read by read, halved where the reader shows
// less; the file is the ROM in every case.
TEST_F(CartdumpTest, TheDefaultChunkIsTheLongestTheReaderShowsWholeAtTheStartAndTheMiddle) {
    // A narrow_window of 0 means that the window is the same over the whole ROM.
    struct Case {
        const char* what;
        std::uint32_t window;
        std::uint32_t narrow_from;  // ROM offset; with narrow_window
        std::uint32_t narrow_window;
        const char* chunk_line;
        // Keeps the speed honest: a run that fell back to 512-byte chunks without need would still
        // write the right file, but with 8192 reads or more.
        std::size_t most_reads;  // read commands at most (512-byte chunks: 8192 and more)
    };
    // The lines show the lengths tried, 65536, 16384, 4096 and 2048, with 512 as the last resort.
    // In the last case both checked addresses lie before the narrow part, so the shortfall shows
    // only during the dump, past ROM offset 0x300000. The first 3 MiB take 48 chunks of 64 KiB and
    // the last 1 MiB 256 chunks of 4096 bytes: 304 reads, with the rest of the 700 left for checks
    // and halving.
    const Case cases[] = {
        {"a reader that shows 64 KiB", 65536, 0, 0,
         "Chunk: chunk 65536, checked at 0x10000000 and 0x10200000\n", 400},
        {"4096 but not 16384", 4096, 0, 0,
         "Chunk: chunk 4096, checked at 0x10000000 and 0x10200000; showed less: 65536 at "
         "0x10000000, 16384 at 0x10000000\n",
         1300},
        {"less than 2048", 1024, 0, 0,
         "Chunk: chunk 512, the least every reader shows; showed less: 65536 at 0x10000000, "
         "16384 at 0x10000000, 4096 at 0x10000000, 2048 at 0x10000000\n",
         8300},
        {"64 KiB at the start, 16384 from the middle on", 65536, kRomSize / 2, 16384,
         "Chunk: chunk 16384, checked at 0x10000000 and 0x10200000; showed less: 65536 at "
         "0x10200000\n",
         700},
        {"64 KiB at the start and the middle, 4096 from three quarters on", 65536, kRomSize / 4 * 3,
         4096,
         "Chunk: chunk 65536, checked at 0x10000000 and 0x10200000; halved to 32768 at "
         "0x10309E00; halved to 16384 at 0x10309E00; halved to 8192 at 0x10309E00; halved to "
         "4096 at 0x10309E00\n",
         700},
    };
    for (const Case& c : cases) {
        // Puts the case's description into every failure message of this pass.
        SCOPED_TRACE(c.what);
        emulator::Options options;
        options.device.cartridge.image = rom();
        options.device.cartridge.window = c.window;
        options.device.cartridge.narrow_from = c.narrow_from;
        options.device.cartridge.narrow_window = c.narrow_window;
        plug_in_reader(std::move(options));
        // out.z64 from the case before would otherwise make this run fail, as it has no --force.
        host_.files.clear();
        EXPECT_EQ(run({"dump", "-o", "out.z64"}), cartdump::kExitDone) << device().console_text();
        ASSERT_EQ(host_.files.count("out.z64"), 1u);
        EXPECT_TRUE(host_.files.at("out.z64") == rom()) << "the file is the ROM";
        const std::string text = device().console_text();
        EXPECT_NE(text.find(c.chunk_line), std::string::npos) << text;
        // A ceiling and not an exact count, because the reads spent on checking and halving differ
        // from case to case.
        EXPECT_LE(reads(), c.most_reads);
    }
}

// A flaky bit in a long read's tail is read again, not taken for a short window: the chunk
// stays, and with --verify the file is the ROM.
TEST_F(CartdumpTest, AFlakyTailIsReadAgainAndTheChunkStays) {
    emulator::Options options;
    options.device.cartridge.image = rom();
    options.device.cartridge.window = 65536;
    options.device.cartridge.flaky_reads = 7;
    plug_in_reader(std::move(options));
    // --verify is needed for the comparison of the file: a bit flipped in the middle of a chunk is
    // found only by reading the chunk twice.
    EXPECT_EQ(run({"dump", "--verify", "--size", "4194304", "-o", "out.z64"}), cartdump::kExitDone)
        << device().console_text();
    EXPECT_TRUE(host_.files.at("out.z64") == rom());
    const std::string text = device().console_text();
    // The newline belongs to the search: a "showed less" or "halved to" remark would stand before
    // it, so its place right after the addresses proves that no shortfall was recorded.
    EXPECT_NE(text.find("Chunk: chunk 65536, checked at 0x10000000 and 0x10200000\n"),
              std::string::npos)
        << text;
}

// --json carries the chunk read with (after any halving) and why.
TEST_F(CartdumpTest, JsonSaysTheChunkAndWhy) {
    // The window of 65536 lets the automatic choice keep its longest chunk; the fixture's usual
    // 4096 would give another length and a longer reason.
    reader(rom(), 65536);
    EXPECT_EQ(run({"dump", "--json", "-o", "out.z64"}), cartdump::kExitDone);
    EXPECT_NE(device().console_text().find("\"chunk\":{\"length\":65536,\"reason\":\"chunk 65536, "
                                           "checked at 0x10000000 and 0x10200000\"}"),
              std::string::npos)
        << device().console_text();
}

TEST_F(CartdumpTest, VerifyOverFlakyReadsEndsWithTheRightBytes) {
    reader(rom(), kWideWindow, 7);
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096", "--size", "4194304", "--verify"}),
              cartdump::kExitDone)
        << device().console_text();
    EXPECT_TRUE(host_.files.at("out.z64") == rom());
    // 4 MiB in chunks of 4096 bytes makes 1024. The number of chunks read again is left open here
    // and only required not to be 0 below.
    EXPECT_NE(device().console_text().find("verify: 1024 chunks read twice, "), std::string::npos)
        << device().console_text();
    // The comma and space before the 0 matter: without them a count such as 10 would match as
    // well.
    EXPECT_EQ(device().console_text().find("verify: 1024 chunks read twice, 0 read again"),
              std::string::npos)
        << "some chunks needed a third read";
}

TEST_F(CartdumpTest, ChunksThatNeverAgreeExit3) {
    reader(rom(), kWideWindow, 1);  // every read flips another bit
    // 1052672 bytes are 257 chunks of 4096, which is the count expected below, so not one chunk
    // may pass. The size is also 0x101000, the end of the 1 MiB that the header's CRCs cover from
    // 0x1000 on.
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096", "--size", "1052672", "--verify"}),
              cartdump::kExitCheckFailed);
    EXPECT_NE(device().console_text().find("257 never agreed in five reads"), std::string::npos)
        << device().console_text();
}

TEST_F(CartdumpTest, DatMatchNamesTheFileAndNotInTheDatExits3) {
    reader(rom());
    const std::optional<std::string> dat =
        makerom::dat_for(rom(), "Unit Test (World)", "Unit Test (World).z64", "verified");
    ASSERT_TRUE(dat.has_value());
    host_.files["n64.dat"] = Bytes(dat->begin(), dat->end());
    // No -o, so the file takes the name the DAT gives for the matching ROM instead of the header's
    // title.
    EXPECT_EQ(run({"dump", "--dat", "n64.dat", "--chunk", "4096"}), cartdump::kExitDone)
        << device().console_text();
    EXPECT_EQ(host_.files.count("Unit Test (World).z64"), 1u);
    EXPECT_NE(device().console_text().find(
                  "DAT: \"Unit Test (World)\" (verified), size and CRC32 confirmed by SHA-1"),
              std::string::npos)
        << device().console_text();

    // Made from an image with another CIC, so its hashes cannot match the ROM in the slot.
    const std::optional<std::string> other =
        makerom::dat_for(made_up_rom(rom::Cic::cic6105), "Other", "Other.z64", "");
    host_.files["other.dat"] = Bytes(other->begin(), other->end());
    EXPECT_EQ(run({"dump", "--dat", "other.dat", "--chunk", "4096", "-o", "x.z64"}),
              cartdump::kExitCheckFailed);
    EXPECT_NE(device().console_text().find("DAT: not in the DAT"), std::string::npos);
    // A ROM the DAT does not list is still kept; only the exit status reports it.
    EXPECT_EQ(host_.files.count("x.z64"), 1u);

    // A .v64 file is found by the bus-order hashes the DAT lists.
    EXPECT_EQ(run({"dump", "--dat", "n64.dat", "--chunk", "4096", "--byte-order", "v64"}),
              cartdump::kExitDone)
        << device().console_text();
    // The DAT lists the name with .z64; the extension is replaced to fit the byte order written.
    EXPECT_EQ(host_.files.count("Unit Test (World).v64"), 1u);
}

TEST_F(CartdumpTest, TextFromTheReaderAndTheDatIsShownEscapedAndNamesNoFileBadly) {
    Bytes image = rom();
    const std::string title = "CON      ";  // over "UNIT TEST", outside the CRC's range
    // The title starts at 0x20 in the header. The nine characters cover "UNIT TEST" exactly, so
    // nothing of the old title is left behind.
    std::copy(title.begin(), title.end(), image.begin() + 0x20);
    emulator::Options options;
    // ESC [ J would clear part of a terminal's screen and \a would ring its bell. Twelve visible
    // characters and these four fill the 16 bytes.
    set_application_identity(options, "N64_PCB20_FW\x1B[J\a");  // the status file's 16 bytes
    options.device.cartridge.image = image;
    options.device.cartridge.window = kWideWindow;
    plug_in_reader(std::move(options));

    EXPECT_EQ(run({"info"}), cartdump::kExitDone) << device().console_text();
    std::string text = device().console_text();
    EXPECT_NE(text.find("Init N64_PCB20_FW\\x1B[J\\x07 OK"), std::string::npos) << text;
    EXPECT_NE(text.find("Device:        N64_PCB20_FW\\x1B[J\\x07 on drive E:"), std::string::npos)
        << text;
    EXPECT_EQ(text.find_first_of("\x1B\a"), std::string::npos) << "no control byte reaches it";
    EXPECT_EQ(run({"info", "--json"}), cartdump::kExitDone);
    // The console still holds the first run's text, so the JSON starts at that length.
    const std::string json = device().console_text().substr(text.size());
    EXPECT_NE(json.find("\"identity\":\"N64_PCB20_FW\\u001b[J\\u0007\""), std::string::npos)
        << json;

    // The title CON names a file Windows can open.
    EXPECT_EQ(run({"dump", "--chunk", "4096"}), cartdump::kExitDone) << device().console_text();
    // The title's trailing spaces are dropped first, which leaves the reserved name CON; the
    // underscore then makes it an ordinary one.
    EXPECT_EQ(host_.files.count("CON_.z64"), 1u);

    // A DAT's names: the right-to-left override is shown escaped and kept out of the file name,
    // on the terminal and in JSON; a reserved device name is changed.
    for (const auto& [game, file] :
         std::vector<std::pair<std::string, std::string>>{{"Evil\xE2\x80\xAE"
                                                           "46z.exe",
                                                           "Evil46z.exe.z64"},
                                                          {"nul", "nul_.z64"}}) {
        // The first name is written as two literals because a hex escape takes every hex digit
        // that follows: \xAE and 46 in one literal would be read as a single escape.
        const std::optional<std::string> dat = makerom::dat_for(image, game, "x.z64", "");
        ASSERT_TRUE(dat.has_value());
        host_.files["evil.dat"] = Bytes(dat->begin(), dat->end());
        // Taken before both runs of this pass, so the checks below cover the text output and the
        // JSON together.
        const std::size_t before = device().console_text().size();
        EXPECT_EQ(run({"dump", "--dat", "evil.dat", "--chunk", "4096"}), cartdump::kExitDone)
            << device().console_text().substr(before);
        EXPECT_EQ(host_.files.count(file), 1u) << file;
        // --force because j.z64 is still there from the first pass. The run above needs none, as
        // each game name gives its own file.
        EXPECT_EQ(run({"dump", "--json", "--dat", "evil.dat", "--chunk", "4096", "-o", "j.z64",
                       "--force"}),
                  cartdump::kExitDone);
        text = device().console_text().substr(before);
        EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos) << text;
        EXPECT_EQ(text.find_first_of("\x1B\a"), std::string::npos) << text;
    }
    EXPECT_NE(device().console_text().find("DAT: \"Evil\\u202E46z.exe\""), std::string::npos)
        << device().console_text();
    EXPECT_NE(device().console_text().find("\"game\":\"Evil\\u202e46z.exe\""), std::string::npos)
        << device().console_text();
}

// The emulated reader, but one read of its files (the `stall_at`-th) takes `stall_ms` on the
// virtual clock first: a reader that stops answering for a while.
class StallingReader final : public PassThroughPlatform {
public:
    // The inner platform is held by reference and must outlive this object.
    StallingReader(emulator::EmulatedPlatform& inner, int stall_at, std::uint32_t stall_ms)
        : PassThroughPlatform(inner), stall_at_(stall_at), stall_ms_(stall_ms) {}
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override {
        // Counted from 1 and compared for equality, so exactly one read stalls, however many
        // follow or however many runs share this object.
        if (++reads_ == stall_at_) {
            // The sleep comes before the read is passed on, so the time passes inside the
            // operation that the program is timing.
            inner().sleep_ms(stall_ms_);
        }
        return inner().read(file, buffer, length, count);
    }

private:
    int stall_at_;
    std::uint32_t stall_ms_;
    int reads_ = 0;
};

TEST_F(CartdumpTest, AReaderThatStopsAnsweringForAWhileIsSaidAndSoIsHowItEnded) {
    emulator::EmulatedPlatform& device = reader(rom());
    // 12000 ms lies past the 10 s after which the program warns, and it also gives the 12 s in the
    // closing message.
    StallingReader stalling(device, 200, 12000);
    // Declared after `stalling`, so it is destroyed first and the wrapper is never gone while
    // still in use.
    const ScopedPlatform stalled(stalling);
    EXPECT_EQ(run({"dump", "-o", "out.z64", "--chunk", "4096", "--size", "4194304"}),
              cartdump::kExitDone)
        << device.console_text();
    const std::string text = device.console_text();
    const std::size_t warned = text.find("cartdump: the reader has not answered for 10 s at 0x10");
    ASSERT_NE(warned, std::string::npos) << text;
    // The search starts at the warning and spans the line break, so the outcome has to be the very
    // next line, with nothing printed between.
    EXPECT_NE(text.find("; waiting\ncartdump: the reader answered after 12 s\n", warned),
              std::string::npos)
        << text;
    EXPECT_EQ(host_.files.at("out.z64"), rom()) << "the dump goes on";

    // Reads that answer in time say nothing.
    EXPECT_EQ(run({"dump", "-o", "again.z64", "--chunk", "4096", "--size", "4194304"}),
              cartdump::kExitDone);
    // Only the text added by the second run is searched; the first run's warning is still in the
    // console.
    EXPECT_EQ(device.console_text().substr(text.size()).find("has not answered"),
              std::string::npos);
}

TEST_F(CartdumpTest, AMalformedDatIsAUsageErrorBeforeAnythingIsSent) {
    reader(rom());
    // Neither element is closed, so the text is not well-formed XML.
    const std::string broken = "<datafile><game name=\"x\">";
    host_.files["bad.dat"] = Bytes(broken.begin(), broken.end());
    EXPECT_EQ(run({"dump", "--dat", "bad.dat"}), cartdump::kExitUsage);
    // The DAT has to be read and parsed before the reader is touched, so that a bad file costs no
    // device access.
    EXPECT_TRUE(device().commands().empty()) << "not even the setup command";
    const std::string text = device().console_text();
    EXPECT_TRUE(text.starts_with("cartdump: --dat: bad.dat: ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(CartdumpTest, ReadWritesARangeOfTheBus) {
    reader(rom());
    EXPECT_EQ(run({"read", "0x10000040", "1000", "-o", "boot.bin"}), cartdump::kExitDone)
        << device().console_text();
    // The address 0x10000040 less the ROM's base 0x10000000 is offset 0x40, and 1000 is a decimal
    // length. The file must hold just the range asked for, not whole chunks.
    EXPECT_TRUE(host_.files.at("boot.bin") ==
                Bytes(rom().begin() + 0x40, rom().begin() + 0x40 + 1000));
    // Past the ROM the bus floats: the word at 0x10400000 reads 0x0000, the next 0x0002.
    EXPECT_EQ(run({"read", "0x10400000", "4", "-o", "float.bin"}), cartdump::kExitDone);
    // Each floating 16-bit word shows the low half of its own address, high byte first: 0x10400002
    // gives 00 02.
    EXPECT_EQ(host_.files.at("float.bin"), (Bytes{0x00, 0x00, 0x00, 0x02}));
}

TEST_F(CartdumpTest, InfoPrintsTheHeaderAsTextAndAsJson) {
    reader(rom());
    EXPECT_EQ(run({"info", "--json"}), cartdump::kExitDone);
    const std::string json = device().console_text();
    EXPECT_TRUE(
        json.starts_with("{\"device\":{\"identity\":\"N64_PCB20_FW312\",\"drive\":\"E\","
                         "\"model\":\"N64\",\"rom_base\":\"0x10000000\"},"
                         "\"header\":{\"title\":\"UNIT TEST\","))
        << json;
    EXPECT_NE(json.find("\"check\":\"ok\""), std::string::npos) << json;
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1) << "one JSON line, no Init line";
}

// One way of finding no usable reader, with the message it must give. `identity` counts only where
// a device answers.
struct NotAttachedCase {
    const char* identity;  // the application's
    emulator::Mode mode;
    bool powered;  // false: no device answers
    std::vector<std::string> arguments;
    const char* says;
};

TEST_F(CartdumpTest, NoReaderABootloaderAndAnUnknownOneFailSayingWhatToDo) {
    const std::vector<NotAttachedCase> cases = {
        {"N64_PCB03_FW105",
         emulator::Mode::application,
         true,
         {"info"},
         "which is no cartridge reader cartdump knows"},
        {"N64_PCB20_FW313",
         emulator::Mode::bootloader,
         true,
         {"info"},
         "the reader is in its bootloader (an update did not finish): run cartflash to "
         "finish it"},
        {"N64_PCB20_FW313",
         emulator::Mode::application,
         true,
         {"--drive", "F", "info"},
         "cartdump: no cartridge reader found on drive F: (its status file did not answer "
         "there); check --drive"},
        {"N64_PCB20_FW313",
         emulator::Mode::application,
         true,
         {"--drive", "/media/nothing", "info"},
         "cartdump: --drive /media/nothing: no such drive"},
        {"N64_PCB20_FW313",
         emulator::Mode::application,
         false,
         {"info"},
         "cartdump: no cartridge reader found: looked at the removable drives D: to Z:; plug "
         "the reader in, or point at it with --drive"},
    };
    for (const NotAttachedCase& c : cases) {
        emulator::Options options;
        options.device.cartridge.image = rom();
        options.mode = c.mode;
        set_application_identity(options, c.identity);
        emulator::EmulatedPlatform& plugged = plug_in_reader(std::move(options));
        if (!c.powered) {
            // The reader is plugged in first and then switched off, so the search runs over the
            // drives and gets no answer.
            plugged.power_off();
        }
        // These are failures and not usage errors, even where --drive names a place that does not
        // exist: the command line itself is well formed.
        EXPECT_EQ(run(c.arguments), cartdump::kExitFailed) << c.says;
        const std::string text = device().console_text();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        // One line in all, so no Init line may come before the message.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

TEST_F(CartdumpTest, WithoutTheDeviceLockNothingIsSent) {
    for (const LockOutcome refused : {LockOutcome::busy, LockOutcome::failed}) {
        emulator::EmulatedPlatform& device = reader(rom());
        // Both refusals stop the run before the first command and before a file is created, and
        // differ only in the message, so that a user can tell another running program from a lock
        // that cannot be had.
        device.faults.lock_refused = refused;
        EXPECT_EQ(run({"dump", "-o", "out.z64"}), cartdump::kExitFailed);
        EXPECT_TRUE(device.commands().empty());
        EXPECT_TRUE(host_.files.empty());
        const std::string text = device.console_text();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(refused == LockOutcome::busy
                                ? "cartdump: another cartflash or cartdump is using the reader"
                                : "cartdump: the host-wide device lock could not be taken, so"),
                  std::string::npos)
            << text;
    }
}

// A command line with a piece of the message expected, long enough to show which argument was
// refused.
struct UsageCase {
    std::vector<std::string> arguments;
    const char* says;
};

TEST_F(CartdumpTest, WrongCommandLinesGiveOneLineAndExit2) {
    // The values sit around the limits. For --chunk, 60 is a multiple of 4 but under 64, 513 is in
    // range but no multiple, and 100000 is a multiple past 65536. Reading 2 bytes at 0xFFFFFFFF
    // would run over the end of the 32-bit address space. An empty --output or --dat is named as
    // such instead of being taken as not given.
    const std::vector<UsageCase> cases = {
        {{}, "usage: cartdump [--drive LETTER] COMMAND [OPTIONS]; COMMAND is backup,"},
        {{"copy"},
         "unknown command 'copy': give info, dump, read, write, trace, option, backup-save, "
         "restore-save or backup"},
        {{"dump", "--chunk", "0"}, "--chunk: give a multiple of 4 from 64 to 65536 bytes"},
        {{"dump", "--chunk", "60"}, "--chunk: give a multiple of 4"},
        {{"dump", "--chunk", "100000"}, "--chunk: give a multiple of 4"},
        {{"dump", "--chunk", "513"}, "--chunk: give a multiple of 4"},
        {{"dump", "--size", "twelve"}, "'twelve' is not a number"},
        {{"dump", "--byte-order", "little"}, "little"},
        {{"read", "0x10000000"}, "LENGTH"},
        {{"read", "0x10000000", "16"}, "--output"},
        {{"read", "0xFFFFFFFF", "2", "-o", "x"}, "LENGTH: give 1 byte or more"},
        {{"read", "0x1G", "2", "-o", "x"}, "'0x1G' is not a number"},
        {{"write", "0x8000"}, "FILE"},
        {{"write", "0x8000", "absent.bin"}, "FILE: "},
        {{"trace"}, "trace: give ADDRESS or --reset"},
        {{"trace", "0x8000", "--reset"}, "trace: give ADDRESS or --reset"},
        {{"option"}, "VALUE"},
        {{"option", "256"}, "VALUE: give 0 to 255"},
        {{"dump", "--dat", ""}, "--dat: an empty value names nothing"},
        {{"dump", "-o", ""}, "--output: an empty value names nothing"},
        {{"--drive", "", "info"}, "--drive: an empty value names nothing"},
        {{"read", "0x10000000", "16", "-o", ""}, "--output: an empty value names nothing"},
        {{"write", "0x8000", ""}, "FILE: an empty value names nothing"},
        {{"dump", "--size", ""}, "is not a number"},
        {{"dump", "--map", "midrom"}, "midrom"},
        {{"trace", "0x100000000"}, "ADDRESS must be at most 0xFFFFFFFF"},
    };
    // One reader serves all the cases, so the check after the loop covers every command line at
    // once.
    reader(rom());
    for (const UsageCase& c : cases) {
        // The console grows from case to case; from here on it holds this case's output alone,
        // which the count of lines needs.
        const std::size_t before = device().console_text().size();
        EXPECT_EQ(run(c.arguments), cartdump::kExitUsage) << c.says;
        const std::string text = device().console_text().substr(before);
        EXPECT_NE(text.find(c.says), std::string::npos) << c.says << ": " << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    // Holds for the missing FILE too: it is opened before anything is sent to the reader.
    EXPECT_TRUE(device().commands().empty());
}

TEST_F(CartdumpTest, HelpOfEachCommandAndVersion) {
    reader(rom());
    EXPECT_EQ(run({"dump", "--help"}), cartdump::kExitDone);
    const std::string help = device().console_text();
    EXPECT_NE(help.find("--byte-order"), std::string::npos) << help;
    EXPECT_NE(help.find("auto (the default)"), std::string::npos) << help;
    EXPECT_EQ(run({"--version"}), cartdump::kExitDone);
    // Only the first part of the version is compared, so a change after the dot does not break the
    // test.
    EXPECT_NE(device().console_text().find("cartdump 1."), std::string::npos);
    // Help and version must not touch the reader, although one is plugged in and could be found.
    EXPECT_TRUE(device().commands().empty());
}

}  // namespace
}  // namespace cartflash
