// cartflash --record FILE: the update run inside a session recording.
#include <cstdio>
#include <memory>

#include "cartflash/update_tool.h"
#include "cartflash_version.h"
#include "platform/session_recording.h"

namespace cartflash {

namespace {
// Runs the update between the start and finish of a session recording, and keeps recording errors
// apart from the update's own status.
constexpr int kExitBadArgument = 2;
}  // namespace

int run_recorded_update(const std::string& record_path, std::span<const char* const> argv) {
    std::string error;
    const std::unique_ptr<SessionRecording> session =
        SessionRecording::start(record_path, "cartflash", CARTFLASH_VERSION, argv, error);
    // The recording must exist before the update starts; without it run_update() is never called.
    if (!session) {
        std::fprintf(stderr, "cartflash: %s\n", error.c_str());
        return kExitBadArgument;
    }
    const int status = run_update();
    // A complaint is only printed: the update's status is returned regardless.
    if (const std::string complaint = session->finish(status); !complaint.empty()) {
        std::fprintf(stderr, "cartflash: %s\n", complaint.c_str());
    }
    return status;
}

}  // namespace cartflash
