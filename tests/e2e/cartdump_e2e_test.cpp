// The real cartdump end to end, against the emulated device mounted as a cartemu volume with a
// made-up ROM in its slot: the file it writes, its exit status, its lines, and what reached
// the device (from the volume's log).
//
// Built twice: for the native cartdump, and (CARTFLASH_E2E_UNDER_WINE) for cartdump.exe run by
// Wine on the removable drive of scripts/windows-tests.sh's prefix, which sets
//   CARTFLASH_E2E_CARTDUMP_EXE  the cartdump.exe to run
//   CARTFLASH_E2E_WINE_MOUNT    the folder that the prefix's removable drive stands for
//   CARTFLASH_E2E_WINE          the wine program (default: wine)
//
// Most cases read 4096 bytes a command from a reader that shows that much (--window), which
// keeps each case within a second or two; one case runs with the defaults throughout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "family_rom_images.h"
#include "known_page.h"
#include "make_rom.h"
#include "mounted_device.h"
#include "process.h"
#include "rom/rom.h"

namespace cartflash::e2e {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The limit for one run of the program. The interrupt test shares a single such limit between
// waiting for the dump to begin and waiting for it to end.
constexpr std::chrono::milliseconds kRunDeadline{60000};
constexpr std::uint32_t kRomSize = 4u << 20;  // the smallest N64 ROM
// A string because it is passed as a command-line argument. At this length the 4 MiB ROM takes
// 4194304 / 4096 = 1024 chunks instead of 8192 at 512 bytes.
constexpr const char* kWide = "4096";         // --window and --chunk of the quick cases
// The exit statuses the tests expect. kFailed means the job was not done and kUsage that the
// request was refused; kCheckFailed comes after a finished dump whose contents failed a check, and
// the file is kept.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kCheckFailed = 3;

Bytes made_up_rom(std::uint64_t seed) {
    makerom::RomOptions options;
    options.size = kRomSize;
    options.title = "E2E TEST";
    options.seed = seed;
    std::string error;
    std::optional<Bytes> rom = makerom::make_rom(options, error);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    // After a failure the test goes on with an empty ROM and is reported as failed anyway.
    EXPECT_TRUE(rom.has_value()) << error;
    return rom.value_or(Bytes{});
}

void write_file(const fs::path& path, const Bytes& bytes) {
    // Binary mode keeps the bytes as they are, and an existing file is truncated. The stream
    // closes on return, so cartemu or cartdump, started afterwards, finds the whole file.
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& path, const std::string& text) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file at once.
    std::ofstream(path, std::ios::binary) << text;
}

std::optional<Bytes> read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // A missing file gives no value rather than an empty one, so a comparison of the result
        // with the expected bytes fails for it, even if those bytes were empty.
        return std::nullopt;
    }
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The temporary files of a dump in the test's folder (".NAME.XXXXXX.part").
std::vector<std::string> part_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Both ends of the name are checked: a planted "q.part" has no leading dot and so does not
        // count as a temporary file of this program. The output cases rely on that difference.
        if (name.starts_with(".") && name.ends_with(".part")) {
            names.push_back(name);
        }
    }
    return names;
}

std::string file_text(const fs::path& path) {
    const std::optional<Bytes> bytes = read_bytes(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("(none)");
}

// Runs the real program against a mounted device. SetUp picks the program and makes the device; a
// test then mounts a reader with mount or mount_as, calls cartdump as often as it likes, and
// unmounts. The cartridge image, the state file and the outputs share one folder, so a listing of
// that folder shows whatever a run left behind.
class CartdumpEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = tool_under_test(CARTFLASH_E2E_UNDER_WINE, CARTFLASH_E2E_CARTDUMP,
                                "CARTFLASH_E2E_CARTDUMP_EXE");
        if (const std::string reason = skip_reason(tool_.skip, tool_.private_namespace);
            !reason.empty()) {
            // A skip in SetUp keeps the test body from running, so the body can use device_
            // without asking whether it holds a value.
            GTEST_SKIP() << reason;
        }
        device_.emplace(tool_.mount_point);
        // The folder is the one the device keeps its state file in. It is known before the mount,
        // so tests can write their input files there first.
        folder_ = device_->state_path().parent_path();
    }

    // Mounts a reader with `rom` in its slot and the cartemu `options`.
    void mount(const Bytes& rom, std::vector<std::string> options = {}) {
        write_file(folder_ / "cartridge.z64", rom);
        // Inserted in front, so a test's own options follow the cartridge on cartemu's command
        // line. The image is written before this because cartemu gets only its path.
        options.insert(options.begin(), {"--cartridge", (folder_ / "cartridge.z64").string()});
        // A failed ASSERT returns from this helper only; the test body goes on and its later
        // expectations fail as well.
        ASSERT_TRUE(device_->mount(options)) << device_->error();
    }

    // Mounts a reader of model `identity`: the identity of an earlier mount, kept in the state
    // file, would win over --identity, so that file goes first.
    void mount_as(const char* identity, const Bytes& rom, std::vector<std::string> options = {}) {
        std::error_code ignored;
        fs::remove(device_->state_path(), ignored);
        // mount puts the cartridge in front of this in turn. For an SFC with {"--sfc-map",
        // "hirom"} the order becomes --cartridge FILE --identity SFC_PCB02_FW105 --sfc-map hirom.
        options.insert(options.begin(), {"--identity", identity});
        mount(rom, std::move(options));
    }

    // A path of the test's folder as the program under test names it.
    std::string path_for(const std::string& name) const {
        const std::string path = (folder_ / name).string();
        if (!tool_.wine) {
            return path;
        }
        // For example /tmp/t/out.z64 becomes Z:\tmp\t\out.z64. This works only for an absolute
        // path, since the drive is simply put in front of it.
        std::string windows = "Z:" + path;  // Wine's Z: is the Unix root
        std::replace(windows.begin(), windows.end(), '/', '\\');
        return windows;
    }

    // `environment`: entries ("NAME=value") added to the test's own.
    ProcessResult cartdump(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment = {}) {
        // tool_.argv holds what starts the program, which under Wine includes the wine command, so
        // the arguments are appended to a copy.
        std::vector<std::string> argv = tool_.argv;
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ProcessResult result = run_process(argv, "", kRunDeadline, environment);
        std::cout << "[ e2e      ] cartdump";
        for (const std::string& argument : arguments) {
            std::cout << ' ' << argument;
        }
        std::cout << ": " << result.elapsed.count() << " ms\n";
        EXPECT_TRUE(result.started);
        // A run that hit the deadline is reported here with what it had printed so far, so the
        // calling test needs no check of its own for a hang.
        EXPECT_FALSE(result.timed_out) << result.out;
        return result;
    }

    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is listed in no fixed order. Sorting lets two listings be compared with ==,
        // which is how the tests show that a run added or removed nothing.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Tests look at the volume's log and at the emulated RAM file only after this call, when
    // cartemu has ended and can no longer add to them.
    void unmount() { EXPECT_TRUE(device_->unmount()) << "cartemu did not end cleanly"; }

    Tool tool_;
    // Optional because SetUp may skip before there is a mount point to build it with.
    std::optional<MountedDevice> device_;
    fs::path folder_;
};

// Every read command is followed by one read of the dump file, of the length asked for (or
// the 2048 bytes of the staging read below 1024), and every send is one write. `searched`: the
// lengths --chunk auto tried are read too.
void expect_one_read_per_command(const std::vector<LogRecord>& log, std::size_t chunk,
                                 bool searched = false) {
    std::size_t commands = 0;
    std::size_t dump_reads = 0;
    for (const LogRecord& record : log) {
        if (record.kind == "cmd" && record.get("op") == "read") {
            ++commands;
        } else if (record.kind == "read" && record.get("file") == "DUMP.ROM") {
            ++dump_reads;
            const std::string length = record.get("length");
            // The lengths that the search tried and gave up also appear in the log. 2048 needs no
            // entry here: at a chunk of 512 the staging read is max(512, 2048) = 2048 bytes long,
            // so a tried 2048 looks the same.
            const bool tried =
                searched && (length == "65536" || length == "16384" || length == "4096");
            if (!tried) {
                EXPECT_EQ(length, std::to_string(std::max<std::size_t>(chunk, 2048)))
                    << record.text;
            }
        } else if (record.kind == "send") {
            // A packet buffer split over several writes would show a higher count here.
            EXPECT_EQ(record.get("writes"), "1") << record.text;
        }
    }
    EXPECT_EQ(dump_reads, commands);
    // Strictly more than the ROM alone needs. At 512 bytes that is 8192 commands, and finding the
    // size and the chunk length takes further reads.
    EXPECT_GT(commands, kRomSize / chunk);
}

TEST_F(CartdumpEndToEnd, DumpWithTheDefaultsIsTheImageByteForByteAtTheSizeFound) {
    const Bytes rom = made_up_rom(1);
    mount(rom);
    // No chunk, size or window is given, so this run covers the search for both values. The other
    // cases set at least the window to stay quick.
    const ProcessResult run = cartdump({"dump", "-o", path_for("out.z64")});
    EXPECT_EQ(run.exit_code, kDone) << run.out << run.err;
    EXPECT_NE(run.out.find("Size: 4 MiB (4194304 bytes, probed)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("header check: CRC1/CRC2 OK (CIC 6102)"), std::string::npos);
    // The digest is taken from the image in memory, not from the file written, so the printed
    // value is checked against a source the program had no part in.
    const std::optional<rom::Digests> sums = rom::digest_of(rom);
    ASSERT_TRUE(sums.has_value());
    EXPECT_NE(run.out.find("SHA-256: " + rom::to_hex(sums->sha256)), std::string::npos);
    EXPECT_EQ(run.out.find('\r'), std::string::npos) << "no progress line on a pipe";
    const std::optional<Bytes> file = read_bytes(folder_ / "out.z64");
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(*file == rom) << "the file is the ROM";
    // The reader shows the 512 bytes it promises: no longer chunk passed the search.
    EXPECT_NE(run.out.find("Chunk: chunk 512, the least every reader shows; showed less: 65536 "
                           "at 0x10000000, 16384 at 0x10000000, 4096 at 0x10000000, 2048 at "
                           "0x10000000"),
              std::string::npos)
        << run.out;
    unmount();
    // The log is read after the unmount. `true` lets the longer reads of the chunk search pass;
    // the rest have to be the 2048-byte staging reads of 512-byte chunks.
    expect_one_read_per_command(device_->log(), 512, true);
}

// --chunk auto on a reader that shows 64 KiB at the ROM's start and middle but only 4096 bytes
// from three quarters on: 65536 is chosen, halved where the reads stop agreeing, and the file
// is still the ROM.
TEST_F(CartdumpEndToEnd, TheDefaultChunkHalvesWhereTheReaderShowsLess) {
    const Bytes rom = made_up_rom(1);
    // 0x300000 is three quarters of 4 MiB. The search checks the start and the middle, 0x10000000
    // and 0x10200000, both below that point, so it cannot notice the narrower part. Only the reads
    // during the dump meet it, and the chunk is halved four times: 32768, 16384, 8192, 4096.
    mount(rom, {"--window", "65536", "--narrow-window", "0x300000:4096"});
    const ProcessResult run = cartdump({"dump", "--json", "-o", path_for("out.z64")});
    EXPECT_EQ(run.exit_code, kDone) << run.out << run.err;
    EXPECT_NE(run.out.find("\"chunk\":{\"length\":4096,\"reason\":\"chunk 65536, checked at "
                           "0x10000000 and 0x10200000; halved to 32768 at "),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(read_bytes(folder_ / "out.z64") == rom) << "the file is the ROM";
    unmount();
}

TEST_F(CartdumpEndToEnd, AChangedByteInTheChecksummedRangeExits3) {
    Bytes rom = made_up_rom(2);
    // One flipped bit at 512 KiB. The N64 header checksum covers the 1 MiB from 0x1000 on, so this
    // byte lies inside it and CRC1/CRC2 have to differ.
    rom[0x80000] ^= 0x40;
    mount(rom, {"--window", kWide});
    const ProcessResult run =
        cartdump({"dump", "--chunk", kWide, "--size", "4194304", "-o", path_for("bad.z64")});
    EXPECT_EQ(run.exit_code, kCheckFailed) << run.out;
    EXPECT_NE(run.out.find("header check: CRC1/CRC2 differ"), std::string::npos) << run.out;
    // Exit 3 does not remove the file: it holds what the cartridge holds, flipped bit included.
    EXPECT_TRUE(read_bytes(folder_ / "bad.z64") == rom) << "kept, as the cartridge holds it";
    unmount();
}

// One run and what it has to say. Offset 0 can stand for "no change" because no case needs to
// alter the first byte of the ROM. The text may turn up on either output stream.
struct CheckCase {
    const char* what;
    std::uint32_t flipped;  // the ROM offset of a byte changed; 0: none
    std::vector<std::string> arguments;
    int status;
    const char* says;
};

TEST_F(CartdumpEndToEnd, ChecksThatPassedWhatTheyShouldNotNowSaySo) {
    // The expected texts follow from the sizes. A 4 MiB ROM ends at 0x10000000 + 0x400000 =
    // 0x10400000, so asking for 8388608 bytes runs 4 MiB into the floating bus. 0x8000000 is 128
    // MiB, twice the limit of 0x4000000. The flipped boot code byte is not covered by CRC1/CRC2,
    // so those still match and the boot code alone gives the damage away.
    const std::vector<CheckCase> cases = {
        {"one bad byte in the boot code",
         rom::kN64BootCodeStart + 0x200,
         {"dump", "--size", "4194304"},
         kCheckFailed,
         "yet CRC1/CRC2 are those of CIC 6101 or 6102: the boot code is damaged or was misread"},
        {"--size past the ROM",
         0,
         {"dump", "--size", "8388608"},
         kCheckFailed,
         "the bus floats from 0x10400000 on"},
        {"--size past the largest ROM",
         0,
         {"dump", "--size", "0x8000000"},
         kUsage,
         "--size must be at most 0x4000000"},
        {"an empty --dat", 0, {"dump", "--dat", ""}, kUsage, "--dat: an empty value names nothing"},
        {"an empty --drive",
         0,
         {"--drive", "", "info"},
         kUsage,
         "--drive: an empty value names nothing"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new image for each case, so a byte flipped in one does not carry over to the next.
        Bytes rom = made_up_rom(9);
        if (c.flipped != 0) {
            rom[c.flipped] ^= 0x01;
        }
        mount(rom, {"--window", kWide});
        std::vector<std::string> arguments = c.arguments;
        // Only a dump takes these options. The case that starts with --drive runs as it stands.
        // --force is needed because the dumps write to the same name.
        if (arguments.front() == "dump") {
            arguments.insert(arguments.end(),
                             {"--chunk", kWide, "--force", "-o", path_for("check.z64")});
        }
        const ProcessResult run = cartdump(arguments);
        EXPECT_EQ(run.exit_code, c.status) << run.out << run.err;
        // Usage errors and check results may go to different streams, so the text is looked for in
        // both together.
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
        unmount();
    }
}

TEST_F(CartdumpEndToEnd, TheDatNamesTheFileAndARomNotInItExits3) {
    const Bytes rom = made_up_rom(3);
    // The last argument is the status that the program shows in brackets after the game's name.
    // The second DAT describes a ROM from another seed, so the dumped one is not in it.
    const std::optional<std::string> dat =
        makerom::dat_for(rom, "E2E Test (World)", "E2E Test (World).z64", "verified");
    const std::optional<std::string> other =
        makerom::dat_for(made_up_rom(4), "Other Game (Japan)", "Other Game (Japan).z64", "");
    ASSERT_TRUE(dat && other);
    write_text(folder_ / "match.dat", *dat);
    write_text(folder_ / "other.dat", *other);
    mount(rom, {"--window", kWide});

    // (Without -o the file takes the DAT's game name; the in-process tests cover that.)
    const ProcessResult matched = cartdump(
        {"dump", "--chunk", kWide, "--dat", path_for("match.dat"), "-o", path_for("match.z64")});
    EXPECT_EQ(matched.exit_code, kDone) << matched.out;
    EXPECT_NE(
        matched.out.find("DAT: \"E2E Test (World)\" (verified), size and CRC32 confirmed by SHA-1"),
        std::string::npos)
        << matched.out;

    const ProcessResult missing = cartdump(
        {"dump", "--chunk", kWide, "--dat", path_for("other.dat"), "-o", path_for("other.z64")});
    // Not being in the DAT counts as a failed check, not as a failed dump: the status is 3 and the
    // file is still written in full.
    EXPECT_EQ(missing.exit_code, kCheckFailed) << missing.out;
    EXPECT_NE(missing.out.find("DAT: not in the DAT (4194304 bytes, CRC32 "), std::string::npos)
        << missing.out;
    EXPECT_TRUE(read_bytes(folder_ / "other.z64") == rom);
    unmount();
}

TEST_F(CartdumpEndToEnd, VerifyOverFlakyReadsEndsWithTheRightBytes) {
    const Bytes rom = made_up_rom(5);
    // --verify reads the chunks twice, so a read that went wrong shows as a difference between the
    // two. The comparison with the ROM then proves that the wrong copy was not the one kept.
    mount(rom, {"--window", kWide, "--flaky-reads", "5"});
    const ProcessResult run = cartdump(
        {"dump", "--chunk", kWide, "--size", "4194304", "--verify", "-o", path_for("out.z64")});
    EXPECT_EQ(run.exit_code, kDone) << run.out;
    // 4194304 / 4096 = 1024 chunks. The text stops at the comma because what follows depends on
    // how the flaky reads fell.
    EXPECT_NE(run.out.find("verify: 1024 chunks read twice, "), std::string::npos) << run.out;
    EXPECT_TRUE(read_bytes(folder_ / "out.z64") == rom);
    unmount();
}

TEST_F(CartdumpEndToEnd, ASecondDumpWithoutForceChangesNothing) {
    const Bytes rom = made_up_rom(6);
    mount(rom, {"--window", kWide});
    const Bytes earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    write_file(folder_ / "out.z64", earlier);
    // Taken after the mount and after out.z64 was written, so the equal listing afterwards means
    // that the refused run left no temporary file either.
    const std::vector<std::string> before = folder_entries();
    const ProcessResult run = cartdump({"dump", "--chunk", kWide, "-o", path_for("out.z64")});
    EXPECT_EQ(run.exit_code, kFailed) << run.out;
    EXPECT_NE(run.out.find("out.z64 exists (--force replaces it)"), std::string::npos) << run.out;
    EXPECT_TRUE(read_bytes(folder_ / "out.z64") == earlier);
    EXPECT_EQ(folder_entries(), before);

    const ProcessResult forced =
        cartdump({"dump", "--chunk", kWide, "--force", "-o", path_for("out.z64")});
    EXPECT_EQ(forced.exit_code, kDone) << forced.out;
    EXPECT_TRUE(read_bytes(folder_ / "out.z64") == rom);
    unmount();
}

TEST_F(CartdumpEndToEnd, APowerCutMidDumpLeavesNoFile) {
    // The dump alone needs 1024 read commands at this chunk length, so losing the power around
    // command 400 falls into the middle of it, when the temporary file already holds data.
    mount(made_up_rom(7), {"--window", kWide, "--power-lost-before", "400"});
    const std::vector<std::string> before = folder_entries();
    const ProcessResult run =
        cartdump({"dump", "--chunk", kWide, "--size", "4194304", "-o", path_for("out.z64")});
    EXPECT_EQ(run.exit_code, kFailed) << run.out;
    EXPECT_NE(run.out.find("cartdump: the cartridge reader stopped answering at 0x"),
              std::string::npos)
        << run.out;
    // The message names the temporary file with its folder, in the form of the system the program
    // runs on. The name starts with a dot right after the separator; the letters between
    // ".out.z64." and ".part" vary, so the two ends are looked for separately.
    const std::string separator = tool_.wine ? "\\" : "/";
    EXPECT_NE(run.out.find(separator + ".out.z64."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(".part removed"), std::string::npos) << run.out;
    EXPECT_EQ(folder_entries(), before) << "neither out.z64 nor its temporary file";
    unmount();
}

#if !CARTFLASH_E2E_UNDER_WINE
// Ctrl+C as the terminal sends it (SIGINT), and a closed terminal or a dropped ssh (SIGHUP):
// the running program stops between two commands and cleans up. (Under Wine a Unix signal ends
// the Windows program outright.)
TEST_F(CartdumpEndToEnd, CtrlCOrAClosedTerminalMidDumpRemovesTheTemporaryFileAndSaysHowFar) {
    mount(made_up_rom(9));  // the defaults: several seconds for 4 MiB
    const std::vector<std::string> before = folder_entries();
    // Both signals are tried on one mount. The second round therefore also shows that a reader
    // interrupted in the middle of a dump can be used again.
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGHUP");
        BackgroundProcess run;
        std::vector<std::string> argv = tool_.argv;
        argv.insert(argv.end(), {"dump", "-o", path_for("out.z64")});
        ASSERT_TRUE(run.start(argv, (folder_ / "cartdump.out").string()));
        const auto until = std::chrono::steady_clock::now() + kRunDeadline;
        // The temporary file's appearance is the sign that the dump is under way. The loop also
        // ends when the program does or when time runs out, and the assertion after it tells those
        // cases apart.
        while (part_files(folder_).empty() && run.running() &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(run.running()) << "the dump ended before it could be interrupted";
        ::kill(run.pid(), signal);
        while (run.running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // An exit status of 1 shows that the program caught the signal and returned by itself. By
        // then it has been waited for, so no time is given for stopping it.
        EXPECT_EQ(run.stop(std::chrono::milliseconds(0)), kFailed) << "not ended by the signal";
        std::ifstream output(folder_ / "cartdump.out");
        // The extra parentheses around the first iterator matter: without them C++ would read this
        // line as the declaration of a function named text.
        const std::string text((std::istreambuf_iterator<char>(output)),
                               std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("cartdump: interrupted at 0x"), std::string::npos) << text;
        EXPECT_NE(text.find(".part removed"), std::string::npos) << text;
        // The captured output lies in the same folder and was not there when `before` was taken,
        // so it has to go before the listings are compared.
        fs::remove(folder_ / "cartdump.out");
        EXPECT_EQ(folder_entries(), before) << "neither out.z64 nor its temporary file";
    }
    unmount();
}
#endif

TEST_F(CartdumpEndToEnd, ReadOfARangeAndInfo) {
    const Bytes rom = made_up_rom(8);
    mount(rom, {"--window", kWide});
    // Linux: the drive named by its mount point; Wine: by its letter, found by the scan.
    std::vector<std::string> drive;
    if (!tool_.wine) {
        drive = {"--drive", device_->mount_point().string()};
    }
    // The drive option goes in front of the command. Under Wine the list is empty and the program
    // has to find the drive by itself.
    std::vector<std::string> read = drive;
    read.insert(read.end(), {"read", "0x10000100", "6000", "-o", path_for("range.bin")});
    const ProcessResult run = cartdump(read);
    EXPECT_EQ(run.exit_code, kDone) << run.out;
    // Bus address 0x10000100 is ROM offset 0x100. 6000 bytes is a multiple of neither 1024 nor
    // 4096, so the last read has to be cut to the length asked for.
    EXPECT_TRUE(read_bytes(folder_ / "range.bin") ==
                Bytes(rom.begin() + 0x100, rom.begin() + 0x100 + 6000));
    // The last bytes of the ROM and then the floating bus: each word its own address's low half.
    const ProcessResult end = cartdump({"read", "0x103FFFFC", "8", "-o", path_for("end.bin")});
    EXPECT_EQ(end.exit_code, kDone) << end.out;
    // The read starts 4 bytes before the end of the ROM at 0x10400000. The next two 16-bit words
    // lie at 0x10400000 and 0x10400002, whose low halves 0x0000 and 0x0002 give the bytes 00 00 00
    // 02.
    const Bytes tail = {rom[kRomSize - 4],
                        rom[kRomSize - 3],
                        rom[kRomSize - 2],
                        rom[kRomSize - 1],
                        0x00,
                        0x00,
                        0x00,
                        0x02};
    EXPECT_TRUE(read_bytes(folder_ / "end.bin") == tail);

    std::vector<std::string> info = drive;
    info.insert(info.end(), {"info", "--json"});
    const ProcessResult shown = cartdump(info);
    EXPECT_EQ(shown.exit_code, kDone) << shown.out;
    EXPECT_TRUE(shown.out.starts_with("{\"device\":{\"identity\":\"N64_PCB20_FW312\""))
        << shown.out;
    EXPECT_NE(shown.out.find("\"title\":\"E2E TEST\""), std::string::npos) << shown.out;
    unmount();
}

// ---- The output file: never through a link, never over what is no file, never lost ------

struct OutputCase {
    const char* what;
    // Sets up the folder; false: the case can't be set up here (it is skipped).
    std::function<bool(const fs::path& folder)> setup;
    // Also the start of the expected message in the refused cases, which name the file as given.
    std::string output;  // the -o name in the folder
    bool force;
    bool unix_only;  // a link or a node that Wine shows its program as something else
    int exit_code;
    const char* says;  // in the output
    // Checks the folder afterwards.
    std::function<void(const fs::path& folder, const Bytes& read)> check;
};

TEST_F(CartdumpEndToEnd, TheOutputFileIsNeverWrittenThroughALinkNorOverWhatIsNoFile) {
    const Bytes rom = made_up_rom(10);
    mount(rom, {"--window", kWide});
    // The command reads 16 bytes from 0x10000000, the start of the ROM, so this is what the output
    // file has to hold when the run succeeds. It is passed to the checks as `read`.
    const Bytes first16(rom.begin(), rom.begin() + 16);
    // Writes the file that the planted links point to. It returns true so that a setup can end
    // with it; its text has to be unchanged after the run.
    const auto victim = [](const fs::path& folder) {
        write_text(folder / "victim", "data");
        return true;
    };
    const std::vector<OutputCase> cases = {
        {"a link planted at the old .part name",
         [&victim](const fs::path& folder) {
             // The target is relative, so it means the victim in the same folder. It does not
             // exist yet at this moment, which a symbolic link permits; the next line creates it.
             fs::create_symlink("victim", folder / "r.part");
             return victim(folder);
         },
         "r", false, true, kDone, "Wrote",
         [](const fs::path& folder, const Bytes& read) {
             // Following the planted link would have put the ROM bytes into the victim. The
             // temporary name has random letters in it, so this fixed name is not opened at all.
             EXPECT_EQ(file_text(folder / "victim"), "data") << "never written through";
             EXPECT_TRUE(fs::is_symlink(folder / "r.part"));
             EXPECT_TRUE(read_bytes(folder / "r") == read);
         }},
        {"a leftover .part of an earlier run",
         [](const fs::path& folder) {
             write_text(folder / "q.part", "leftover");
             return true;
         },
         "q", false, false, kDone, "Wrote",
         [](const fs::path& folder, const Bytes& read) {
             // The leftover keeps its text, since a run makes a temporary file of its own instead
             // of taking over one it finds.
             EXPECT_EQ(file_text(folder / "q.part"), "leftover") << "never reused or truncated";
             EXPECT_TRUE(read_bytes(folder / "q") == read);
         }},
        {"a link at FILE without --force",
         [&victim](const fs::path& folder) {
             fs::create_symlink("victim", folder / "link");
             return victim(folder);
         },
         "link", false, true, kFailed, "link is a symbolic link",
         [](const fs::path& folder, const Bytes&) {
             EXPECT_EQ(file_text(folder / "victim"), "data");
         }},
        {"a link at FILE with --force is replaced as a link",
         [&victim](const fs::path& folder) {
             fs::create_symlink("victim", folder / "link");
             return victim(folder);
         },
         "link", true, true, kDone, "Wrote",
         [](const fs::path& folder, const Bytes& read) {
             EXPECT_EQ(file_text(folder / "victim"), "data") << "never written through";
             // With --force the link itself gives way to a regular file; the file it pointed to is
             // left alone.
             EXPECT_FALSE(fs::is_symlink(folder / "link"));
             EXPECT_TRUE(read_bytes(folder / "link") == read);
         }},
        {"a FIFO, even with --force",
         [](const fs::path& folder) { return ::mkfifo((folder / "ff").c_str(), 0600) == 0; }, "ff",
         true, true, kUsage, "ff is a FIFO, not a file",
         [](const fs::path& folder, const Bytes&) { EXPECT_TRUE(fs::is_fifo(folder / "ff")); }},
        {"a character device, even with --force",
         [](const fs::path& folder) {
             // Making a device node takes a privilege the test may not have. mknod then fails, the
             // setup returns false and the case is skipped. Numbers 1 and 3 are the null device on
             // Linux.
             return ::mknod((folder / "mynull").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
         },
         "mynull", true, true, kUsage, "mynull is a character device, not a file",
         [](const fs::path& folder, const Bytes&) {
             EXPECT_TRUE(fs::is_character_file(folder / "mynull"));
         }},
        {"a directory, even with --force",
         [](const fs::path& folder) { return fs::create_directory(folder / "dir"); }, "dir", true,
         false, kUsage, "dir is a directory, not a file",
         [](const fs::path& folder, const Bytes&) {
             EXPECT_TRUE(fs::is_directory(folder / "dir"));
         }},
        {"the longest name there is", [](const fs::path&) { return true; }, std::string(255, 'n'),
         false, false, kDone, "Wrote",
         [](const fs::path& folder, const Bytes& read) {
             // 255 bytes is the usual limit for one name on Linux. A dot in front and
             // ".XXXXXX.part" behind it would go beyond that, so the temporary name cannot contain
             // the whole output name here.
             EXPECT_TRUE(read_bytes(folder / std::string(255, 'n')) == read);
         }},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = folder_ / "case";
        // Each case starts in an empty folder, so a link or node left by the one before cannot
        // change its result.
        fs::remove_all(folder);
        fs::create_directory(folder);
        // The Wine test comes first, so a setup that makes links or nodes is not even run there.
        if ((c.unix_only && tool_.wine) || !c.setup(folder)) {
            std::cout << "[ e2e      ] skipped here: " << c.what << "\n";
            continue;
        }
        const std::string output = path_for("case/" + c.output);
        std::vector<std::string> arguments = {"read", "0x10000000", "16", "-o", output};
        if (c.force) {
            arguments.push_back("--force");
        }
        const ProcessResult run = cartdump(arguments);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        if (c.exit_code != kDone) {
            // A refusal is a single line: one message and nothing else on standard output, such as
            // a result for a file that was not written.
            EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        }
        // The check also runs after a refusal, where it has to find the link, node or folder just
        // as the setup left it.
        c.check(folder, first16);
        EXPECT_TRUE(part_files(folder).empty()) << "no temporary file stays behind";
    }
    fs::remove_all(folder_ / "case");
    unmount();
}

TEST_F(CartdumpEndToEnd, DashWritesToStandardOutputAndTheMessagesToStandardError) {
    const Bytes rom = made_up_rom(11);
    mount(rom, {"--window", kWide});
    const std::vector<std::string> before = folder_entries();
    const ProcessResult read = cartdump({"read", "0x10000000", "4096", "-o", "-"});
    EXPECT_EQ(read.exit_code, kDone) << read.err;
    // The image has to be the only thing on standard output, byte for byte. A message mixed in, or
    // a line feed widened to two bytes on Windows, would break the comparison; the hashes are
    // looked for on standard error.
    EXPECT_TRUE(Bytes(read.out.begin(), read.out.end()) == Bytes(rom.begin(), rom.begin() + 4096));
    EXPECT_NE(read.err.find("CRC32"), std::string::npos) << read.err;
    const ProcessResult dump = cartdump({"dump", "--chunk", kWide, "-o", "-"});
    EXPECT_EQ(dump.exit_code, kDone) << dump.err;
    EXPECT_TRUE(Bytes(dump.out.begin(), dump.out.end()) == rom);
    EXPECT_NE(dump.err.find("SHA-1:"), std::string::npos) << dump.err;
    EXPECT_EQ(folder_entries(), before) << "no file, no temporary file";
    unmount();
}

TEST_F(CartdumpEndToEnd, AFinishedDumpWhoseNameIsTakenIsKeptUnderTheNextFreeName) {
    const Bytes rom = made_up_rom(12);
    const std::optional<std::string> dat = makerom::dat_for(rom, "Taken", "Taken.z64", "");
    // (A DAT named con.dat could not be opened on Windows: CON is the console there.)
    const std::optional<std::string> con = makerom::dat_for(rom, "CON", "CON.z64", "");
    ASSERT_TRUE(dat && con);
    write_text(folder_ / "taken.dat", *dat);
    write_text(folder_ / "reserved.dat", *con);
    // Both the DAT's name and the first alternative are taken, so the program has to go on
    // counting to (3). The texts differ so that an overwrite of either would be noticed.
    write_text(folder_ / "Taken.z64", "earlier");
    write_text(folder_ / "Taken (2).z64", "earlier too");
    mount(rom, {"--window", kWide});
    const fs::path before = fs::current_path();
    // The working folder belongs to the whole test process and the program inherits it. It is put
    // back right after the two runs and before any check, so the tests that follow are not
    // affected.
    fs::current_path(folder_);  // the DAT names the file in the working folder
    const ProcessResult run = cartdump({"dump", "--chunk", kWide, "--dat", "taken.dat"});
    const ProcessResult reserved = cartdump({"dump", "--chunk", kWide, "--dat", "reserved.dat"});
    fs::current_path(before);
    // A taken name does not make the run fail: without -o the dump is kept under another name and
    // the status is still 0.
    EXPECT_EQ(run.exit_code, kDone) << run.out;
    EXPECT_EQ(file_text(folder_ / "Taken.z64"), "earlier");
    EXPECT_EQ(file_text(folder_ / "Taken (2).z64"), "earlier too");
    EXPECT_TRUE(read_bytes(folder_ / "Taken (3).z64") == rom);
    EXPECT_NE(run.out.find("Taken.z64 is taken: kept as Taken (3).z64"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("SHA-1:"), std::string::npos) << "the hashes as always: " << run.out;
    EXPECT_EQ(reserved.exit_code, kDone) << reserved.out;
    // CON names a device on Windows even with an extension, so an underscore is added to the stem.
    // The expected name is the same on Linux.
    EXPECT_TRUE(read_bytes(folder_ / "CON_.z64") == rom) << "a name Windows can open";
    EXPECT_TRUE(part_files(folder_).empty());
    unmount();
}

// ---- The models beside N64 -----------------------------------------------------------------

using testing::kKnownLines;
using testing::trace_lines;

// Builds a test image for a model. `layout` matters only for "sfc"; a model that is neither "gbx"
// nor "sfc" gets a PCE image.
Bytes family_image(const char* model, std::uint32_t size,
                   rom::SfcLayout layout = rom::SfcLayout::lorom) {
    std::string error;
    std::optional<Bytes> image;
    if (std::string_view(model) == "gbx") {
        testing::GbxImageOptions options;
        options.size = size;
        options.cgb_flag = 0x80;
        image = testing::make_gbx_image(options, error);
    } else if (std::string_view(model) == "sfc") {
        testing::SfcImageOptions options;
        options.size = size;
        options.layout = layout;
        image = testing::make_sfc_image(options, error);
    } else {
        image = testing::make_pce_image(size, 5, error);
    }
    EXPECT_TRUE(image.has_value()) << error;
    return image.value_or(Bytes{});
}

// One cartridge and how to read it. For gbx and pce the layout is filled in but not used. Rows of
// the same model write to the same file name.
struct ModelDump {
    const char* identity;
    const char* model;
    std::uint32_t size;
    rom::SfcLayout layout;
    std::vector<std::string> cartemu;  // options beside --identity and --cartridge
    const char* chunk;
    const char* says;  // the header check's line
};

TEST_F(CartdumpEndToEnd, ADumpOfEachModelIsItsImageAtTheSizeFound) {
    using rom::SfcLayout;
    const std::vector<ModelDump> cases = {
        // clang-format off
        {"GBX_PCB02_FW101", "gbx", 64 * 1024, SfcLayout::lorom, {"--window", kWide}, kWide,
         "header check: logo, header checksum, global checksum and size OK"},
        {"SFC_PCB02_FW105", "sfc", 256 * 1024, SfcLayout::lorom, {}, "65536",
         "header check: LoROM, checksum and size OK"},
        {"SFC_PCB02_FW105", "sfc", 512 * 1024, SfcLayout::hirom, {"--sfc-map", "hirom"}, "65536",
         "header check: HiROM, checksum and size OK"},
        {"PCE_PCB02_FW102", "pce", 384 * 1024, SfcLayout::lorom, {}, "65536",
         "header check: a HuCard has no header, not checked"},
        // clang-format on
    };
    for (const ModelDump& c : cases) {
        SCOPED_TRACE(c.says);
        const Bytes image = family_image(c.model, c.size, c.layout);
        mount_as(c.identity, image, c.cartemu);
        // The two SFC rows both give "model.sfc", which is why the dumps use --force.
        const std::string name = std::string("model.") + c.model;
        const ProcessResult run =
            cartdump({"dump", "-o", path_for(name), "--chunk", c.chunk, "--force"});
        EXPECT_EQ(run.exit_code, kDone) << run.out << run.err;
        // The size has to be found by the program, since no --size is given. For the first row the
        // text is "(65536 bytes, probed)".
        EXPECT_NE(run.out.find("(" + std::to_string(c.size) + " bytes, probed)"), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        EXPECT_TRUE(read_bytes(folder_ / name) == image);

        // A changed byte: the file as the cartridge holds it, and exit 3 where a check sees it.
        if (std::string_view(c.model) != "pce") {
            Bytes changed = image;
            changed[c.size / 2] ^= 0x40;
            unmount();
            // The cartridge image is handed over at the mount, so the changed one needs a new
            // mount. The old state file goes with it.
            mount_as(c.identity, changed, c.cartemu);
            const ProcessResult bad =
                cartdump({"dump", "-o", path_for("bad." + name), "--chunk", c.chunk, "--force"});
            EXPECT_EQ(bad.exit_code, kCheckFailed) << bad.out;
            EXPECT_TRUE(read_bytes(folder_ / ("bad." + name)) == changed);
        }
        unmount();
    }
}

TEST_F(CartdumpEndToEnd, AWriteThenADumpOrReadShowsTheWrittenBytes) {
    Bytes data(600);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    write_file(folder_ / "data.bin", data);

    // SFC LoROM: ROM offset 0x100 is bus 0x808100. The dump shows the bytes, and its checksum
    // no longer agrees.
    const Bytes image = family_image("sfc", 256 * 1024);
    mount_as("SFC_PCB02_FW105", image);
    // 600 bytes in blocks of at most 256 make 256 + 256 + 88, hence the 3 sends. The program reads
    // the range back and compares it before it reports success.
    const ProcessResult wrote = cartdump({"write", "0x808100", path_for("data.bin")});
    EXPECT_EQ(wrote.exit_code, kDone) << wrote.out;
    EXPECT_NE(wrote.out.find("in 3 sends of at most 256 bytes; read back, the same"),
              std::string::npos)
        << wrote.out;
    const ProcessResult dumped = cartdump({"dump", "-o", path_for("w.sfc"), "--chunk", "65536"});
    EXPECT_EQ(dumped.exit_code, kCheckFailed) << dumped.out;
    Bytes expected = image;
    // The write began at ROM offset 0x100, so the expected dump is the original image with the 600
    // bytes laid over it from there; the rest has to be unchanged.
    std::copy(data.begin(), data.end(), expected.begin() + 0x100);
    EXPECT_TRUE(read_bytes(folder_ / "w.sfc") == expected);
    unmount();

    // FC2 (256-byte blocks) and NES (byte-wise): the CPU window shows them.
    for (const char* identity : {"FC2_PCB02_FW103", "NES_PCB02_FW104"}) {
        SCOPED_TRACE(identity);
        mount_as(identity, testing::known_page_prg());
        const ProcessResult fc = cartdump({"write", "0x9000", path_for("data.bin")});
        EXPECT_EQ(fc.exit_code, kDone) << fc.out;
        // The same 600 bytes fit one send of up to 4096 on FC2, while NES needs three of up to
        // 256. The wording changes with the number as well: "send" and "sends".
        EXPECT_NE(fc.out.find(std::string_view(identity).starts_with("FC2")
                                  ? "in 1 send of at most 4096 bytes"
                                  : "in 3 sends of at most 256 bytes"),
                  std::string::npos)
            << fc.out;
        // A separate run reads the range again, so the check does not depend on the comparison
        // made by the write itself. --force lets the second model replace the first one's file.
        const ProcessResult back =
            cartdump({"read", "0x9000", "600", "-o", path_for("back.bin"), "--force"});
        EXPECT_EQ(back.exit_code, kDone) << back.out;
        EXPECT_TRUE(read_bytes(folder_ / "back.bin") == data);
        unmount();
    }
}

TEST_F(CartdumpEndToEnd, Fc2TraceInformationAndOption) {
    mount_as("FC2_PCB02_FW103", testing::known_page_prg(), {"--misc", "0x2C"});
    const ProcessResult trace = cartdump({"trace", "0x8000"});
    EXPECT_EQ(trace.exit_code, kDone) << trace.out;
    EXPECT_EQ(trace_lines(trace.out), kKnownLines) << trace.out;
    // No address is given with --reset, yet the listing has to be the same as the one started at
    // 0x8000.
    const ProcessResult reset = cartdump({"trace", "--reset"});
    EXPECT_EQ(reset.exit_code, kDone) << reset.out;
    EXPECT_EQ(trace_lines(reset.out), kKnownLines) << reset.out;

    const ProcessResult info = cartdump({"info"});
    EXPECT_EQ(info.exit_code, kDone) << info.out;
    // The byte given to cartemu is shown in hexadecimal in the text and as the number 44 in the
    // JSON, 0x2C = 2 * 16 + 12. The other values have to agree between the two forms.
    for (const char* line : {"MISC byte: 2C", "IRQ: 1", "VRAM/CS: 0", "Mirror: H"}) {
        EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
    }
    const ProcessResult json = cartdump({"info", "--json"});
    EXPECT_NE(json.out.find("\"cartridge\":{\"misc\":44,\"irq\":1,\"vram_cs\":0,"
                            "\"mirroring\":\"H\"}"),
              std::string::npos)
        << json.out;

    const ProcessResult dump = cartdump({"dump", "-o", path_for("fc.bin")});
    // A dump of this model is refused. The message gives the command to use in its place, which
    // reads the 32 KiB from 0x8000 to 0xFFFF, and no file may be made.
    EXPECT_EQ(dump.exit_code, kFailed);
    EXPECT_NE(dump.out.find("cartdump read 0x8000 32768"), std::string::npos) << dump.out;
    EXPECT_FALSE(read_bytes(folder_ / "fc.bin").has_value());

    const ProcessResult option = cartdump({"option", "7"});
    EXPECT_EQ(option.exit_code, kDone) << option.out;
    EXPECT_NE(option.out.find("Option 0x07 sent"), std::string::npos) << option.out;
    unmount();
}

// ---- Saves ---------------------------------------------------------------------------------

constexpr std::uint32_t kKiB = 1024;

// The RAM code is the one in the SFC header: the size is 1 KiB shifted left by it, so 3 gives 8
// KiB and 5 gives 32 KiB. The title matters too, because the tests look for files and folders
// named after it.
Bytes sfc_with_ram(rom::SfcLayout layout, std::uint8_t ram_code) {
    testing::SfcImageOptions options;
    options.size = 256 * kKiB;
    options.layout = layout;
    options.title = "E2E SAVE";
    options.ram_size_code = ram_code;
    std::string error;
    std::optional<Bytes> image = testing::make_sfc_image(options, error);
    EXPECT_TRUE(image.has_value()) << error;
    return image.value_or(Bytes{});
}

// The packets of the given word the volume's log shows.
std::size_t commands_of(const std::vector<LogRecord>& log, const std::string& word) {
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&word](const LogRecord& record) {
            // The word is compared as text, so it has to be written just as the log writes it, for
            // example "0x030F" with upper-case digits and leading zeros.
            return record.kind == "cmd" && record.get("word") == word;
        }));
}

// `size` is the length of the RAM file given to cartemu. For the SFC rows it has to agree with the
// RAM code in the image.
struct SaveCase {
    const char* what;
    const char* identity;
    Bytes image;
    std::vector<std::string> cartemu;  // beside --identity, --cartridge and --save
    std::uint32_t size;
};

TEST_F(CartdumpEndToEnd, ABackupOfEachModelThatKeepsASaveIsTheEmulatedRam) {
    const std::vector<SaveCase> cases = {
        {"SFC LoROM", "SFC_PCB02_FW105", sfc_with_ram(rom::SfcLayout::lorom, 3), {}, 8 * kKiB},
        {"SFC HiROM, flaky reads",
         "SFC_PCB02_FW105",
         sfc_with_ram(rom::SfcLayout::hirom, 5),
         {"--sfc-map", "hirom", "--flaky-reads", "5"},
         32 * kKiB},
        {"N64", "N64_PCB20_FW312", made_up_rom(3), {}, 32 * kKiB},
        {"NES", "NES_PCB02_FW104", testing::random_bytes(32 * kKiB, 4), {}, 8 * kKiB},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The size is also used as the seed. The RAM file is written anew for each row before the
        // mount that reads it.
        const Bytes ram = testing::random_bytes(c.size, c.size);
        write_file(folder_ / "ram.bin", ram);
        std::vector<std::string> options = c.cartemu;
        options.insert(options.end(), {"--save", (folder_ / "ram.bin").string()});
        mount_as(c.identity, c.image, options);
        const ProcessResult run = cartdump({"backup-save", "-o", path_for("save.bin"), "--force"});
        EXPECT_EQ(run.exit_code, kDone) << run.out << run.err;
        // The comparison covers length and contents, so it also shows that the program worked out
        // the right save size. It gets no size on its command line.
        EXPECT_TRUE(read_bytes(folder_ / "save.bin") == ram) << "the backup is the RAM";
        const std::optional<rom::Digests> sums = rom::digest_of(ram);
        ASSERT_TRUE(sums.has_value());
        EXPECT_NE(run.out.find("SHA-1:   " + rom::to_hex(sums->sha1)), std::string::npos)
            << run.out;
        unmount();
    }
}

TEST_F(CartdumpEndToEnd, ARestoreLeavesTheRamEqualToTheFileAndKeepsTheOldOne) {
    const Bytes old_ram = testing::random_bytes(8 * kKiB, 81);
    const Bytes wanted = testing::random_bytes(8 * kKiB, 82);
    write_file(folder_ / "ram.bin", old_ram);
    write_file(folder_ / "wanted.srm", wanted);
    mount_as("SFC_PCB02_FW105", sfc_with_ram(rom::SfcLayout::lorom, 3),
             {"--save", (folder_ / "ram.bin").string()});
    const ProcessResult run = cartdump({"restore-save", path_for("wanted.srm")});
    EXPECT_EQ(run.exit_code, kDone) << run.out << run.err;
    // The RAM file is compared only after cartemu has ended, so nothing can still be writing to
    // it.
    unmount();
    EXPECT_TRUE(read_bytes(folder_ / "ram.bin") == wanted) << "the cartridge holds the file";
    std::optional<fs::path> kept;
    for (const std::string& name : folder_entries()) {
        // Part of the name differs from run to run, so the folder is searched by the fixed start
        // and end. The start is the title in the ROM header.
        if (name.starts_with("E2E SAVE.before-restore-") && name.ends_with(".srm")) {
            kept = folder_ / name;
        }
    }
    ASSERT_TRUE(kept.has_value()) << run.out;
    // The restore has to read the old save and store it before its first write; otherwise this
    // file would hold new bytes or a mixture.
    EXPECT_TRUE(read_bytes(*kept) == old_ram) << "the old save is kept";
    EXPECT_NE(run.out.find(kept->filename().string()), std::string::npos) << run.out;
}

TEST_F(CartdumpEndToEnd, ARestoreOfTheWrongSizeOrOntoAnN64SendsNoWrite) {
    write_file(folder_ / "ram.bin", testing::random_bytes(8 * kKiB, 91));
    // 4096 bytes against the 8 KiB of RAM code 3. The size is known from the cartridge's header,
    // so the file can be refused before anything is written.
    write_file(folder_ / "short.srm", testing::random_bytes(4 * kKiB, 92));
    mount_as("SFC_PCB02_FW105", sfc_with_ram(rom::SfcLayout::lorom, 3),
             {"--save", (folder_ / "ram.bin").string()});
    const ProcessResult wrong = cartdump({"restore-save", path_for("short.srm")});
    EXPECT_EQ(wrong.exit_code, 2) << wrong.out << wrong.err;
    EXPECT_NE(wrong.out.find("holds 4096 bytes; the cartridge's save is 8192 bytes"),
              std::string::npos)
        << wrong.out;
    unmount();
    EXPECT_EQ(commands_of(device_->log(), "0x030F"), 0u);

    // 32 KiB is the size that an N64 backup has, so it is not the length of this file that leads
    // to the refusal.
    write_file(folder_ / "game.sra", testing::random_bytes(32 * kKiB, 93));
    mount_as("N64_PCB20_FW312", made_up_rom(4), {"--save", (folder_ / "ram.bin").string()});
    const ProcessResult n64 = cartdump({"restore-save", path_for("game.sra")});
    EXPECT_EQ(n64.exit_code, kFailed) << n64.out << n64.err;
    unmount();
    EXPECT_EQ(commands_of(device_->log(), "0x0210"), 0u) << "not even a read";
}

TEST_F(CartdumpEndToEnd, ACutDuringARestoreLeavesTheBackupAndNamesIt) {
    const Bytes old_ram = testing::random_bytes(8 * kKiB, 101);
    write_file(folder_ / "ram.bin", old_ram);
    write_file(folder_ / "wanted.srm", testing::random_bytes(8 * kKiB, 102));
    // The backup reads 16 chunks twice, one bank select each; power goes amid the writes.
    mount_as("SFC_PCB02_FW105", sfc_with_ram(rom::SfcLayout::lorom, 3),
             {"--save", (folder_ / "ram.bin").string(), "--power-lost-after", "2000"});
    const ProcessResult run = cartdump({"restore-save", path_for("wanted.srm")});
    EXPECT_EQ(run.exit_code, kFailed) << run.out << run.err;
    unmount();
    std::optional<std::string> kept;
    for (const std::string& name : folder_entries()) {
        if (name.starts_with("E2E SAVE.before-restore-")) {
            kept = name;
        }
    }
    ASSERT_TRUE(kept.has_value()) << run.out << run.err;
    // Only the backup is compared. The RAM file may hold new bytes up to the cut and old ones
    // after it.
    EXPECT_TRUE(read_bytes(folder_ / *kept) == old_ram);
    // The message gives both how far the writes came and where the old save is, so the user can
    // restore it.
    EXPECT_NE(run.out.find("bytes written; the old save is in"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(*kept), std::string::npos) << run.out;
}

TEST_F(CartdumpEndToEnd, BackupIntoAFolderGivesTheRomTheSaveAndTheReport) {
    const Bytes image = sfc_with_ram(rom::SfcLayout::lorom, 3);
    const Bytes ram = testing::random_bytes(8 * kKiB, 111);
    write_file(folder_ / "ram.bin", ram);
    mount_as("SFC_PCB02_FW105", image, {"--save", (folder_ / "ram.bin").string()});
    // The test does not make the folder "backups"; the program has to create it and the one for
    // the game inside it.
    const ProcessResult run = cartdump({"backup", path_for("backups"), "--chunk", "65536"});
    EXPECT_EQ(run.exit_code, kDone) << run.out << run.err;
    unmount();
    const fs::path folder = folder_ / "backups" / "E2E SAVE";
    EXPECT_TRUE(read_bytes(folder / "E2E SAVE.sfc") == image);
    EXPECT_TRUE(read_bytes(folder / "E2E SAVE.srm") == ram);
    const std::optional<Bytes> report = read_bytes(folder / "E2E SAVE.txt");
    ASSERT_TRUE(report.has_value()) << run.out;
    const std::string text(report->begin(), report->end());
    const std::optional<rom::Digests> rom_sums = rom::digest_of(image);
    const std::optional<rom::Digests> ram_sums = rom::digest_of(ram);
    ASSERT_TRUE(rom_sums && ram_sums);
    // The digests come from the images in memory, so the report has to describe the right bytes
    // for both the ROM and the save, beside the reader's identity and the outcome.
    for (const std::string& line :
         {std::string("SFC_PCB02_FW105"), rom::to_hex(rom_sums->sha256),
          rom::to_hex(ram_sums->sha256), std::string("Outcome:              every check passed")}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_NE(run.out.find("E2E SAVE.srm"), std::string::npos) << run.out;
}

// Names beyond ASCII reach the disk as meant: the folder given on the command line and the
// ROM's name from the DAT. Under Wine they pass through the program's wide command line and
// the system's wide calls; Wine itself needs a UTF-8 locale to carry them to and from Unix.
TEST_F(CartdumpEndToEnd, ABackupIntoANonAsciiFolderNamesItsFilesAsMeant) {
    // The literal is split after \xA4 because a hexadecimal escape takes in as many hex digits as
    // follow: the "c" of "ckups" would become part of it. In the game's name below, the "m" after
    // \xA9 is not a hex digit and ends the escape by itself.
    const std::string backups =
        "B\xC3\xA4"
        "ckups \xE6\x97\xA5\xE6\x9C\xAC";  // an a-umlaut, two kanji
    const std::string game = "Pok\xC3\xA9mon \xE6\x97\xA5\xE6\x9C\xAC (Japan)";
    const Bytes image = sfc_with_ram(rom::SfcLayout::lorom, 3);
    const Bytes ram = testing::random_bytes(8 * kKiB, 131);
    const std::optional<std::string> dat = makerom::dat_for(image, game, game + ".sfc", "");
    ASSERT_TRUE(dat.has_value());
    write_text(folder_ / "names.dat", *dat);
    write_file(folder_ / "ram.bin", ram);
    mount_as("SFC_PCB02_FW105", image, {"--save", (folder_ / "ram.bin").string()});
    const ProcessResult run =
        cartdump({"backup", path_for(backups), "--dat", path_for("names.dat"), "--chunk", "65536"},
                 {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(run.exit_code, kDone) << run.out << run.err;
    unmount();
    // The DAT's name is used for the ROM file only. The game's folder, the save and the report
    // keep the title from the ROM header, so both kinds of name occur in one folder.
    const fs::path folder = folder_ / backups / "E2E SAVE";
    EXPECT_TRUE(read_bytes(folder / (game + ".sfc")) == image) << run.out;
    EXPECT_TRUE(read_bytes(folder / "E2E SAVE.srm") == ram) << run.out;
    EXPECT_TRUE(fs::exists(folder / "E2E SAVE.txt")) << run.out;
    EXPECT_NE(run.out.find(backups + (tool_.wine ? "\\" : "/") + "E2E SAVE"), std::string::npos)
        << "the folder shown as it is named: " << run.out;
}

// Without arguments: the usage from a console that the program shares (a terminal on Linux,
// cmd under Wine); alone on a console of its own (Wine's `start /wait`, as Explorer starts a
// double-clicked program) the backup into Documents\cartdump, then the exit prompt.
TEST_F(CartdumpEndToEnd, NoArgumentsGiveTheUsageOrOnAConsoleOfItsOwnTheBackup) {
    std::vector<std::string> shared = tool_.argv;
    if (tool_.wine) {
        // {wine, cartdump.exe} becomes {wine, cmd, /c, cartdump.exe}. The program's path is then
        // turned into its Z: form, as cmd takes a slash for the start of an option.
        shared.insert(shared.begin() + 1, {"cmd", "/c"});
        shared.back() = "Z:" + shared.back();
        std::replace(shared.back().begin(), shared.back().end(), '/', '\\');
    }
    const ProcessResult usage = run_process(shared, "", kRunDeadline);
    EXPECT_EQ(usage.exit_code, 2) << usage.out << usage.err;
    EXPECT_NE((usage.out + usage.err).find("usage: cartdump"), std::string::npos) << usage.out;
    // The rest needs a console that belongs to the program alone, which only the Wine build
    // provides. The usage part above needs no mounted device.
    if (!tool_.wine) {
        return;
    }
    const Bytes image = sfc_with_ram(rom::SfcLayout::lorom, 3);
    const Bytes ram = testing::random_bytes(8 * kKiB, 121);
    write_file(folder_ / "ram.bin", ram);
    mount_as("SFC_PCB02_FW105", image, {"--save", (folder_ / "ram.bin").string()});
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr) << "scripts/windows-tests.sh sets WINEPREFIX";
    const char* user = std::getenv("USER");
    // The backup goes to the Wine user's Documents folder, outside the test's own folder. What an
    // earlier run left there is removed first, and the result is removed again at the end.
    const fs::path documents =
        fs::path(prefix) / "drive_c" / "users" / (user != nullptr ? user : "root") / "Documents";
    std::error_code ignored;
    fs::remove_all(documents / "cartdump", ignored);
    std::vector<std::string> own = shared;
    // Only the two words of the launcher are replaced: {wine, cmd, /c, EXE} becomes {wine, start,
    // /wait, EXE}. With /wait the run lasts until the program has ended, so its files can be
    // checked right away.
    own[1] = "start";
    own[2] = "/wait";
    const ProcessResult clicked = run_process(own, "", kRunDeadline);
    unmount();
    EXPECT_EQ(clicked.exit_code, kDone) << clicked.out << clicked.err;
    const fs::path backup = documents / "cartdump" / "E2E SAVE";
    EXPECT_TRUE(read_bytes(backup / "E2E SAVE.sfc") == image);
    EXPECT_TRUE(read_bytes(backup / "E2E SAVE.srm") == ram);
    EXPECT_TRUE(fs::exists(backup / "E2E SAVE.txt"));
    fs::remove_all(documents / "cartdump", ignored);
}

}  // namespace
}  // namespace cartflash::e2e
