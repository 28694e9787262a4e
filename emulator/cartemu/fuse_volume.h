// The device volume mounted with libfuse 3 (high-level API): the checks before mounting, the
// mount with filesystem type fuse.cartemu, the request loop and the unmount.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "emulator/cartemu/cartemu_options.h"
#include "emulator/cartemu/volume.h"

namespace cartflash::emulator {

// The real monotonic clock, counted from its construction (the mount).
class SteadyVolumeClock final : public VolumeClock {
public:
    SteadyVolumeClock();
    std::uint64_t now_us() override;

private:
    std::int64_t start_ns_;
};

// Why no volume can be mounted on this system, in one line: /dev/fuse is missing or not
// usable, or no mount helper is at hand for a user other than root. Empty when one can.
std::string fuse_unavailable_reason();

// Whether a volume can be mounted at `mount_point` here: FUSE can be used (above), the mount
// point is a directory and holds no cartemu volume yet. Failure: false with `error` saying
// what is wrong, in one line.
bool can_mount_at(const std::string& mount_point, std::string& error);

// Mounts `volume`, detaches from the terminal unless in the foreground, and answers requests
// until the volume is unmounted or SIGINT, SIGTERM or SIGHUP ends it (then it unmounts
// itself; a signal that came before the loop ends it at once). Once it serves, it writes
// "ready" to `settings.ready_fd` and closes it. `finished` runs after the loop, before the
// unmount returns. Result: 0, or 1 when the mount failed (with `error` set; nothing was
// mounted).
int serve_volume(Volume& volume, const ServeSettings& settings,
                 const std::function<void()>& finished, std::string& error);

}  // namespace cartflash::emulator
