// The volume's log: one decoded line per command packet and per command-file send, one line
// per read of a device file, the device going and coming back, and a summary when the volume
// is unmounted. Also keeps the counts of the summary when there is no log file.
//
// Every line is "<ms since mount> <kind> key=value ...", the time with three decimals:
//   0.000 mount point=/mnt/device identity=N64_PCB20_FW312 ... (how the volume started)
//   ms send bytes=2048 packets=4 writes=1 handled_us=41   (the command file was closed)
//   ms cmd packet=1/4 word=0xE4F0 group=system op=write-block address=0x08004000
//          length=256 seal=good ran=yes                   (one per packet of that send)
//   ms read file=T-DRIVER.DMP offset=32768 length=2048 got=2048 handled_us=9
//   ms gone reason=reboot                                 (the files went away: reboot or
//                                                          power-lost)
//   ms back mode=bootloader identity=BOOT_N64P2_V100      (the first request that found them
//                                                          again)
//   ms note text...                                       (anything else worth saying)
//   ms summary commands=N bad_seals=N sends=N writes=N reads=N bytes_written=N
//          bytes_read=N requests=N handled_us=N identity=... mode=...
// Fields without a value for a command (a reboot has no address) show "-". handled_us is the
// time the volume took for the request, from its arrival to its answer (for a send: running
// its packets and saving the state file); the summary's handled_us adds up every request.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "emulator/device_model.h"

namespace cartflash::emulator {

// What the summary counts.
struct VolumeCounts {
    std::uint64_t commands = 0;       // packets that arrived in closed command files
    std::uint64_t bad_seals = 0;      // of those, with a wrong marker, seal or length
    std::uint64_t sends = 0;          // command files closed after a change
    std::uint64_t writes = 0;         // write requests on the command file
    std::uint64_t reads = 0;          // read requests on the status and dump files
    std::uint64_t bytes_written = 0;  // by those writes
    std::uint64_t bytes_read = 0;     // by those reads
    std::uint64_t requests = 0;       // filesystem requests of every kind
    std::uint64_t handled_us = 0;     // time spent answering them
};

// "word=0xE4F0 group=system op=write-block address=0x08004000 length=256 seal=good ran=yes"
// for one packet as the device saw it.
std::string describe_packet(const PacketEvent& event);

// "1234.567": microseconds as milliseconds with three decimals.
std::string format_ms(std::uint64_t microseconds);

class VolumeLog {
public:
    // Lines go to `path` (created anew, written line by line); an empty path keeps the counts
    // only. Failure: ok() is false when the file can't be created.
    explicit VolumeLog(const std::string& path = {});

    bool ok() const { return ok_; }

    void line(std::uint64_t now_us, std::string_view kind, std::string_view fields);
    // A closed command file: its send line and one cmd line per packet.
    void send(std::uint64_t now_us, std::uint32_t bytes, std::uint32_t writes,
              std::uint64_t handled_us, std::span<const PacketEvent> events);
    void read(std::uint64_t now_us, std::string_view file, std::uint64_t offset,
              std::uint32_t length, std::uint32_t got, std::uint64_t handled_us);
    void write_request(std::uint32_t bytes);
    void request(std::uint64_t handled_us);
    void summary(std::uint64_t now_us, std::string_view identity, std::string_view mode);

    const VolumeCounts& counts() const { return counts_; }

private:
    struct CloseFile {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };

    std::unique_ptr<std::FILE, CloseFile> file_;
    bool ok_ = true;
    VolumeCounts counts_;
};

}  // namespace cartflash::emulator
