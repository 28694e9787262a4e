// The Linux mount table as the drive model reads it: mount table and sysfs readers, the
// emulated device's volumes, sticky letter assignment and device path mapping.
#include "platform/linux_drives.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace cartflash {

namespace {

constexpr char kEscape = '\\';
constexpr int kOctalDigits = 3;  // the mount table writes every escape as three digits
constexpr int kOctalBase = 8;
constexpr int kMaxEscapedByte = 0377;

// Positions of the fields in a mount table line (0-based), before the " - " separator.
constexpr std::size_t kDeviceNumberField = 2;
constexpr std::size_t kMountPointField = 4;
constexpr std::size_t kLeadingFields = kMountPointField + 1;
// Optional fields follow the mount options; this one ends them, and the filesystem type is
// the field after it.
constexpr std::string_view kOptionalFieldsEnd = "-";

constexpr char kRemovableSet = '1';

bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(line.find(' ', start), line.size());
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

// The sysfs folder of the disk behind sysfs block folder `block`. A partition's folder holds a
// `partition` file and sits inside its disk's folder; the kernel resolves ".." after the
// dev/block link, so the parent is reached through the link itself.
std::string disk_folder(const std::string& block) {
    return file_exists(block + "/partition") ? block + "/.." : block;
}

std::string block_folder(const std::string& sysfs_root, std::string_view device_number) {
    return sysfs_root + "/dev/block/" + std::string(device_number);
}

// Whether the disk behind sysfs block folder `block` is removable.
bool disk_is_removable(const std::string& block) {
    const std::optional<std::string> flag = read_text_file(disk_folder(block) + "/removable");
    return flag.has_value() && !flag->empty() && (*flag)[0] == kRemovableSet;
}

// The filesystem type of a mount table line split into fields; empty when the line has none.
std::string_view filesystem_type(const std::vector<std::string_view>& fields) {
    for (std::size_t i = kLeadingFields; i + 1 < fields.size(); ++i) {
        if (fields[i] == kOptionalFieldsEnd) {
            return fields[i + 1];
        }
    }
    return {};
}

// "MAJ:MIN" as the mount table writes a device number.
bool parse_device_number(std::string_view text, std::uint32_t& major, std::uint32_t& minor) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const char* const begin = text.data();
    const char* const middle = begin + colon;
    const char* const end = begin + text.size();
    const auto [major_end, major_error] = std::from_chars(begin, middle, major);
    const auto [minor_end, minor_error] = std::from_chars(middle + 1, end, minor);
    return major_error == std::errc{} && major_end == middle && minor_error == std::errc{} &&
           minor_end == end && colon > 0;
}

}  // namespace

std::string decode_mount_field(std::string_view field) {
    std::string decoded;
    decoded.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == kEscape) {
            const std::string_view digits = field.substr(i + 1, kOctalDigits);
            if (digits.size() == kOctalDigits &&
                std::all_of(digits.begin(), digits.end(), is_octal_digit)) {
                int value = 0;
                for (const char digit : digits) {
                    value = value * kOctalBase + (digit - '0');
                }
                if (value <= kMaxEscapedByte) {
                    decoded += static_cast<char>(value);
                    i += kOctalDigits;
                    continue;
                }
            }
        }
        decoded += field[i];
    }
    return decoded;
}

std::optional<std::string> read_text_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        return std::nullopt;
    }
    return text.str();
}

std::vector<MountEntry> mount_entries(std::string_view mountinfo) {
    std::vector<MountEntry> entries;
    std::size_t at = 0;
    while (at < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', at);
        if (end == std::string_view::npos) {
            end = mountinfo.size();
        }
        const std::vector<std::string_view> fields = split_fields(mountinfo.substr(at, end - at));
        at = end + 1;
        if (fields.size() >= kLeadingFields) {
            entries.push_back(MountEntry{std::string(fields[kDeviceNumberField]),
                                         decode_mount_field(fields[kMountPointField]),
                                         std::string(filesystem_type(fields))});
        }
    }
    return entries;
}

std::vector<DriveMount> drive_mounts(std::string_view mountinfo, const std::string& sysfs_root) {
    // Mount point -> the topmost mount on it (nullopt when that one can be no drive).
    std::map<std::string, std::optional<DriveMount>> by_path;
    for (const MountEntry& entry : mount_entries(mountinfo)) {
        DriveMount mount{entry.mount_point};
        if (!parse_device_number(entry.device_number, mount.major, mount.minor)) {
            continue;
        }
        if (entry.filesystem_type == kEmulatedDeviceType) {
            mount.removable = true;  // it stands for the device's removable drive
            by_path[entry.mount_point] = mount;
            continue;
        }
        const std::string block = block_folder(sysfs_root, entry.device_number);
        if (!file_exists(block)) {
            by_path[entry.mount_point] = std::nullopt;
            continue;
        }
        mount.removable = disk_is_removable(block);
        by_path[entry.mount_point] = mount;
    }
    std::vector<DriveMount> mounts;
    for (auto& [path, mount] : by_path) {
        if (mount.has_value()) {
            mounts.push_back(std::move(*mount));
        }
    }
    return mounts;  // std::map keeps them in mount-point order
}

void assign_letters(DriveTable& table, const std::vector<DriveMount>& mounts) {
    const auto first = table.begin() + kFirstMountedDrive;
    const auto end = table.begin() + kLastMountedDrive + 1;
    const auto take = [](DriveSlot& slot, const DriveMount& mount) {
        slot = DriveSlot{mount.mount_point, mount.major, mount.minor, true, mount.removable};
    };
    for (DriveSlot& slot : table) {
        slot.present = false;
        slot.removable = false;
    }
    // Mount points that hold a letter first, so that no new one takes it.
    std::vector<const DriveMount*> unlettered;
    for (const DriveMount& mount : mounts) {
        const auto slot = std::find_if(
            first, end, [&](const DriveSlot& s) { return s.mount_point == mount.mount_point; });
        if (slot == end) {
            unlettered.push_back(&mount);
        } else {
            take(*slot, mount);
        }
    }
    // Then the new ones, in mount-point order: a free letter, else one whose mount has gone.
    for (const DriveMount* mount : unlettered) {
        auto slot =
            std::find_if(first, end, [](const DriveSlot& s) { return s.mount_point.empty(); });
        if (slot == end) {
            slot = std::find_if(first, end, [](const DriveSlot& s) { return !s.present; });
        }
        if (slot == end) {
            return;  // every letter is in use
        }
        take(*slot, *mount);
    }
}

std::optional<std::uint32_t> logical_block_size(const std::string& sysfs_root, std::uint32_t major,
                                                std::uint32_t minor) {
    const std::string block =
        block_folder(sysfs_root, std::to_string(major) + ":" + std::to_string(minor));
    const std::optional<std::string> text =
        read_text_file(disk_folder(block) + "/queue/logical_block_size");
    if (!text.has_value()) {
        return std::nullopt;
    }
    std::uint32_t size = 0;
    const char* const end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, size);
    if (error != std::errc{} || stop == text->data() || (stop != end && *stop != '\n')) {
        return std::nullopt;
    }
    return size;
}

std::uint32_t present_mask(const DriveTable& table) {
    std::uint32_t mask = 0;
    for (int index = 0; index < kDriveLetterCount; ++index) {
        if (table[index].present) {
            mask |= std::uint32_t{1} << index;
        }
    }
    return mask;
}

std::optional<DevicePath> split_device_path(std::string_view path) {
    constexpr std::size_t kPrefixLength = 2;  // letter and colon
    if (path.size() <= kPrefixLength || path[1] != ':') {
        return std::nullopt;
    }
    const char letter = path[0];
    DevicePath split;
    if (letter >= 'A' && letter <= 'Z') {
        split.index = letter - 'A';
    } else if (letter >= 'a' && letter <= 'z') {
        split.index = letter - 'a';
    } else {
        return std::nullopt;
    }
    std::string_view rest = path.substr(kPrefixLength);
    while (!rest.empty() && (rest.front() == kEscape || rest.front() == '/')) {
        rest.remove_prefix(1);
    }
    split.relative.assign(rest);
    std::replace(split.relative.begin(), split.relative.end(), kEscape, '/');
    if (split.relative.empty()) {
        return std::nullopt;
    }
    // No component may climb out of the drive.
    std::size_t start = 0;
    while (start <= split.relative.size()) {
        const std::size_t end = std::min(split.relative.find('/', start), split.relative.size());
        if (std::string_view(split.relative).substr(start, end - start) == "..") {
            return std::nullopt;
        }
        start = end + 1;
    }
    return split;
}

}  // namespace cartflash
