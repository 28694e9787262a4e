// The host-wide device lock as programs hold it: for a scope, on the platform in use.
#pragma once

#include "platform/platform.h"

namespace cartflash {

// Holds the platform's host-wide device lock for its lifetime: taken on construction (never
// waiting), given back when it goes. A caller takes it before its first command and keeps it
// until it has sent its last one, across reboots of the device. A DeviceLock made while
// another one holds the lock of the same platform counts as a taking of its own, and the lock
// goes with the last of them; the platform itself is asked only by the first.
class DeviceLock {
public:
    DeviceLock();
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // What the platform answered (taken for a nested taking).
    LockOutcome outcome() const { return outcome_; }
    bool held() const { return outcome_ == LockOutcome::taken; }

private:
    Platform& system_;
    LockOutcome outcome_ = LockOutcome::failed;
};

}  // namespace cartflash
