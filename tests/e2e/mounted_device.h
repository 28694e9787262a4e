// A cartemu volume for one end-to-end test: a temporary folder with the mount point, the
// volume's log and its state file; cartemu started in the foreground and ended (it unmounts
// itself) whatever happens; the log read back as records; the state file decoded.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulator/device_model.h"
#include "process.h"

namespace cartflash::e2e {

namespace fs = std::filesystem;

// Why a volume can't be mounted here, as `cartemu --check` says it (no usable /dev/fuse, no
// mount helper for a user other than root); empty when it can.
std::string fuse_unavailable_reason();

// With `private_namespace`, puts this process in a mount namespace of its own, where no other
// cartemu volume is seen, and a network namespace of its own, where cartflash's host-wide
// device lock is this test's alone, so that tests running at once each find only their own
// device and never refuse each other. That needs root; elsewhere (and without
// `private_namespace`: Wine's server must see the volume) the tests take turns (take_turns)
// instead. Result: empty, or why the test can't go on (no turn can be taken, or another
// volume is mounted where this process sees it).
std::string isolate_from_other_volumes(bool private_namespace);

// A turn with the other end-to-end tests and the scripts (scripts/lib.sh's take_turns, the
// same lock): the lock's descriptor, held while it is open, or -1 with `error` saying why.
struct Turn {
    int lock = -1;
    std::string error;
};

// Waits for the lock file e2e.lock in `folder` and takes it. `folder` is made with mode 0700
// when missing, and used only when it is no link, this user's, and closed to everyone else, so
// that no other user can have planted a link in it; the lock file is opened without following
// a link all the same. A fixed name in a shared folder would let another user redirect the
// file, or hold it and keep the tests out.
Turn take_turns(const fs::path& folder);

// Where the turns are taken: ${TMPDIR:-/tmp}/cartflash-UID, as scripts/lib.sh names it.
fs::path turns_folder();

// Why an end-to-end case can't run here, the first that holds: `tool_skip` (the program under
// test isn't there), no FUSE, or no way to isolate from other volumes (after isolating this
// process when it can); empty when the case can go on.
std::string skip_reason(const std::string& tool_skip, bool private_namespace);

// The program under test and how to run it.
struct Tool {
    std::vector<std::string> argv;
    std::string mount_point;        // empty: a mount point of the test's own
    bool private_namespace = true;  // false under Wine: its server opens the files
    bool wine = false;
    std::string skip;  // why it can't run here
};

// The native `program`; or, `under_wine`, the .exe that the environment variable
// `exe_variable` names, run by CARTFLASH_E2E_WINE (default: wine) on the volume mounted at
// CARTFLASH_E2E_WINE_MOUNT (scripts/windows-tests.sh sets them; a skip reason without them).
Tool tool_under_test(bool under_wine, const std::string& program, const char* exe_variable);

// One line of the volume's log: "<ms> <kind> key=value ...".
struct LogRecord {
    double ms = 0;
    std::string kind;
    std::map<std::string, std::string> fields;
    std::string text;  // the whole line, for messages
    std::string get(const std::string& key) const;
};

std::vector<LogRecord> parse_log(const std::string& text);

class MountedDevice {
public:
    // A volume on a mount point of its own in a new temporary folder; or, with `mount_point`,
    // on that folder (a Wine drive's target), which is left in place.
    explicit MountedDevice(const std::string& mount_point = {});
    ~MountedDevice();
    MountedDevice(const MountedDevice&) = delete;
    MountedDevice& operator=(const MountedDevice&) = delete;

    // Starts cartemu with `options` and its own --log (a new file per mount), --state and -f,
    // and waits (at most 10 s) until its --ready-fd says the volume is mounted.
    // Failure: false, with error() saying why (and cartemu's own output).
    bool mount(const std::vector<std::string>& options);
    // Ends cartemu with SIGTERM: it unmounts, saves the state file and writes its summary.
    // Result: true when it did so and exited with 0.
    bool unmount();

    const fs::path& mount_point() const { return mount_point_; }
    const fs::path& state_path() const { return state_path_; }
    fs::path log_path() const;
    const std::string& error() const { return error_; }

    // The log of the current (or the last) mount.
    std::vector<LogRecord> log() const;
    std::string log_text() const;
    // The state file as the volume left it. Failure: nullopt.
    std::optional<emulator::PersistentState> state() const;
    // Waits, for real, until the status file shows `identity`, at most `deadline`.
    bool wait_for_identity(const std::string& identity, std::chrono::milliseconds deadline) const;

private:
    bool mounted_here() const;

    fs::path folder_;
    fs::path mount_point_;
    fs::path state_path_;
    bool own_mount_point_ = true;
    int mounts_ = 0;
    BackgroundProcess cartemu_;
    std::string error_;
};

}  // namespace cartflash::e2e
