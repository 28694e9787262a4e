// The process-wide choice of platform, and the device lock every program takes through it.
#include "platform/platform.h"

#include "platform/device_lock.h"

namespace cartflash {

namespace {
// The one platform record of the process; null until a platform is chosen, which means the
// native one.
Platform* active_platform = nullptr;
}  // namespace

Platform& platform() {
    return active_platform != nullptr ? *active_platform : native_platform();
}

void use_platform(Platform& chosen) {
    active_platform = &chosen;
}

DeviceLock::DeviceLock() : system_(platform()) {
    if (system_.device_lock_holds_ > 0) {
        outcome_ = LockOutcome::taken;  // the process holds it already: one more taking
    } else {
        outcome_ = system_.lock_devices();
    }
    if (outcome_ == LockOutcome::taken) {
        ++system_.device_lock_holds_;
    }
}

DeviceLock::~DeviceLock() {
    if (held() && --system_.device_lock_holds_ == 0) {
        system_.unlock_devices();  // on the platform it was taken from
    }
}

}  // namespace cartflash
