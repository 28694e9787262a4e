// cartemu: the emulated N64 cartridge reader/writer as a mounted volume, for the real cartflash
// (or anything else) to find as a removable drive. The device itself is the device model; this
// program reads the command line, loads the state file, mounts and serves the volume, and
// saves the state and writes the log's summary when it is unmounted.
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cartflash/firmware_payload.h"
#include "emulator/cartemu/cartemu_options.h"
#include "emulator/cartemu/device_volume.h"
#include "emulator/cartemu/fuse_volume.h"
#include "emulator/cartemu/replay_volume.h"
#include "emulator/cartemu/state_file.h"
#include "emulator/cartemu/volume_log.h"

namespace {

using namespace cartflash::emulator;

constexpr int kFailure = 1;
constexpr int kUsage = 2;  // the command line is wrong: nothing was tried
// --check: this system offers no usable FUSE (the status test runners take for "skipped").
constexpr int kNoFuse = 77;
constexpr char kProgram[] = "cartemu";

int fail(const std::string& message, int status = kFailure) {
    std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
    return status;
}

std::string hex_serial(const std::array<std::uint8_t, kSerialSize>& serial) {
    std::string text;
    constexpr std::size_t kDigitsPerByte = 3;  // two digits and the terminator
    for (const std::uint8_t byte : serial) {
        std::array<char, kDigitsPerByte> digits{};
        std::snprintf(digits.data(), digits.size(), "%02X", byte);
        text += digits.data();
    }
    return text;
}

std::string mode_text(const std::optional<Mode>& mode) {
    if (!mode) {
        return "as-booted";
    }
    return *mode == Mode::application ? "application" : "bootloader";
}

// --check [MOUNT_POINT]: whether a volume can be mounted, without mounting one.
int check(const std::string& mount_point) {
    if (const std::string reason = fuse_unavailable_reason(); !reason.empty()) {
        fail(reason);
        return kNoFuse;
    }
    std::string error;
    if (!mount_point.empty() && !can_mount_at(mount_point, error)) {
        return fail(error);
    }
    return 0;
}

// --replay FILE: the recording served instead of the device. Result: 0 when the whole
// recording was played and nothing diverged, 1 otherwise.
int replay(const CartemuOptions& options, VolumeLog& log) {
    std::ifstream file(options.replay_path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file) {
        return fail("--replay: cannot read " + options.replay_path);
    }
    std::string error;
    std::optional<cartflash::recording::Recording> recording =
        cartflash::recording::read_recording(text.str(), error);
    if (!recording) {
        return fail("--replay: " + options.replay_path + ": " + error);
    }
    const std::size_t operations = recording->operations.size();
    log.line(0, "mount",
             "point=" + options.serve.mount_point + " replay=" + options.replay_path +
                 " program=" + recording->header.program + " os=" + recording->header.os +
                 " operations=" + std::to_string(operations));
    SteadyVolumeClock clock;
    ReplayVolume volume(std::move(*recording), clock, log);
    if (serve_volume(
            volume, options.serve, [&volume] { volume.unmounted(); }, error) != 0) {
        return fail(error);
    }
    if (volume.diverged()) {
        return fail("the replay diverged: " + volume.divergence());
    }
    if (!volume.played_whole()) {
        return fail("the replay stopped at operation " + std::to_string(volume.next_operation()) +
                    " of " + std::to_string(operations));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::uint8_t> image(cartflash::FirmwareImageAsBuilt.begin(),
                                          cartflash::FirmwareImageAsBuilt.end());
    ParseResult parsed = parse_cartemu_options(argc, argv, image);
    switch (parsed.outcome) {
        case ParseOutcome::help:
            std::fputs(kCartemuUsage, stdout);
            return 0;
        case ParseOutcome::version:
            std::printf("%s %s\n", kProgram, CARTFLASH_VERSION);
            return 0;
        case ParseOutcome::error:
            return fail(parsed.error, kUsage);
        case ParseOutcome::check:
            return check(parsed.options.serve.mount_point);
        case ParseOutcome::run:
            break;
    }
    CartemuOptions& options = parsed.options;

    std::string error;
    if (!can_mount_at(options.serve.mount_point, error)) {
        return fail(error);
    }

    // The device as the state file keeps it, or as the options make it.
    PersistentState state = options.initial;
    bool loaded = false;
    if (!options.state_path.empty()) {
        switch (load_state(options.state_path, state, error)) {
            case StateLoad::loaded:
                loaded = true;
                options.config.application_identity = state.application_identity;
                break;
            case StateLoad::missing:
                break;
            case StateLoad::unreadable:
                return fail(error);
        }
    }

    VolumeLog log(options.log_path);
    if (!log.ok()) {
        return fail("--log: cannot create " + options.log_path);
    }
    if (!options.replay_path.empty()) {
        return replay(options, log);
    }
    DeviceModel model(options.config, state, options.mode);
    model.faults = options.faults;
    SteadyVolumeClock clock;
    DeviceVolume volume(model, clock, log, options.state_path, options.save_path);
    volume.faults = options.volume_faults;

    log.line(0, "mount",
             "point=" + options.serve.mount_point + " identity=" + state.application_identity +
                 " bootloader=" + options.config.bootloader_identity +
                 " serial=" + hex_serial(state.serial) +
                 " new_version=" + std::to_string(options.config.new_version) +
                 " reboot_ms=" + std::to_string(options.config.reboot_ms) +
                 " flash=" + (loaded ? std::string("state") : options.flash_source) +
                 " mode=" + mode_text(options.mode) +
                 " now=" + (model.mode(0) == Mode::application ? "application" : "bootloader") +
                 " state=" + (options.state_path.empty() ? "-" : options.state_path));
    if (loaded && !options.overridden_by_state.empty()) {
        std::string given;
        for (const std::string& option : options.overridden_by_state) {
            given += (given.empty() ? "" : " ") + option;
        }
        log.line(0, "note", "the state file holds the device; not used: " + given);
    }
    const int status = serve_volume(
        volume, options.serve, [&volume] { volume.unmounted(); }, error);
    if (status != 0) {
        return fail(error);
    }
    return 0;
}
