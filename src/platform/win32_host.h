// What the Windows host decides on its own, apart from the system: how it answers a console
// control event, and which names are the system's devices. For its tests under Wine.
#pragma once

#include "platform/win32_parts.h"

#include <array>
#include <string>
#include <string_view>

namespace cartflash::cartdump {

// How long the handler of a console close, logoff or shutdown holds the process up for the
// main thread's cleanup: Windows ends the process when the handler returns, and by itself
// about 5 s after a close.
inline constexpr DWORD kCloseCleanupMs = 4000;

// What the console control handler does with an event.
enum class ConsoleEventAction {
    pass_on,        // not ours: the next handler (in the end the system's) decides
    stop,           // noted for interrupted(); the process goes on to its next check
    stop_and_wait,  // noted, then the handler waits kCloseCleanupMs before it returns
};

// Ctrl+C and Ctrl+Break stop; the console's close, logoff and shutdown stop and wait.
ConsoleEventAction console_event_action(DWORD event);

// The names Windows keeps for devices in every folder, with any extension.
inline constexpr std::array<std::string_view, 4> kReservedDeviceNames{"CON", "PRN", "AUX", "NUL"};

// Whether the last component of `path` is a reserved device name: kReservedDeviceNames, COM1
// to COM9 and LPT1 to LPT9, in any case, with any extension and trailing spaces.
bool is_reserved_device_name(std::string_view path);

// Paths at least this long are given to the system in their long form ("\\?\C:\..."): the
// plain form stops at MAX_PATH (260), which a folder and a 255-byte name pass.
inline constexpr std::size_t kLongPathFrom = MAX_PATH - 12;  // room for an 8.3 name in it

// `path` (UTF-8, as every path in the program is: the command line's too, ProgramArguments) as
// the system's wide calls take it: a shorter one as it is, a longer one made absolute and in
// its long form. Empty when it is empty, no valid UTF-8, or the system can't make it absolute.
std::wstring system_path(const std::string& path);

}  // namespace cartflash::cartdump
