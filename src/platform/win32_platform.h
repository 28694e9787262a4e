// What the Windows platform offers beyond the portable interface: the name of its device lock
// and a platform with a lock of another name, so that tests of the lock keep off the real one.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace cartflash {

// The named mutex of the host-wide device lock, in the global namespace of the machine.
inline constexpr char kDeviceLockName[] = "Global\\cartflash-device-lock";

// The Windows platform with its device lock under `lock_name`; native_platform() is the one
// under kDeviceLockName.
std::unique_ptr<Platform> make_win32_platform(std::string lock_name);

}  // namespace cartflash
