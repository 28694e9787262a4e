// The Windows host of cartdump beside the portable cases: the console control events it stops
// for (and for which it holds the process up for the cleanup), the reserved device names it
// treats as devices, paths as UTF-8 that reach the disk under the names meant (what is no
// UTF-8 refused with its reason), Documents, and the system's own message as the reason of a
// failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/win32_host.h"

namespace cartflash::cartdump {
namespace {

// Checks the Windows host at two levels: the helpers that classify console events and device names
// and convert paths are called directly with tables of inputs, and native_host() is then driven to
// show that it follows the same rules. The file cases name one folder in two ways, as UTF-8 for
// the host and as wide text for the system calls that check the result. A name that was converted
// wrongly therefore shows up as a missing file instead of agreeing with itself.
TEST(Win32Host, ConsoleEventsStopTheWorkAndAClosingConsoleWaitsForTheCleanup) {
    // After Ctrl+C or Ctrl+Break a handled process goes on running, so asking the work to stop is
    // enough. On close, logoff and shutdown Windows ends the process once the handler returns, so
    // the handler has to wait. 7 is none of the five events above it and is left to the next
    // handler.
    const struct {
        DWORD event;
        ConsoleEventAction action;
    } cases[] = {
        {CTRL_C_EVENT, ConsoleEventAction::stop},
        {CTRL_BREAK_EVENT, ConsoleEventAction::stop},
        {CTRL_CLOSE_EVENT, ConsoleEventAction::stop_and_wait},
        {CTRL_LOGOFF_EVENT, ConsoleEventAction::stop_and_wait},
        {CTRL_SHUTDOWN_EVENT, ConsoleEventAction::stop_and_wait},
        {7, ConsoleEventAction::pass_on},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console_event_action(c.event), c.action) << c.event;
    }
    EXPECT_LT(kCloseCleanupMs, 5000u) << "within the time Windows gives a closing console";
}

TEST(Win32Host, TheReservedDeviceNamesAreDevicesInEveryFolderAndWithAnyExtension) {
    // Only the name before the extension counts, in either case of letters, after either kind of
    // slash and with trailing spaces ignored, as in "AUX .sfc". The number must be a single digit
    // from 1 to 9, so COM0 and COM10 are ordinary names, and so are longer words that merely begin
    // like a device, such as CONSOLE and NULL.
    const struct {
        const char* path;
        bool device;
    } cases[] = {
        {"NUL", true},           {"nul", true},
        {"CON.gb", true},        {"C:\\roms\\com1", true},
        {"roms/LPT9.z64", true}, {"AUX .sfc", true},
        {"PRN", true},           {"COM0", false},
        {"COM10", false},        {"CONSOLE.gb", false},
        {"roms\\NULL", false},   {"Tetris.gb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_reserved_device_name(c.path), c.device) << c.path;
    }
    EXPECT_EQ(native_host().path_kind("NUL"), PathKind::character_device);
    EXPECT_EQ(native_host().path_kind("C:\\COM1.txt"), PathKind::character_device);
    OutputHandle file = kNoOutput;
    // A device counts as something already at the name, so the create is refused as taken and no
    // bytes can go to the console.
    EXPECT_EQ(native_host().create_new("CON.gb", file).status, FileStatus::taken);
    EXPECT_EQ(file, kNoOutput);
}

TEST(Win32Host, PathsReachTheSystemAsWideTextAndLongOnesInTheirLongForm) {
    constexpr std::size_t kLongName = 255;  // the longest name a filesystem takes
    // A short path gets no prefix and stays relative.
    EXPECT_EQ(system_path("roms\\Game.z64"), L"roms\\Game.z64");
    EXPECT_EQ(system_path("Pok\xC3\xA9mon.z64"), L"Pok\u00E9mon.z64") << "UTF-8, from a DAT";
    // In UTF-8 the byte E9 opens a sequence of three bytes, and the "m" after it cannot continue
    // one. The empty result is how system_path signals the refusal.
    EXPECT_EQ(system_path("Pok\xE9mon.z64"), L"") << "no UTF-8: refused, never guessed at";
    const std::string name(kLongName, 'n');
    const std::wstring wide_name(kLongName, L'n');
    // "C:\roms\" has 8 characters, which with the 255 of the name makes 263, past the classic
    // limit of 260.
    EXPECT_EQ(system_path("C:\\roms\\" + name), L"\\\\?\\C:\\roms\\" + wide_name);
    // Windows takes a path with the long prefix literally, so slashes must be turned and "." steps
    // removed before the prefix is added.
    EXPECT_EQ(system_path("C:/roms/./" + name), L"\\\\?\\C:\\roms\\" + wide_name);
    EXPECT_EQ(system_path("\\\\server\\share\\" + name),
              L"\\\\?\\UNC\\server\\share\\" + wide_name);
}

// A folder of the test's own under the temporary folder, as UTF-8 and as the system names it.
class Win32HostFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("cartdump-win32-host-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // `name` (UTF-8) in the folder, as the program names it.
    std::string path(const std::string& name) const {
        // On Windows, string() would give the path in the system's code page, so the UTF-8 form is
        // asked for and copied byte by byte into a plain string.
        const std::u8string folder = folder_.u8string();
        return std::string(folder.begin(), folder.end()) + "\\" + name;
    }
    // `name` in the folder as the system names it.
    std::wstring system_name(const std::wstring& name) const {
        return folder_.wstring() + L"\\" + name;
    }
    static bool is_folder(const std::wstring& path) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        // The error value has every bit set, the directory bit included, so it must be ruled out
        // before that bit is tested.
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    static bool is_file(const std::wstring& path) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    std::filesystem::path folder_;
};

// "B\u00E4ckup \u65E5\u672C" and "Pok\u00E9mon \u00F6.sfc", in UTF-8 and as the system's text.
const std::string kFolder =
    "B\xC3\xA4"
    "ckup \xE6\x97\xA5\xE6\x9C\xAC";
const std::wstring kWideFolder = L"B\u00E4ckup \u65E5\u672C";
const std::string kName = "Pok\xC3\xA9mon \xC3\xB6.sfc";
const std::wstring kWideName = L"Pok\u00E9mon \u00F6.sfc";

TEST_F(Win32HostFiles, NonAsciiFoldersAndNamesReachTheDiskAsMeant) {
    Host& host = native_host();
    const std::string folder = path(kFolder + "\\" + kFolder);
    ASSERT_TRUE(host.create_folder(folder)) << "a folder below a missing one";
    EXPECT_TRUE(is_folder(system_name(kWideFolder + L"\\" + kWideFolder)));
    EXPECT_TRUE(host.create_folder(folder)) << "a folder that is there already";
    EXPECT_EQ(host.path_kind(folder), PathKind::directory);

    const std::string part = folder + "\\" + kName + ".part";
    OutputHandle file = kNoOutput;
    ASSERT_TRUE(host.create_new(part, file).ok());
    const std::vector<std::uint8_t> bytes{'r', 'o', 'm'};
    ASSERT_TRUE(host.write_to(file, bytes).ok());
    // The file is closed before it is renamed, since Windows refuses to rename a file that is open
    // without sharing for deletion.
    ASSERT_TRUE(host.finish(file).ok());
    const std::string rom = folder + "\\" + kName;
    ASSERT_TRUE(host.rename_new(part, rom).ok());
    const std::wstring wide_rom =
        system_name(kWideFolder + L"\\" + kWideFolder + L"\\" + kWideName);
    EXPECT_TRUE(is_file(wide_rom));
    EXPECT_TRUE(host.exists(rom));
    std::string error;
    EXPECT_EQ(host.read_file(rom, 16, error), std::optional<std::string>("rom")) << error;

    // Shown to the user as UTF-8, in full, not in the long form.
    const std::string shown = host.full_path(rom);
    EXPECT_TRUE(shown.ends_with("\\" + kFolder + "\\" + kFolder + "\\" + kName)) << shown;
    EXPECT_FALSE(shown.starts_with("\\\\?\\")) << shown;
    EXPECT_TRUE(host.remove_file(rom));
    EXPECT_FALSE(is_file(wide_rom));
}

TEST_F(Win32HostFiles, ANameThatIsNoUtf8IsRefusedWithItsReason) {
    Host& host = native_host();
    const std::string bad = path("Pok\xE9mon.sfc");  // Latin-1, not UTF-8
    OutputHandle file = kNoOutput;
    const FileResult created = host.create_new(bad, file);
    EXPECT_EQ(created.status, FileStatus::failed);
    EXPECT_EQ(created.reason, "the name is not valid UTF-8");
    EXPECT_EQ(file, kNoOutput);
    // The source "x" does not exist either, so this reason shows that the bad name is reported
    // ahead of the missing file.
    EXPECT_EQ(host.rename_new(path("x"), bad).reason, "the name is not valid UTF-8");
    EXPECT_FALSE(host.create_folder(bad));
    // The answer is other and not missing, so that an unusable name does not pass for a free one.
    EXPECT_EQ(host.path_kind(bad), PathKind::other);
    std::string error;
    EXPECT_FALSE(host.read_file(bad, 16, error).has_value());
    EXPECT_NE(error.find("the name is not valid UTF-8"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_empty(folder_)) << "nothing made under another name";
}

TEST(Win32Host, TheDefaultBackupFolderIsInDocuments) {
    const std::string folder = native_host().default_backup_folder();
    ASSERT_TRUE(folder.ends_with("\\cartdump")) << folder;
    // Cuts the 9 characters of "\cartdump" off the end, so "D:\Documents\cartdump" leaves
    // "D:\Documents". Only that parent has to exist; the backup folder itself is not looked for.
    const std::optional<std::wstring> documents =
        wide_text(folder.substr(0, folder.size() - std::string_view("\\cartdump").size()));
    ASSERT_TRUE(documents.has_value()) << folder;
    const DWORD attributes = GetFileAttributesW(documents->c_str());
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        << folder;
}

TEST(Win32Host, AFailureCarriesTheSystemsMessage) {
    OutputHandle file = kNoOutput;
    const FileResult missing = native_host().create_new("Q:\\no\\such\\folder\\x.part", file);
    EXPECT_EQ(missing.status, FileStatus::failed);
    EXPECT_FALSE(missing.reason.empty());
    // System messages from Windows usually end in a line break, which has to be trimmed for the
    // reason to fit into a line of output.
    EXPECT_NE(missing.reason.back(), '\n') << "one line";
}

}  // namespace
}  // namespace cartflash::cartdump
