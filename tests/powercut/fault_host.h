// A host that stands between the program and the emulated device and injects faults at a
// chosen point of one run of the program: a power cut at its k-th command (before the command
// runs, after it ran, or in the middle of a block write), a send whose write or whose flush at
// the close fails at its n-th send, or a status file that is missing, empty, short or
// unreadable at its n-th reply read.
//
// Everything else is passed through to the emulated device, whose virtual clock and records
// stay the ground truth. Commands are the device's good packets, counted from 1 at the start
// of each run; a block write is four of them in one send.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "emulator/emulated_platform.h"
#include "platform/pass_through_platform.h"
#include "platform/platform.h"

namespace cartflash::powercut {

enum class CutKind {
    before,  // power goes as the command arrives: it does not run
    after,   // the command runs, then power goes before anything else happens
    torn,    // a block-write packet runs with only part of its data, then power goes
};

struct Cut {
    CutKind kind = CutKind::before;
    std::uint32_t command = 1;     // 1-based, among the run's good packets
    std::uint32_t torn_bytes = 0;  // with CutKind::torn: data bytes that reach flash
};

enum class StatusFault {
    missing,     // the status file can't be opened
    empty,       // it opens, and a read gets no bytes
    short_read,  // it opens, and a read gets only its first byte
    unreadable,  // it opens, and the read fails
};

struct RunFaults {
    std::optional<Cut> cut;
    std::optional<std::uint32_t> send_fails_at;  // 1-based send of the run: its write fails
    // 1-based send of the run: its close fails to flush, and the command never reaches the
    // device.
    std::optional<std::uint32_t> flush_fails_at;
    std::optional<std::uint32_t> status_fault_at;  // 1-based status-file open of the run
    StatusFault status_fault = StatusFault::missing;
};

class FaultHost final : public PassThroughPlatform {
public:
    explicit FaultHost(emulator::EmulatedPlatform& device)
        : PassThroughPlatform(device), device_(device) {}

    // Starts counting a new run with these faults.
    void start_run(const RunFaults& faults);
    // Whether the run's cut took the power.
    bool cut_happened() const { return cut_happened_; }
    std::uint32_t sends() const { return sends_; }
    std::uint32_t status_reads() const { return status_reads_; }
    // The device's commands since the run started.
    std::uint32_t run_commands() const;

    FileHandle open_for_reading(const char* path) override;
    bool read(FileHandle file, void* buffer, std::uint32_t length, std::uint32_t& count) override;
    FileHandle create_for_writing(const char* path) override;
    bool write(FileHandle file, const void* data, std::uint32_t length,
               std::uint32_t& count) override;
    bool close(FileHandle file) override;

private:
    void arm_cut(std::uint32_t packets_in_send);
    bool is_device_file(const char* path, const char* name) const;

    emulator::EmulatedPlatform& device_;
    RunFaults faults_;
    std::size_t commands_at_start_ = 0;
    bool cut_happened_ = false;
    bool cut_armed_ = false;
    std::uint32_t sends_ = 0;
    std::uint32_t status_reads_ = 0;
    std::map<FileHandle, std::uint32_t> command_files_;  // open command files: their send (0:
                                                         // none yet)
    std::uint32_t packets_in_send_ = 0;                  // of the send being closed
    std::optional<FileHandle> faulty_status_;            // the open status file that misbehaves
};

}  // namespace cartflash::powercut
