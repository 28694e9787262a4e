// cartemu's command line: what the device is, how it starts, its faults, and where the volume,
// its log and its state file go.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "emulator/cartemu/device_volume.h"
#include "emulator/device_model.h"

namespace cartflash::emulator {

// How the volume is served: where, in the foreground or as a daemon, and whom to tell.
struct ServeSettings {
    std::string program;  // argv[0], for libfuse's messages
    std::string mount_point;
    bool foreground = false;
    bool debug = false;
    int ready_fd = -1;  // --ready-fd: where "ready" goes once the volume serves; -1: nowhere
};

struct CartemuOptions {
    ServeSettings serve;
    DeviceConfig config;
    // The device as it starts when no state file holds it yet.
    PersistentState initial;
    std::string flash_source = "old";  // how `initial.flash` was made, for the log
    std::optional<Mode> mode;          // nothing: as the bootloader decides
    DeviceFaults faults;
    VolumeFaults volume_faults;
    std::string state_path;   // empty: none
    std::string save_path;    // --save: where the battery RAM is kept; empty: none
    std::string log_path;     // empty: none
    std::string replay_path;  // --replay: the recording to serve; empty: the device
    bool check = false;       // only say whether a volume can be mounted (ParseOutcome::check)
    // Options that a loaded state file overrides, as given (for the note in the log).
    std::vector<std::string> overridden_by_state;
};

// check: --check, whose mount point is optional (empty when none was given).
enum class ParseOutcome { run, check, help, version, error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::error;
    CartemuOptions options;
    std::string error;  // one line, for ParseOutcome::error
};

// Reads the command line. `image` is the development image (`--flash image`).
ParseResult parse_cartemu_options(int argc, char** argv, const std::vector<std::uint8_t>& image);

// The text of --help (cartemu_usage.cpp).
extern const char* const kCartemuUsage;

}  // namespace cartflash::emulator
