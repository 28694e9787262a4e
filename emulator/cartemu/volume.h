// What cartemu's FUSE side (fuse_volume.cpp) serves: the file operations of a mounted volume,
// answered by the emulated device (DeviceVolume) or by a recording played back
// (ReplayVolume). Neither knows anything of FUSE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cartflash::emulator {

// Microseconds since the volume was mounted, never going back.
class VolumeClock {
public:
    virtual ~VolumeClock() = default;
    virtual std::uint64_t now_us() = 0;
};

// What a lookup finds.
struct VolumeEntry {
    bool directory = false;
    bool writable = false;
    std::uint64_t size = 0;
};

class Volume {
public:
    virtual ~Volume() = default;

    // Paths are the volume's ("/", "/CMD.CMD"). Results: 0 (or a byte count for read and
    // write), or a negative errno value.
    virtual int getattr(std::string_view path, VolumeEntry& entry) = 0;
    virtual int readdir(std::string_view path, std::vector<std::string>& names) = 0;
    // `flags` as open(2) takes them (O_CREAT for a create).
    virtual int open(std::string_view path, int flags, std::uint64_t& handle) = 0;
    virtual int read(std::uint64_t handle, std::uint64_t offset, std::uint8_t* buffer,
                     std::uint32_t size) = 0;
    virtual int write(std::uint64_t handle, std::uint64_t offset, const std::uint8_t* data,
                      std::uint32_t size) = 0;
    // With a handle: that handle's bytes; without: the file's contents.
    virtual int truncate(std::string_view path, std::optional<std::uint64_t> handle,
                         std::uint64_t size) = 0;
    // A close's flush or a sync of the handle.
    virtual int flush(std::uint64_t handle) = 0;
    virtual int release(std::uint64_t handle) = 0;
    // A request that changes nothing on the device (a sync, new times, owner or mode): 0 when
    // `path` is there.
    virtual int accept(std::string_view path) = 0;
    // The volume is going away (its summary, its state).
    virtual void unmounted() = 0;
};

}  // namespace cartflash::emulator
