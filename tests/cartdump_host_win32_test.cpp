// The Windows host of cartdump beside the portable cases: the console control events it stops
// for (and for which it holds the process up for the cleanup), the reserved device names it
// treats as devices, and the system's own message as the reason of a failure.
#include <gtest/gtest.h>

#include <string>

#include "platform/host.h"
#include "platform/win32_host.h"

namespace cartflash::cartdump {
namespace {

TEST(Win32Host, ConsoleEventsStopTheWorkAndAClosingConsoleWaitsForTheCleanup) {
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
    EXPECT_EQ(native_host().create_new("CON.gb", file).status, FileStatus::taken);
    EXPECT_EQ(file, kNoOutput);
}

TEST(Win32Host, PathsReachTheSystemAsWideTextAndLongOnesInTheirLongForm) {
    constexpr std::size_t kLongName = 255;  // the longest name a filesystem takes
    EXPECT_EQ(system_path("roms\\Game.z64"), L"roms\\Game.z64");
    EXPECT_EQ(system_path("Pok\xC3\xA9mon.z64"), L"Pok\u00E9mon.z64") << "UTF-8, from a DAT";
    EXPECT_EQ(system_path("Pok\xE9mon.z64"), L"Pok\u00E9mon.z64") << "the ANSI code page";
    const std::string name(kLongName, 'n');
    const std::wstring wide_name(kLongName, L'n');
    EXPECT_EQ(system_path("C:\\roms\\" + name), L"\\\\?\\C:\\roms\\" + wide_name);
    EXPECT_EQ(system_path("C:/roms/./" + name), L"\\\\?\\C:\\roms\\" + wide_name);
    EXPECT_EQ(system_path("\\\\server\\share\\" + name),
              L"\\\\?\\UNC\\server\\share\\" + wide_name);
}

TEST(Win32Host, AFailureCarriesTheSystemsMessage) {
    OutputHandle file = kNoOutput;
    const FileResult missing = native_host().create_new("Q:\\no\\such\\folder\\x.part", file);
    EXPECT_EQ(missing.status, FileStatus::failed);
    EXPECT_FALSE(missing.reason.empty());
    EXPECT_NE(missing.reason.back(), '\n') << "one line";
}

}  // namespace
}  // namespace cartflash::cartdump
