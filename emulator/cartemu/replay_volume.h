// A recording (recording/recording.h) served back as the device's volume, for
// `cartemu --replay`: the program under test gets, request by request, what the device gave
// when the recording was made, and what it sends must be what was sent then.
//
// The recording holds the program's platform operations; the volume sees the file system's
// requests that they turn into. The mapping, in the recording's order:
//   open (for reading) / create  a request to open that file (by its name; the drive letter
//                                 may differ) for reading / for writing. A failed open for
//                                 reading with "no such file" is answered at the lookup
//                                 before it, where the system asks whether the file is there.
//   read                          the first read request that covers the recorded offset;
//                                 reads of a direct-I/O platform ask for whole sectors around
//                                 it, and get the recorded bytes where they were asked for,
//                                 zeros around them, and the recorded end of file: a short
//                                 recorded read ends the file there, and a further request
//                                 past it gets nothing, as the platform's read loop expects.
//   write                         write requests on that handle whose bytes, together, are
//                                 the recorded bytes exactly (the seal included).
//   close                         the handle's first flush (a sync, or the flush of the
//                                 close); it gets the recorded result. Later flushes and the
//                                 release get 0. A file only read may be closed late: its
//                                 recorded close is passed over when the next request is for
//                                 something else.
//   drive scan, seek, lock, wait  no request: passed over. Waits are not replayed.
// Error numbers are the recording's OS's (a Windows recording's are mapped onto errno values).
//
// At the first request that is not what the recording holds next, one line goes to the log
// ("diverged operation=N recorded=... came=...") and every request from then on gets EIO, so
// that the program fails visibly instead of running on into replies made up for it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "emulator/cartemu/device_volume.h"
#include "emulator/cartemu/volume.h"
#include "emulator/cartemu/volume_log.h"
#include "recording/recording.h"

namespace cartflash::emulator {

class ReplayVolume final : public Volume {
public:
    ReplayVolume(recording::Recording recording, VolumeClock& clock, VolumeLog& log);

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
    // Writes the summary: how much of the recording was played, and whether it diverged.
    void unmounted() override;

    bool diverged() const { return !divergence_.empty(); }
    // The divergence's fields as the log has them; empty while there is none.
    const std::string& divergence() const { return divergence_; }
    // Whether every operation that reaches the volume has been played.
    bool played_whole();
    // The number of the next operation to be played (the count of operations plus one once
    // all are played).
    std::uint64_t next_operation();

private:
    struct Handle {
        VolumeFile file = VolumeFile::status;
        bool writable = false;
        std::uint32_t number = 0;         // the recording's number for the open file
        bool closed = false;              // its recorded close has been answered
        std::uint64_t write_base = 0;     // where the next recorded write starts
        std::uint32_t write_matched = 0;  // bytes of that write that came already
    };

    // The recorded read being served, for the requests of one platform read.
    struct ServedRead {
        std::uint64_t handle = 0;
        std::uint64_t first_request = 0;  // the offset of the request that started it
        const recording::Operation* operation = nullptr;
    };

    const recording::Operation* pending();
    bool reaches_volume(const recording::Operation& operation) const;
    void pass_late_close(std::uint64_t handle_for);
    void played() { ++next_; }
    int diverge(const std::string& came);
    int error_of(const recording::Operation& operation) const;
    int serve(const ServedRead& read, std::uint64_t offset, std::uint8_t* buffer,
              std::uint32_t size) const;
    std::uint64_t size_of(VolumeFile file) const;

    recording::Recording recording_;
    VolumeClock& clock_;
    VolumeLog& log_;
    std::size_t next_ = 0;
    char device_drive_ = 0;                       // the letter the device's files were on
    std::map<std::uint32_t, VolumeFile> opened_;  // recording's file number -> its file
    std::set<std::uint32_t> other_drive_;         // files opened on another drive
    std::map<VolumeFile, std::uint64_t> sizes_;
    std::map<std::uint64_t, Handle> handles_;
    std::uint64_t next_handle_ = 1;
    std::optional<ServedRead> serving_;
    std::optional<VolumeFile> absent_;  // its failed open was answered at the last lookup
    std::uint64_t command_size_ = 0;    // CMD.CMD as the last whole write left it
    std::string divergence_;
};

// A recording's error number as an errno value: a Linux recording's as it is, a Windows
// recording's mapped (file or path not found, drive not ready: ENOENT; access denied: EACCES;
// a sharing violation: EBUSY; anything else, and 0: EIO).
int replay_errno(const std::string& os, std::uint32_t error);

}  // namespace cartflash::emulator
