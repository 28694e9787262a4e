// The fuzz targets' stand-in for the host: the empty host of the emulator (no drives, no files,
// a console that keeps its text for the target's checks, a virtual clock). Targets derive from
// it and fill in the file services their input describes.
#pragma once

#include "emulator/null_platform.h"
#include "platform/platform.h"

namespace cartflash::fuzz {

using QuietPlatform = emulator::NullPlatform;

// Makes `stand_in` the platform for one run and goes back to the native one afterwards, so
// that no platform pointer outlives the stand-in.
class ScopedPlatform {
public:
    explicit ScopedPlatform(Platform& stand_in) { use_platform(stand_in); }
    ~ScopedPlatform() { use_platform(native_platform()); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

}  // namespace cartflash::fuzz
