// The emulated device as a volume: the file operations of a mounted filesystem mapped onto the
// device model. It knows nothing of FUSE (fuse_volume.cpp adapts it), so that it runs in tests
// on a virtual clock.
//
// The volume's root holds the device's three files while the device is there: CMD.CMD (what
// the host last wrote), T-DRIVER.DMP (the status file, kStatusFileSize bytes) and DUMP.ROM
// (the dump file). While the device reboots or has lost power, the root is empty and every
// lookup of a file fails with ENOENT.
//
// A command runs when the host pushes the command file out after changing it: at the first
// flush of that handle, which is its close (close() waits for it, so the reply read that
// follows sees its effect) or a sync before it (fsync, FlushFileBuffers). A flush that fails
// makes that call fail: Wine drops the result of a close, not that of FlushFileBuffers. Each handle
// keeps its own bytes; a truncating open starts them empty, any other open starts them from
// the file's last contents.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/cartemu/volume.h"
#include "emulator/cartemu/volume_log.h"
#include "emulator/device_model.h"

namespace cartflash::emulator {

enum class VolumeFile { command, status, dump };

inline constexpr std::array<std::string_view, 3> kVolumeFileNames{"CMD.CMD", "T-DRIVER.DMP",
                                                                  "DUMP.ROM"};

// The device file a volume path ("/CMD.CMD") names; nothing for any other path.
std::optional<VolumeFile> volume_file_at(std::string_view path);

// Faults of the link between the host and the device (the device's own are DeviceFaults).
struct VolumeFaults {
    // The flush of send number N (command files closed after a change, counted from 1 since
    // the mount) fails with EIO, as when the drive is pulled mid-send: its packets never reach
    // the device, and the host's close reports the failure.
    std::optional<std::uint32_t> fail_flush;
};

class DeviceVolume final : public Volume {
public:
    // `state_path` empty: no state file is kept. `save_path`: the file that keeps the
    // cartridge's battery RAM (written back at unmount, and with a state file after every
    // command that changed the RAM); empty: none.
    DeviceVolume(DeviceModel& model, VolumeClock& clock, VolumeLog& log, std::string state_path,
                 std::string save_path = {});

    // The file operations, as Volume describes them.
    int getattr(std::string_view path, VolumeEntry& entry) override;
    int readdir(std::string_view path, std::vector<std::string>& names) override;
    int open(std::string_view path, int flags, std::uint64_t& handle) override;
    int read(std::uint64_t handle, std::uint64_t offset, std::uint8_t* buffer,
             std::uint32_t size) override;
    int write(std::uint64_t handle, std::uint64_t offset, const std::uint8_t* data,
              std::uint32_t size) override;
    int truncate(std::string_view path, std::optional<std::uint64_t> handle,
                 std::uint64_t size) override;
    int flush(std::uint64_t handle) override;
    int release(std::uint64_t handle) override;
    int accept(std::string_view path) override;

    VolumeFaults faults;

    // The volume is going away: saves the state file and the battery RAM, and writes the
    // log's summary.
    void unmounted() override;

    // Saves the state file now. Failure: false, with a note in the log.
    bool save_state_now();

    // Writes the battery RAM to the save file when it changed since it was last written.
    // Failure: false, with a note in the log.
    bool keep_save_now();

    const std::vector<std::uint8_t>& command_file() const { return command_file_; }

private:
    struct Handle {
        VolumeFile file = VolumeFile::status;
        bool writable = false;
        bool changed = false;  // written or truncated since the open or the last flush
        std::uint32_t writes = 0;
        std::vector<std::uint8_t> bytes;  // the command file as this handle sees it
    };

    // Times one request and counts it in the log.
    class Request {
    public:
        explicit Request(DeviceVolume& volume);
        ~Request();
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;
        std::uint64_t started_us() const { return started_us_; }
        std::uint64_t elapsed_us() const;

    private:
        DeviceVolume& volume_;
        std::uint64_t started_us_;
    };

    std::uint64_t now_ms() { return clock_.now_us() / kMicrosecondsPerMillisecond; }
    // Whether the device shows its files now; logs the moments it goes and comes back.
    bool present();
    std::uint64_t size_of(VolumeFile file);
    int run_commands(Handle& handle, const Request& request);

    static constexpr std::uint64_t kMicrosecondsPerMillisecond = 1000;

    DeviceModel& model_;
    VolumeClock& clock_;
    VolumeLog& log_;
    std::string state_path_;
    PersistentState saved_;  // the device as the state file holds it (or as it was mounted)
    std::string save_path_;
    std::uint64_t kept_save_writes_ = 0;  // the RAM's writes when the save file was written

    std::map<std::uint64_t, Handle> handles_;
    std::uint64_t next_handle_ = 1;
    std::vector<std::uint8_t> command_file_;  // the command file's contents after the last close
    bool was_present_ = true;
    std::uint32_t sends_ = 0;  // flushes of changed command files, for VolumeFaults
};

}  // namespace cartflash::emulator
