// The Windows platform on the real system: uncached reads of real files into any buffer, in
// whole sectors of the drive as the system reports them, the command file created anew on every
// send, the console writers' text on a pipe and their colours on a console, the prompt's single
// key on a console, and the drive scan over a removable drive.
//
// Two environment variables widen what runs (the Windows test job sets them):
//   CARTFLASH_TEST_DRIVE    "<letter>=<folder>": a removable drive and a folder of the host
//                           that shows the same files, e.g. "E=Z:\tmp\cartflash-drive"
//   CARTFLASH_TEST_CONSOLE  set when a console must exist, so that the colour and key cases
//                           run rather than skip
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cartflash/update_tool.h"
#include "common/print_out.h"
#include "device/device_link.h"
#include "device_fixture.h"
#include "platform/device_lock.h"
#include "platform/platform.h"
#include "platform/sector_window.h"
#include "platform/win32_platform.h"

namespace cartflash {
namespace {

namespace fs = std::filesystem;

// A multiple of every sector size in use: a position or buffer shifted from one is unaligned for
// any drive.
constexpr std::size_t kSector = 4096;

// ---- Files -------------------------------------------------------------------------------

// Byte i of a test file: a multiplicative hash, so that a read from the wrong sector, unit or
// position shows.
std::uint8_t pattern_byte(std::size_t i) {
    return static_cast<std::uint8_t>((static_cast<std::uint32_t>(i) * 2654435761u) >> 24);
}

std::vector<std::uint8_t> patterned(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = pattern_byte(i);
    }
    return bytes;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of the test's own under the system's temporary folder, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = fs::temp_directory_path() /
                ("cartflash-" + std::string(test->test_suite_name()) + "-" + test->name() + "-" +
                 std::to_string(GetCurrentProcessId()));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    fs::path file(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

// The native platform around every test, with the device record at its start values.
class NativeTest : public ::testing::Test {
protected:
    void SetUp() override {
        use_platform(native_platform());
        reset_process_records();
    }
    void TearDown() override { reset_process_records(); }

    Platform& system() { return native_platform(); }
};

// ---- Uncached reads ------------------------------------------------------------------------

// A caller's buffer: `shift` bytes past a sector boundary, `length` bytes, then a guard; all
// filled with a sentinel so that stray writes show.
class CallerBuffer {
public:
    static constexpr std::uint8_t kSentinel = 0xEE;
    static constexpr std::size_t kGuard = 64;

    CallerBuffer(std::size_t shift, std::size_t length)
        : storage_(kSector + shift + length + kGuard, kSentinel), length_(length) {
        const auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
        const std::size_t to_boundary = (kSector - base % kSector) % kSector;
        data_ = storage_.data() + to_boundary + shift;
    }
    std::uint8_t* data() { return data_; }
    // The bytes from `from` to the end of the guard.
    bool untouched_from(std::size_t from) const {
        for (std::size_t i = from; i < length_ + kGuard; ++i) {
            if (data_[i] != kSentinel) {
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::uint8_t> storage_;
    std::size_t length_;
    std::uint8_t* data_;
};

constexpr std::uint32_t kReadFileSize = 3 * kSector + 123;  // ends inside a sector

class UncachedReadTest : public NativeTest {
protected:
    void SetUp() override {
        NativeTest::SetUp();
        write_file(path_, contents_);
    }
    FileHandle open() { return system().open_for_reading(path_.string().c_str()); }

    ScratchFolder folder_;
    const fs::path path_ = folder_.file("DATA.BIN");
    const std::vector<std::uint8_t> contents_ = patterned(kReadFileSize);
};

struct ReadCase {
    const char* what;
    std::size_t shift;  // of the caller's buffer past a sector boundary
    std::uint32_t position;
    std::uint32_t length;
    std::uint32_t count;  // bytes the read reports
};

TEST_F(UncachedReadTest, AnyBufferLengthAndPositionReadsTheRightBytes) {
    const ReadCase cases[] = {
        // what                                   shift  position            length  count
        {"whole sectors into an aligned buffer", 0, 0, 2 * kSector, 2 * kSector},
        {"whole sectors running past the end", 0, 2 * kSector, 2 * kSector, kSector + 123},
        {"unaligned buffer", 1, kSector, kSector, kSector},
        {"unaligned length", 0, 0, 2048, 2048},
        {"unit-aligned position inside a sector", 0, 1024, 2048, 2048},
        {"everything unaligned, across sectors", 3, 4000, 1000, 1000},
        {"short read at the end", 5, kReadFileSize - 10, 2048, 10},
        {"read at the end", 0, kReadFileSize, 100, 0},
        {"read beyond the end", 7, kReadFileSize + 5000, 100, 0},
        {"empty read", 0, 5, 0, 0},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        const FileHandle file = open();
        ASSERT_NE(file, kNoFile);
        CallerBuffer buffer(c.shift, c.length);
        std::uint32_t count = 12345;
        ASSERT_TRUE(system().seek(file, c.position));
        EXPECT_TRUE(system().read(file, buffer.data(), c.length, count));
        EXPECT_EQ(count, c.count);
        if (count == c.count) {
            EXPECT_EQ(0, std::memcmp(buffer.data(), contents_.data() + c.position, count));
        }
        EXPECT_TRUE(buffer.untouched_from(c.count));
        system().close(file);
    }
}

TEST_F(UncachedReadTest, ReadsGoOnWhereTheLastOneStopped) {
    const FileHandle file = open();
    ASSERT_NE(file, kNoFile);
    ASSERT_TRUE(system().seek(file, 4090));
    std::array<std::uint8_t, 10> first{};
    std::array<std::uint8_t, 10> second{};
    std::uint32_t count = 0;
    ASSERT_TRUE(system().read(file, first.data(), first.size(), count));
    ASSERT_TRUE(system().read(file, second.data(), second.size(), count));
    EXPECT_EQ(0, std::memcmp(first.data(), contents_.data() + 4090, first.size()));
    EXPECT_EQ(0, std::memcmp(second.data(), contents_.data() + 4100, second.size()));
    system().close(file);
}

TEST_F(UncachedReadTest, SeeksStopBelowTwoGibibytes) {
    const FileHandle file = open();
    ASSERT_NE(file, kNoFile);
    EXPECT_TRUE(system().seek(file, 0x7FFFFC00));
    EXPECT_FALSE(system().seek(file, 0x80000000));
    system().close(file);
}

TEST_F(UncachedReadTest, TheDeviceLinkReadsRealFiles) {
    // The identity read stages 2048 bytes in the link's own buffer; a long read goes straight
    // into the caller's.
    const fs::path status = folder_.file("STATUS.BIN");
    const std::vector<std::uint8_t> status_bytes = patterned(kIdentityOffset + 2 * kSector);
    write_file(status, status_bytes);
    std::array<char, kIdentityLength> identity{};
    EXPECT_EQ(
        read_channel(status.string().c_str(), identity.data(), kIdentityLength, kIdentityOffset),
        kIdentityLength);
    EXPECT_EQ(0,
              std::memcmp(identity.data(), status_bytes.data() + kIdentityOffset, kIdentityLength));

    std::vector<std::uint8_t> dump(5000);
    EXPECT_EQ(read_channel(path_.string().c_str(), dump.data(), dump.size(), 0), dump.size());
    EXPECT_EQ(0, std::memcmp(dump.data(), contents_.data(), dump.size()));
}

TEST_F(UncachedReadTest, OpeningSharesWithWritersButNotWithTheCommandFile) {
    EXPECT_EQ(system().open_for_reading(folder_.file("MISSING.BIN").string().c_str()), kNoFile);

    // The device side keeps its files open for writing while the host reads them.
    HANDLE writer =
        CreateFileA(path_.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const FileHandle reader = open();
    EXPECT_NE(reader, kNoFile);
    system().close(reader);
    CloseHandle(writer);

    // A file being written as a command file is held unshared.
    const FileHandle command = system().create_for_writing(path_.string().c_str());
    ASSERT_NE(command, kNoFile);
    EXPECT_EQ(open(), kNoFile);
    system().close(command);
}

// ---- Command file --------------------------------------------------------------------------

TEST_F(NativeTest, EveryCreateStartsTheFileAnew) {
    const ScratchFolder folder;
    const std::string path = folder.file("CMD.CMD").string();
    const std::vector<std::uint8_t> long_text(2048, 0x11);
    const std::vector<std::uint8_t> short_text(512, 0x22);

    for (const std::vector<std::uint8_t>* data : {&long_text, &short_text}) {
        const FileHandle file = system().create_for_writing(path.c_str());
        ASSERT_NE(file, kNoFile);
        std::uint32_t count = 0;
        EXPECT_TRUE(system().write(file, data->data(), data->size(), count));
        EXPECT_EQ(count, data->size());
        EXPECT_TRUE(system().close(file)) << "flushed and closed";
        EXPECT_EQ(file_bytes(path), *data);
    }
    EXPECT_TRUE(system().close(system().create_for_writing(path.c_str())));
    EXPECT_TRUE(file_bytes(path).empty());
}

// ---- The device lock ------------------------------------------------------------------------

// A lock name of this test process's own, in the global namespace like the real one, so that
// the real lock and other runs of these tests stay apart.
std::string test_lock_name() {
    return "Global\\cartflash-test-lock-" + std::to_string(GetCurrentProcessId());
}

// What a platform over lock `name` gets on another thread: the mutex is owned by a thread, so
// another thread is refused as another process would be.
LockOutcome outcome_on_another_thread(const std::string& name) {
    LockOutcome outcome = LockOutcome::failed;
    std::thread other([&] {
        const std::unique_ptr<Platform> stranger = make_win32_platform(name);
        outcome = stranger->lock_devices();
        if (outcome == LockOutcome::taken) {
            stranger->unlock_devices();
        }
    });
    other.join();
    return outcome;
}

TEST(DeviceLock, OthersAreRefusedUntilTheLastTakingIsGivenBack) {
    const std::string name = test_lock_name();
    const std::unique_ptr<Platform> holder = make_win32_platform(name);
    const ScopedPlatform in_use(*holder);
    EXPECT_EQ(outcome_on_another_thread(name), LockOutcome::taken) << "free at first";
    {
        const DeviceLock first;
        ASSERT_TRUE(first.held());
        EXPECT_EQ(outcome_on_another_thread(name), LockOutcome::busy);
        EXPECT_EQ(holder->lock_devices(), LockOutcome::busy) << "the platform is asked once";
        {
            const DeviceLock nested;
            ASSERT_TRUE(nested.held()) << "taken again while held";
        }
        EXPECT_EQ(outcome_on_another_thread(name), LockOutcome::busy) << "one taking is left";
    }
    EXPECT_EQ(outcome_on_another_thread(name), LockOutcome::taken);
    holder->unlock_devices();  // not held: nothing happens
}

// The system gives up the mutex of a holder that ended without giving it back (as a process
// that crashed or was killed): the next one takes it.
TEST(DeviceLock, AHolderThatEndedWithoutGivingItBackLeavesItToTheNext) {
    const std::string name = test_lock_name();
    const std::unique_ptr<Platform> ended = make_win32_platform(name);
    LockOutcome first = LockOutcome::failed;
    std::thread holder([&] { first = ended->lock_devices(); });  // and ends, still holding
    holder.join();
    ASSERT_EQ(first, LockOutcome::taken);
    const std::unique_ptr<Platform> next = make_win32_platform(name);
    EXPECT_EQ(next->lock_devices(), LockOutcome::taken);
    next->unlock_devices();
}

// ---- Console writers -----------------------------------------------------------------------

// A console writer or print_out, as the update tool calls it.
using Print = int (*)(const char* format, ...);

// Every message of the update tool, issued through its own route with the arguments the tool
// gives it.
struct Message {
    Print print;
    WORD attribute;  // on a console; kKeepColour for uncoloured text
    std::string_view text;
    int (*issue)(Print print);
};

constexpr WORD kKeepColour = 0;
constexpr WORD kRed = FOREGROUND_RED | FOREGROUND_INTENSITY;
constexpr WORD kGreen = FOREGROUND_GREEN | FOREGROUND_INTENSITY;

const Message kMessages[] = {
    // print          attribute    text                                  issued as
    {print_out, kKeepColour, "Firmware not need update 313\n",
     [](Print p) { return p("Firmware not need update %d\n", 313); }},
    {print_out, kKeepColour, "Firmware not need update 1000\n",
     [](Print p) { return p("Firmware not need update %d\n", 1000); }},
    {print_out, kKeepColour, "Current firmware ver is : 312\n",
     [](Print p) { return p("Current firmware ver is : %d\n", 312); }},
    {print_out, kKeepColour, "Current firmware ver is : 31\n",
     [](Print p) { return p("Current firmware ver is : %d\n", 31); }},
    {print_notice, kGreen, "Try to reboot device to bootloader\n",
     [](Print p) { return p("Try to reboot device to bootloader\n"); }},
    {print_plain, kKeepColour, "Please wait......\n",
     [](Print p) { return p("Please wait......\n"); }},
    {print_error, kRed, "set bootloader error.\n",
     [](Print p) { return p("set bootloader error.\n"); }},
    {print_error, kRed, "set reboot error.\n", [](Print p) { return p("set reboot error.\n"); }},
    {print_out, kKeepColour, "Device N64_PCB20_FW299 not support\n",
     [](Print p) { return p("Device %s not support\n", "N64_PCB20_FW299"); }},
    {print_out, kKeepColour, "Device  not support\n",
     [](Print p) { return p("Device %s not support\n", ""); }},
    {print_out, kKeepColour, "Init N64_PCB20_FW312 OK\n",
     [](Print p) { return p("Init %s OK\n", "N64_PCB20_FW312"); }},
    {print_out, kKeepColour, "press any key to exit.\n",
     [](Print p) { return p("press any key to exit.\n"); }},
    {print_notice, kGreen, "Start update firmware.\n",
     [](Print p) { return p("Start update firmware.\n"); }},
    {print_error, kRed, "update init error.\n", [](Print p) { return p("update init error.\n"); }},
    {print_error, kRed, "read serial number error.\n",
     [](Print p) { return p("read serial number error.\n"); }},
    {print_out, kKeepColour, "SN:1A2B3C4D\n",
     [](Print p) { return p("SN:%.2X%.2X%.2X%.2X\n", 0x1A, 0x2B, 0x3C, 0x4D); }},
    {print_out, kKeepColour, "SN:0005FFA0\n",
     [](Print p) { return p("SN:%.2X%.2X%.2X%.2X\n", 0x00, 0x05, 0xFF, 0xA0); }},
    {print_out, kKeepColour, "Erase block 0 (BEEF).\n",
     [](Print p) { return p("Erase block 0 (%.4X).\n", 0xBEEF); }},
    {print_out, kKeepColour, "Erase block 0 (000A).\n",
     [](Print p) { return p("Erase block 0 (%.4X).\n", 0x000A); }},
    {print_out, kKeepColour, "Erase block 0 finished FFFF\n",
     [](Print p) { return p("Erase block 0 finished %.4X\n", 0xFFFF); }},
    {print_out, kKeepColour, "Erase block 0 finished 0000\n",
     [](Print p) { return p("Erase block 0 finished %.4X\n", 0); }},
    {print_notice, kGreen, "Update block 29 success\r",
     [](Print p) { return p("Update block %d success\r", 29); }},
    {print_notice, kGreen, "Update block 0 success\r",
     [](Print p) { return p("Update block %d success\r", 0); }},
    {print_out, kKeepColour, "Update block 29 (beef)\r",
     [](Print p) { return p("Update block %d (%.4x)\r", 29, 0xBEEF); }},
    {print_out, kKeepColour, "Update block 7 (000f)\r",
     [](Print p) { return p("Update block %d (%.4x)\r", 7, 0x000F); }},
    {print_notice, kGreen, ": success", [](Print p) { return p(": success"); }},
    {print_error, kRed, "\nUpdate block 12 failure\n",
     [](Print p) { return p("\nUpdate block %d failure\n", 12); }},
    {print_error, kRed, "\nUpdate firmware failure.try again\n",
     [](Print p) { return p("\nUpdate firmware failure.try again\n"); }},
    {print_notice, kGreen, "\nUpdate firmware success.\n",
     [](Print p) { return p("\nUpdate firmware success.\n"); }},
};

// The last text formatted by one of the two formatters below.
std::string formatted;

int format_with_platform(const char* format, ...) {
    std::array<char, kMessageCapacity> buffer{};
    std::va_list args;
    va_start(args, format);
    const int length = native_platform().format(buffer.data(), buffer.size(), format, args);
    va_end(args);
    formatted.assign(buffer.data());
    return length;
}

int format_with_c_library(const char* format, ...) {
    std::array<char, kMessageCapacity> buffer{};
    std::va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    formatted.assign(buffer.data());
    return length;
}

TEST(MessageFormatter, GivesTheSameTextAsTheCLibraryForEveryMessage) {
    for (const Message& message : kMessages) {
        SCOPED_TRACE(std::string(message.text));
        EXPECT_EQ(message.issue(format_with_platform), static_cast<int>(message.text.size()));
        EXPECT_EQ(formatted, message.text);
        EXPECT_EQ(message.issue(format_with_c_library), static_cast<int>(message.text.size()));
        EXPECT_EQ(formatted, message.text);
    }
}

std::string formatted_into(std::size_t capacity, const char* format, ...) {
    std::vector<char> buffer(capacity + 1, '#');
    std::va_list args;
    va_start(args, format);
    const int length = native_platform().format(buffer.data(), capacity, format, args);
    va_end(args);
    const std::string text(buffer.data(), static_cast<std::size_t>(length));
    EXPECT_EQ(buffer[capacity], '#');  // nothing written past the capacity
    return text;
}

TEST(MessageFormatter, CutsTextToTheBuffer) {
    const std::string long_text(3000, 'x');
    EXPECT_EQ(formatted_into(kMessageCapacity, "%s", long_text.c_str()),
              long_text.substr(0, kMessageCapacity - 1));
    EXPECT_EQ(formatted_into(8, "Device %s", "N64"), "Device ");
    EXPECT_EQ(formatted_into(1, "%d", 5), "");
}

// Standard output (or input) redirected into an anonymous pipe for as long as this lives.
class RedirectedStream {
public:
    explicit RedirectedStream(DWORD which) : which_(which), saved_(GetStdHandle(which)) {
        constexpr DWORD kPipeSize = 1 << 16;  // more than every test writes, so no write waits
        EXPECT_TRUE(CreatePipe(&read_end_, &write_end_, nullptr, kPipeSize));
        SetStdHandle(which_, which_ == STD_INPUT_HANDLE ? read_end_ : write_end_);
    }
    ~RedirectedStream() {
        SetStdHandle(which_, saved_);
        close(read_end_);
        close(write_end_);
    }
    RedirectedStream(const RedirectedStream&) = delete;
    RedirectedStream& operator=(const RedirectedStream&) = delete;

    // Output: everything written so far, with the writing end closed.
    std::string take_output() {
        SetStdHandle(which_, saved_);
        close(write_end_);
        std::string text;
        std::array<char, 4096> chunk{};
        DWORD got = 0;
        while (ReadFile(read_end_, chunk.data(), chunk.size(), &got, nullptr) && got > 0) {
            text.append(chunk.data(), got);
        }
        return text;
    }

    // Input: `text` waiting to be read, then the end of input.
    void provide_input(std::string_view text) {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(write_end_, text.data(), text.size(), &written, nullptr));
        close(write_end_);
    }

private:
    static void close(HANDLE& handle) {
        if (handle != nullptr) {
            CloseHandle(handle);
            handle = nullptr;
        }
    }

    DWORD which_;
    HANDLE saved_;
    HANDLE read_end_ = nullptr;
    HANDLE write_end_ = nullptr;
};

TEST_F(NativeTest, WithoutAConsoleEveryMessageComesOutExactly) {
    for (const Message& message : kMessages) {
        SCOPED_TRACE(std::string(message.text));
        RedirectedStream output(STD_OUTPUT_HANDLE);
        EXPECT_EQ(message.issue(message.print), static_cast<int>(message.text.size()));
        EXPECT_EQ(output.take_output(), message.text);
    }
}

TEST_F(NativeTest, WithoutAConsoleTheRoutesKeepTheirOrder) {
    std::string expected;
    RedirectedStream output(STD_OUTPUT_HANDLE);
    for (const Message& message : kMessages) {
        message.issue(message.print);
        expected += message.text;
    }
    EXPECT_EQ(output.take_output(), expected);
}

TEST_F(NativeTest, InputGivesOneCharacterAtATimeThenTheEnd) {
    RedirectedStream input(STD_INPUT_HANDLE);
    input.provide_input("y\xFF");
    EXPECT_EQ(system().read_char(), 'y');
    EXPECT_EQ(system().read_char(), 0xFF);
    EXPECT_EQ(system().read_char(), -1);
}

// A screen buffer of its own on the process's console, as standard output while it lives.
class ConsoleScreen {
public:
    ConsoleScreen()
        : saved_(GetStdHandle(STD_OUTPUT_HANDLE)),
          screen_(CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            CONSOLE_TEXTMODE_BUFFER, nullptr)) {
        if (exists()) {
            SetStdHandle(STD_OUTPUT_HANDLE, screen_);
        }
    }
    ~ConsoleScreen() {
        SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        if (exists()) {
            CloseHandle(screen_);
        }
    }
    ConsoleScreen(const ConsoleScreen&) = delete;
    ConsoleScreen& operator=(const ConsoleScreen&) = delete;

    bool exists() const { return screen_ != INVALID_HANDLE_VALUE; }

    // Blank cells in `attribute`, the cursor home, and `attribute` as the current colour.
    void clear(WORD attribute) {
        const CONSOLE_SCREEN_BUFFER_INFO info = state();
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * kRowsUsed;
        DWORD done = 0;
        FillConsoleOutputCharacterA(screen_, ' ', cells, COORD{0, 0}, &done);
        FillConsoleOutputAttribute(screen_, attribute, cells, COORD{0, 0}, &done);
        SetConsoleCursorPosition(screen_, COORD{0, 0});
        SetConsoleTextAttribute(screen_, attribute);
    }

    CONSOLE_SCREEN_BUFFER_INFO state() const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(screen_, &info);
        return info;
    }

    // The text of each non-blank row, and whether every non-blank cell has `attribute`.
    std::vector<std::string> rows(WORD attribute, bool& all_in_attribute) const {
        const SHORT width = state().dwSize.X;
        std::vector<std::string> text;
        all_in_attribute = true;
        for (SHORT y = 0; y < kRowsUsed; ++y) {
            std::vector<char> characters(static_cast<std::size_t>(width));
            std::vector<WORD> attributes(static_cast<std::size_t>(width));
            DWORD got = 0;
            ReadConsoleOutputCharacterA(screen_, characters.data(), width, COORD{0, y}, &got);
            ReadConsoleOutputAttribute(screen_, attributes.data(), width, COORD{0, y}, &got);
            std::string row(characters.data(), got);
            row.erase(row.find_last_not_of(' ') + 1);
            for (std::size_t x = 0; x < row.size(); ++x) {
                all_in_attribute =
                    all_in_attribute && (row[x] == ' ' || attributes[x] == attribute);
            }
            if (!row.empty()) {
                text.push_back(row);
            }
        }
        return text;
    }

    // Row `y` as the console's characters, blanks at its end dropped.
    std::wstring characters(SHORT y) const {
        std::vector<wchar_t> cells(static_cast<std::size_t>(state().dwSize.X));
        DWORD got = 0;
        ReadConsoleOutputCharacterW(screen_, cells.data(), static_cast<DWORD>(cells.size()),
                                    COORD{0, y}, &got);
        std::wstring row(cells.data(), got);
        row.erase(row.find_last_not_of(L' ') + 1);
        return row;
    }

private:
    static constexpr SHORT kRowsUsed = 4;  // no message spans more

    HANDLE saved_;
    HANDLE screen_;
};

// The lines a message leaves on a blank screen: its text cut at line ends, blanks dropped.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            if (!line.empty()) {
                lines.push_back(line);
            }
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(NativeTest, OnAConsoleEveryMessageHasItsColourAndTheOldOneComesBack) {
    ConsoleScreen screen;
    if (!screen.exists()) {
        if (std::getenv("CARTFLASH_TEST_CONSOLE") != nullptr) {
            FAIL() << "a console was promised, but there is none";
        }
        GTEST_SKIP() << "no console (standard output is a pipe)";
    }
    // Yellow on blue: a colour of the user's that no writer uses.
    constexpr WORD kUsersColour =
        FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_INTENSITY | BACKGROUND_BLUE;
    for (const Message& message : kMessages) {
        SCOPED_TRACE(std::string(message.text));
        screen.clear(kUsersColour);
        EXPECT_EQ(message.issue(message.print), static_cast<int>(message.text.size()));
        bool coloured = false;
        const WORD expected = message.attribute == kKeepColour ? kUsersColour : message.attribute;
        EXPECT_EQ(screen.rows(expected, coloured), lines_of(message.text));
        EXPECT_TRUE(coloured);
        EXPECT_EQ(screen.state().wAttributes, kUsersColour);
    }
}

// The text is UTF-8, and a console reads bytes in its own code page: given as bytes, an e-acute
// showed as two other characters.
TEST_F(NativeTest, OnAConsoleUtf8TextShowsAsItsCharacters) {
    ConsoleScreen screen;
    if (!screen.exists()) {
        if (std::getenv("CARTFLASH_TEST_CONSOLE") != nullptr) {
            FAIL() << "a console was promised, but there is none";
        }
        GTEST_SKIP() << "no console (standard output is a pipe)";
    }
    screen.clear(FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE);
    system().write_console("Pok\xC3\xA9mon \xC3\xB6 Z:\\B\xC3\xA4", TextColour::error);
    EXPECT_EQ(screen.characters(0), L"Pok\u00E9mon \u00F6 Z:\\B\u00E4");
}

// ---- The key at the prompt on a console ------------------------------------------------------

// Only against a hang when something is wrong; nothing waits this long when all is well.
constexpr auto kHangGuard = std::chrono::seconds(10);
constexpr DWORD kHangGuardMs = 10000;

constexpr DWORD kKeyModeBits = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
// The mode cmd.exe leaves for the programs it starts.
constexpr DWORD kUsersMode = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;

INPUT_RECORD key_event(bool down, WORD virtual_key, char character) {
    INPUT_RECORD event{};
    event.EventType = KEY_EVENT;
    event.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    event.Event.KeyEvent.wRepeatCount = 1;
    event.Event.KeyEvent.wVirtualKeyCode = virtual_key;
    event.Event.KeyEvent.uChar.AsciiChar = character;
    return event;
}
INPUT_RECORD press(WORD virtual_key, char character) {
    return key_event(true, virtual_key, character);
}
INPUT_RECORD release(WORD virtual_key, char character) {
    return key_event(false, virtual_key, character);
}
INPUT_RECORD window_resized() {
    INPUT_RECORD event{};
    event.EventType = WINDOW_BUFFER_SIZE_EVENT;
    event.Event.WindowBufferSizeEvent.dwSize = COORD{100, 40};
    return event;
}
INPUT_RECORD focus_gained() {
    INPUT_RECORD event{};
    event.EventType = FOCUS_EVENT;
    event.Event.FocusEvent.bSetFocus = TRUE;
    return event;
}

// The process's console input in the user's mode `mode`, emptied, for as long as this lives;
// the mode from before comes back afterwards.
class ConsoleInput {
public:
    explicit ConsoleInput(DWORD mode) : input_(GetStdHandle(STD_INPUT_HANDLE)) {
        exists_ = GetConsoleMode(input_, &saved_) != FALSE;
        if (exists_) {
            SetConsoleMode(input_, mode);
            FlushConsoleInputBuffer(input_);
        }
    }
    ~ConsoleInput() {
        if (exists_) {
            FlushConsoleInputBuffer(input_);
            SetConsoleMode(input_, saved_);
        }
    }
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    bool exists() const { return exists_; }
    HANDLE handle() const { return input_; }
    DWORD mode() const {
        DWORD now = 0;
        GetConsoleMode(input_, &now);
        return now;
    }

private:
    HANDLE input_;
    DWORD saved_ = 0;
    bool exists_ = false;
};

// Where the console's cursor is: an echo of a key would move it.
COORD console_cursor() {
    HANDLE screen =
        CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen != INVALID_HANDLE_VALUE) {
        GetConsoleScreenBufferInfo(screen, &info);
        CloseHandle(screen);
    }
    return info.dwCursorPosition;
}

// A second thread at the keyboard: it waits until the read has taken the console out of line
// mode, notes the mode it finds then, does `before_typing` (if any), and then types `events`.
// When key mode never comes it types them all the same and Enter after them, so that a read
// in line mode ends too and the test fails rather than hangs.
class Typist {
public:
    Typist(const ConsoleInput& input, std::vector<INPUT_RECORD> events,
           std::function<void()> before_typing = {})
        : thread_(&Typist::type, this, std::cref(input), std::move(events),
                  std::move(before_typing)) {}
    ~Typist() { finish(); }
    Typist(const Typist&) = delete;
    Typist& operator=(const Typist&) = delete;

    // The console's input mode while the read waited, once the typist is done.
    DWORD mode_while_waiting() {
        finish();
        return mode_while_waiting_;
    }

private:
    void type(const ConsoleInput& input, std::vector<INPUT_RECORD> events,
              const std::function<void()>& before_typing) {
        const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
        while ((input.mode() & kKeyModeBits) != 0 && std::chrono::steady_clock::now() < give_up) {
            SwitchToThread();
        }
        mode_while_waiting_ = input.mode();
        if (before_typing) {
            before_typing();
        }
        if ((mode_while_waiting_ & ENABLE_LINE_INPUT) != 0) {
            events.push_back(press(VK_RETURN, '\r'));
        }
        DWORD written = 0;
        WriteConsoleInputA(input.handle(), events.data(), static_cast<DWORD>(events.size()),
                           &written);
    }

    void finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    DWORD mode_while_waiting_ = 0;
    std::thread thread_;  // last: it starts once everything it uses is there
};

bool console_promised() {
    return std::getenv("CARTFLASH_TEST_CONSOLE") != nullptr;
}

struct PromptKey {
    const char* what;
    DWORD users_mode;
    std::vector<INPUT_RECORD> typed;
    int key;  // what read_char gives
};

TEST_F(NativeTest, OnAConsoleOneKeyPressWithoutEnterIsReadAndTheModeComesBack) {
    const std::vector<PromptKey> keys{
        {"a letter after a release, a resize, focus and modifiers alone",
         kUsersMode,
         {release(VK_RETURN, '\r'), window_resized(), focus_gained(), press(VK_SHIFT, 0),
          press(VK_CONTROL, 0), press(VK_CAPITAL, 0), release(VK_SHIFT, 0), press('K', 'k'),
          release('K', 'k')},
         'k'},
        {"Enter", kUsersMode, {press(VK_RETURN, '\r')}, '\r'},
        {"a character above 127", kUsersMode, {press(VK_OEM_1, '\xE9')}, 0xE9},
        {"an arrow key, which types nothing", kUsersMode, {press(VK_UP, 0)}, 0},
        {"a letter, with Ctrl+C left to the program by the user",
         kUsersMode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT),
         {press('Q', 'q')},
         'q'},
    };
    for (const PromptKey& key : keys) {
        SCOPED_TRACE(key.what);
        ConsoleInput input(key.users_mode);
        if (!input.exists()) {
            if (console_promised()) {
                FAIL() << "a console was promised, but standard input is none";
            }
            GTEST_SKIP() << "no console (standard input is not one)";
        }
        const DWORD before = input.mode();
        const COORD cursor = console_cursor();
        Typist typist(input, key.typed);
        EXPECT_EQ(system().read_char(), key.key);

        const DWORD waiting = typist.mode_while_waiting();
        EXPECT_EQ(waiting & kKeyModeBits, 0u) << "the read waited in line mode";
        EXPECT_EQ(waiting & ENABLE_PROCESSED_INPUT, before & ENABLE_PROCESSED_INPUT);
        EXPECT_EQ(input.mode(), before);
        const COORD after = console_cursor();
        EXPECT_TRUE(after.X == cursor.X && after.Y == cursor.Y) << "the key was echoed";
    }
}

// The console input mode a control handler that runs after the read's own one finds.
DWORD ModeAtCtrlC = 0;
HANDLE CtrlCSeen = nullptr;

BOOL WINAPI note_ctrl_c(DWORD event) {
    if (event != CTRL_C_EVENT) {
        return FALSE;
    }
    GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &ModeAtCtrlC);
    SetEvent(CtrlCSeen);
    return TRUE;  // handled: the process goes on, where the system's handler would end it
}

TEST_F(NativeTest, OnAConsoleCtrlCWhileWaitingPutsTheModeBackFirst) {
    ConsoleInput input(kUsersMode);
    if (!input.exists()) {
        if (console_promised()) {
            FAIL() << "a console was promised, but standard input is none";
        }
        GTEST_SKIP() << "no console (standard input is not one)";
    }
    const DWORD before = input.mode();
    CtrlCSeen = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(CtrlCSeen, nullptr);
    // Handlers run last registered first: the read's own runs before this one.
    ASSERT_TRUE(SetConsoleCtrlHandler(note_ctrl_c, TRUE));
    bool ctrl_c_seen = false;
    {
        Typist typist(input, {press('X', 'x')}, [&ctrl_c_seen] {
            ctrl_c_seen = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) &&
                          WaitForSingleObject(CtrlCSeen, kHangGuardMs) == WAIT_OBJECT_0;
        });
        EXPECT_EQ(system().read_char(), 'x');
        EXPECT_EQ(typist.mode_while_waiting() & kKeyModeBits, 0u);
    }
    SetConsoleCtrlHandler(note_ctrl_c, FALSE);
    CloseHandle(CtrlCSeen);
    ASSERT_TRUE(ctrl_c_seen) << "Ctrl+C never reached the process";
    EXPECT_EQ(ModeAtCtrlC, before) << "the mode was not put back before the process would end";
    EXPECT_EQ(input.mode(), before);
}

// ---- Drive scan on a removable drive -------------------------------------------------------

// The removable drive the test job set up, if any.
struct TestDrive {
    char letter;
    fs::path folder;  // the drive's files as the host sees them
};

std::optional<TestDrive> test_drive() {
    const char* setting = std::getenv("CARTFLASH_TEST_DRIVE");
    if (setting == nullptr || std::strlen(setting) < 3 || setting[1] != '=') {
        return std::nullopt;
    }
    return TestDrive{setting[0], fs::path(setting + 2)};
}

class RemovableDriveTest : public NativeTest {
protected:
    void SetUp() override {
        NativeTest::SetUp();
        const std::optional<TestDrive> drive = test_drive();
        if (!drive) {
            GTEST_SKIP() << "CARTFLASH_TEST_DRIVE names no removable drive";
        }
        drive_ = *drive;
        clear_drive();
    }
    void TearDown() override {
        if (drive_.letter != 0) {
            clear_drive();
        }
        NativeTest::TearDown();
    }

    void clear_drive() {
        for (const char* name : {kStatusFileName, kCommandFileName, kDumpFileName}) {
            std::error_code ignored;
            fs::remove(drive_.folder / name, ignored);
        }
    }

    // The status file as the device fills it: its identity at 0x8000.
    void show_identity(std::string_view identity) {
        std::vector<std::uint8_t> status(kIdentityOffset + kIdentityLength, 0);
        std::memcpy(status.data() + kIdentityOffset, identity.data(), identity.size());
        write_file(drive_.folder / kStatusFileName, status);
    }

    TestDrive drive_{};
};

TEST_F(RemovableDriveTest, TheDriveIsPresentAndRemovable) {
    EXPECT_NE(system().present_drives() & (1u << (drive_.letter - 'A')), 0u);
    EXPECT_TRUE(system().is_removable(drive_.letter));
    EXPECT_FALSE(system().is_removable('C'));  // the system drive is fixed
}

TEST_F(RemovableDriveTest, ItsSectorSizeIsOneThatReadsAreAlignedToAsReported) {
    const std::array<char, 4> root{drive_.letter, ':', '\\', '\0'};
    DWORD sectors_per_cluster = 0;
    DWORD bytes_per_sector = 0;
    DWORD free_clusters = 0;
    DWORD clusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA(root.data(), &sectors_per_cluster, &bytes_per_sector,
                                  &free_clusters, &clusters));
    const std::uint64_t reply =
        sector_window(kIdentityOffset, kStagingLength, usable_sector_size(bytes_per_sector)).span;
    std::cout << "[ figures  ] drive " << root.data() << " reports " << bytes_per_sector
              << "-byte sectors: a reply read of " << kStagingLength << " bytes moves " << reply
              << "\n";
    EXPECT_EQ(usable_sector_size(bytes_per_sector), bytes_per_sector);

    // The identity read on it, through the platform's bounce of that drive's sectors.
    show_identity("N64_PCB20_FW312");
    DeviceDrive = drive_.letter;
    std::array<char, kIdentityLength> identity{};
    EXPECT_EQ(read_status(kIdentityOffset, identity.data(), kIdentityLength), kIdentityLength);
    EXPECT_EQ(std::string_view(identity.data(), kIdentityLength).substr(0, 15), "N64_PCB20_FW312");
}

TEST_F(RemovableDriveTest, TheScanFindsTheDeviceAndItsIdentity) {
    show_identity("N64_PCB20_FW312");
    ASSERT_TRUE(find_device(0, nullptr));
    EXPECT_EQ(DeviceDrive, drive_.letter);
    EXPECT_STREQ(DeviceIdentity.data(), "N64_PCB20_FW312");
}

TEST_F(RemovableDriveTest, WithoutAStatusFileTheScanEndsOnTheLastPresentDrive) {
    ASSERT_FALSE(find_device(0, nullptr));
    char last = 0;
    for (int index = 0; index < 26; ++index) {
        if ((system().present_drives() & (1u << index)) != 0) {
            last = static_cast<char>('A' + index);
        }
    }
    EXPECT_EQ(DeviceDrive, last);
}

TEST_F(RemovableDriveTest, EverySendReplacesTheCommandFile) {
    DeviceDrive = drive_.letter;
    const fs::path command = drive_.folder / kCommandFileName;
    std::vector<std::uint8_t> packets(2 * kPacketSize, 0x33);
    EXPECT_EQ(send_packets(packets.data(), packets.size()), packets.size());
    EXPECT_EQ(file_bytes(command), packets);

    std::vector<std::uint8_t> packet(kPacketSize, 0x44);
    EXPECT_EQ(send_packets(packet.data(), packet.size()), packet.size());
    EXPECT_EQ(file_bytes(command), packet);  // sealed in place, so equal to what was sent

    EXPECT_EQ(send_packets(packet.data(), 0), 0u);
    EXPECT_TRUE(fs::exists(command));
    EXPECT_TRUE(file_bytes(command).empty());
}

}  // namespace
}  // namespace cartflash
