// Fuzzes the Linux drive table: mount table parsing against a small sysfs fixture, letter
// assignment over a run of changing mount tables, and device paths mapped onto the
// mounted folders.
//
// Input: pieces separated by zero bytes. Even pieces (0, 2, ...) are mount table texts, each
// brought into one drive table in turn; odd pieces are device paths ("E:\CMD.CMD") looked up
// in the table as it stands, and also taken as mount points to escape and parse back.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_input.h"
#include "platform/linux_drives.h"
#include "tests/linux_device_paths.h"

namespace cartflash::fuzz {
namespace {

namespace fs = std::filesystem;

// A zero byte cannot occur in a Linux path, so as separator it costs the inputs no path worth
// testing, and no piece handed on contains one.
constexpr char kPieceSeparator = '\0';
constexpr int kFirstLetterIndex = 0;                   // 'A'
// Bit i of a present mask stands for letter 'A' + i, so 0b111 covers indexes 0 to 2.
constexpr std::uint32_t kNeverMountedLetters = 0b111;  // A, B and C
constexpr std::uint32_t kFixtureMajor = 8;             // the removable card's partition, 8:17
constexpr std::uint32_t kFixtureMinor = 17;

// A sysfs tree in miniature, made once for the whole fuzzing process and removed when it
// ends: a fixed disk with a partition, a removable card with a partition, a removable card
// used whole, a loop device, and a dev/block link whose target is missing.
class SysfsFixture {
public:
    // Builds the tree with non-throwing calls. If the temporary directory can't be made, root_
    // stays empty, and the fuzz target stops on that at its first input.
    SysfsFixture() {
        std::error_code error;
        std::string pattern = (fs::temp_directory_path(error) / "cartflash-fuzz-XXXXXX").string();
        // mkdtemp writes the generated name over the X's in place, so it needs the string's own
        // buffer; afterwards `pattern` holds the real path.
        if (error || ::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        root_ = pattern;
        // The link directory has to exist before the first add_disk(), because each disk and
        // partition puts a link into it.
        fs::create_directories(root_ / "dev/block", error);
        add_disk("sda", "8:0", false);
        add_partition("sda", "sda1", "8:1");
        add_disk("sdb", "8:16", true);
        add_partition("sdb", "sdb1", "8:17");
        add_disk("mmcblk0", "179:0", true);
        add_disk("loop0", "7:0", false);
        // A symlink can be created without its target, so this one dangles: the device number is
        // known but leads to no disk.
        link("9:9", "../../devices/virtual/block/gone");
    }
    ~SysfsFixture() {
        // An empty root_ means nothing was created, so there is nothing to remove.
        if (!root_.empty()) {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        }
    }
    // A copy would delete the shared directory in its destructor while the other object still
    // hands out its path.
    SysfsFixture(const SysfsFixture&) = delete;
    SysfsFixture& operator=(const SysfsFixture&) = delete;

    std::string root() const { return root_.string(); }

private:
    fs::path disks() const { return root_ / "devices/virtual/block"; }

    // Makes the disk's directory, its flag file and the number's link. The directory comes first,
    // since an ofstream does not create missing parents.
    void add_disk(const std::string& name, const std::string& number, bool removable) {
        std::error_code error;
        fs::create_directories(disks() / name, error);
        std::ofstream(disks() / name / "removable") << (removable ? "1\n" : "0\n");
        // The target is relative to the link's own directory: from root/dev/block, two levels up
        // is root, so "8:16" resolves to root/devices/virtual/block/sdb.
        link(number, "../../devices/virtual/block/" + name);
    }
    // A partition has no removable flag of its own: its disk says.
    void add_partition(const std::string& disk, const std::string& name,
                       const std::string& number) {
        std::error_code error;
        // The partition's directory sits inside its disk's, so the `removable` file is found one
        // level up from where the link leads.
        fs::create_directories(disks() / disk / name, error);
        std::ofstream(disks() / disk / name / "partition") << "1\n";
        link(number, "../../devices/virtual/block/" + disk + "/" + name);
    }
    void link(const std::string& number, const std::string& target) {
        std::error_code error;
        fs::create_directory_symlink(target, root_ / "dev/block" / number, error);
    }

    fs::path root_;
};

// The one fixture of the process: made before the first input, gone at exit.
const SysfsFixture& fixture() {
    static const SysfsFixture made;
    return made;
}

// The mount table's escapes for the bytes that would break a field or a line.
std::string encode_mount_field(std::string_view text) {
    static constexpr std::string_view kEscaped = " \t\n\\";
    std::string encoded;
    for (const char c : text) {
        if (kEscaped.find(c) == std::string_view::npos) {
            encoded += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        encoded += '\\';
        // Three octal digits, highest first: a space (32) gives 0, 4, 0 and becomes \040; a
        // backslash (92) gives 1, 3, 4 and becomes \134.
        encoded += static_cast<char>('0' + ((byte >> 6) & 7));
        encoded += static_cast<char>('0' + ((byte >> 3) & 7));
        encoded += static_cast<char>('0' + (byte & 7));
    }
    return encoded;
}

// Compares whole components between slashes, so "a/../b" counts and "..a/b" does not. The loop
// runs while start equals the size too, which examines the last, possibly empty, component; a
// missing slash is clipped to the end of the text.
bool has_parent_component(std::string_view relative) {
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        if (relative.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

void check_mounts(const std::vector<DriveMount>& mounts) {
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        require(!mounts[i].mount_point.empty(), "a mount has a mount point");
        // Strictly less on neighbours proves both order and uniqueness for the whole list.
        require(i == 0 || mounts[i - 1].mount_point < mounts[i].mount_point,
                "mounts come one per mount point, in mount-point order");
    }
}

// Compares the table before and after one assign_letters() call with the mounts given to it. The
// order rule below works on positions in `mounts`, so the list must already have passed
// check_mounts().
void check_assignment(const DriveTable& before, const DriveTable& after,
                      const std::vector<DriveMount>& mounts) {
    for (int index = kFirstLetterIndex; index < kFirstMountedDrive; ++index) {
        require(after[index].mount_point.empty() && !after[index].present,
                "letters A to C are never given out");
    }
    const auto mounted = [&](const std::string& point) {
        return std::any_of(mounts.begin(), mounts.end(),
                           [&](const DriveMount& m) { return m.mount_point == point; });
    };
    bool full = true;  // no letter left free
    bool all_present = true;
    for (int index = kFirstMountedDrive; index <= kLastMountedDrive; ++index) {
        // A letter still held for a mount that has gone counts as taken here, but not as present.
        full = full && !after[index].mount_point.empty();
        all_present = all_present && after[index].present;
    }
    bool free_letter_skipped = false;
    std::size_t last_new_mount = 0;
    bool any_new = false;
    for (int index = kFirstMountedDrive; index <= kLastMountedDrive; ++index) {
        const DriveSlot& was = before[index];
        const DriveSlot& now = after[index];
        // This also catches a letter that was simply emptied: its own empty slot makes `full`
        // false, so the requirement fails. A gone mount therefore keeps its letter until another
        // mount needs it.
        if (!was.mount_point.empty() && now.mount_point != was.mount_point) {
            require(full && !mounted(was.mount_point),
                    "a letter passes on only once its mount point has gone and none is free");
        }
        for (int other = kFirstMountedDrive; other < index; ++other) {
            require(now.mount_point.empty() || after[other].mount_point != now.mount_point,
                    "a mount point has one letter");
        }
        // An empty slot finds no mount, so the next check requires it to be absent.
        const auto mount = std::find_if(mounts.begin(), mounts.end(), [&](const DriveMount& m) {
            return !now.mount_point.empty() && m.mount_point == now.mount_point;
        });
        require(now.present == (mount != mounts.end()),
                "a letter is present exactly when its mount point is mounted");
        if (now.present) {
            // Compared with the current mounts and not with `before`, because a kept mount point
            // may now carry another device.
            require(now.major == mount->major && now.minor == mount->minor &&
                        now.removable == mount->removable,
                    "a present letter shows its mount's device and removable flag");
        }
        // The order rules cover only letters that were free before; a letter taken over from a
        // gone mount is judged by the check above.
        if (was.mount_point.empty()) {
            if (now.mount_point.empty()) {
                // With E and F free and one new mount, giving it F leaves E empty: E sets this
                // flag and F then fails.
                free_letter_skipped = true;
            } else {
                require(!free_letter_skipped, "new mount points take the lowest free letters");
                const auto position = static_cast<std::size_t>(mount - mounts.begin());
                require(!any_new || position > last_new_mount,
                        "new mount points take letters in mount-point order");
                last_new_mount = position;
                any_new = true;
            }
        }
    }
    for (const DriveMount& mount : mounts) {
        const bool lettered = std::any_of(after.begin(), after.end(), [&](const DriveSlot& s) {
            return s.mount_point == mount.mount_point;
        });
        // A mount may go without a letter only when every letter that can be given out belongs to
        // a mounted drive.
        require(lettered || all_present,
                "every mount gets a letter while a letter is free or held for a gone mount");
    }
    const std::uint32_t mask = present_mask(after);
    // The shift leaves just the bits above Z, which must be clear.
    require((mask & kNeverMountedLetters) == 0 && (mask >> kDriveLetterCount) == 0,
            "the present mask holds letters D to Z only");
    for (int index = 0; index < kDriveLetterCount; ++index) {
        require(((mask >> index) & 1) == (after[index].present ? 1U : 0U),
                "the present mask shows the present letters");
    }
}

// Takes any bytes as a path. The split is checked by itself first, then host_path() must agree
// with it and with the table.
void check_path(const DriveTable& table, std::string_view path) {
    const std::optional<DevicePath> split = split_device_path(path);
    if (split.has_value()) {
        require(split->index >= 0 && split->index < kDriveLetterCount, "a letter A to Z");
        // "E:" alone is too short to be accepted; "e:\CMD.CMD" and "E:\CMD.CMD" both give index 4.
        require(path.size() > 2 && path[1] == ':' &&
                    (path[0] == 'A' + split->index || path[0] == 'a' + split->index),
                "the index is the path's letter");
        require(!split->relative.empty() && split->relative.front() != '/' &&
                    split->relative.find('\\') == std::string::npos,
                "the name below the root uses slashes and is relative");
        require(!has_parent_component(split->relative), "a name never climbs out of the drive");
    }
    const std::optional<std::string> host = host_path(table, path);
    require(host.has_value() == (split.has_value() && table[split->index].present),
            "a device path maps when it is well formed and its letter is present");
    if (!host.has_value()) {
        return;
    }
    // A mapped path implies a successful split and a present letter, so the split can be read here
    // and the mount point is not empty.
    const std::string& root = table[split->index].mount_point;
    require(host->compare(0, root.size(), root) == 0, "a host path lies under the mount point");
    std::string_view below = std::string_view(*host).substr(root.size());
    // Under "/media/card" the rest is "/CMD.CMD" and its slash is dropped before comparing; under
    // "/" the root already ends in the slash and the rest is "CMD.CMD".
    if (root.back() != '/') {
        require(!below.empty() && below.front() == '/', "the name follows the mount point");
        below.remove_prefix(1);
    }
    require(below == split->relative, "the host path is the mount point and the name");
    require(!has_parent_component(below), "a host path never leaves the mount point");
}

// A mount point of any bytes, escaped as the mount table writes it, parses back unchanged.
void check_escape_round_trip(std::string_view mount_point, const std::string& sysfs) {
    const std::string encoded = encode_mount_field(mount_point);
    require(decode_mount_field(encoded) == mount_point, "escaping and decoding round-trips");
    // Here the raw bytes are decoded, stray backslashes included, so no exact result is expected,
    // only that it doesn't grow.
    require(decode_mount_field(mount_point).size() <= mount_point.size(),
            "decoding never lengthens a field");
    // An empty mount point would leave its field blank, and such a line describes no mount.
    if (mount_point.empty()) {
        return;
    }
    // The fields before the mount point are mount ID, parent ID, device number and root. 8:17 is
    // the fixture's sdb1, whose disk sdb has `removable` set to 1, so the flag expected below has
    // to come through the sysfs tree.
    const std::string line =
        "40 22 8:17 / " + encoded + " rw,nosuid,relatime shared:30 - vfat /dev/sdb1 rw\n";
    const std::vector<DriveMount> mounts = drive_mounts(line, sysfs);
    require(mounts.size() == 1 && mounts[0].mount_point == mount_point &&
                mounts[0].major == kFixtureMajor && mounts[0].minor == kFixtureMinor &&
                mounts[0].removable,
            "an escaped mount point on the removable card parses back");
}

}  // namespace
}  // namespace cartflash::fuzz

// libFuzzer calls this once before any input, so the tree is built outside the first run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cartflash::fuzz::fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cartflash;
    using namespace cartflash::fuzz;
    const std::string sysfs = fixture().root();
    require(!sysfs.empty(), "the sysfs fixture exists");
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Fresh for each input, so a result depends on that input's bytes alone; within the input it
    // carries over from one mount table to the next.
    DriveTable table{};
    std::size_t piece_number = 0;
    // At `at` equal to the size one last empty piece is still handled: an empty input is one empty
    // mount table, and "X" followed by a zero byte is "X" and then an empty path.
    for (std::size_t at = 0; at <= text.size(); ++piece_number) {
        const std::size_t end = std::min(text.find(kPieceSeparator, at), text.size());
        const std::string_view piece = text.substr(at, end - at);
        at = end + 1;
        if (piece_number % 2 == 0) {
            const std::vector<DriveMount> mounts = drive_mounts(piece, sysfs);
            check_mounts(mounts);
            // assign_letters() changes the table in place, so the old state is copied for the
            // comparison.
            const DriveTable before = table;
            assign_letters(table, mounts);
            check_assignment(before, table, mounts);
            continue;
        }
        check_path(table, piece);
        // Random bytes seldom start with a letter that is present, so the piece is also tried
        // behind the lowest present one: "\CMD.CMD" becomes "D:\CMD.CMD" when D is present. One
        // such letter is enough.
        for (int index = kFirstMountedDrive; index <= kLastMountedDrive; ++index) {
            if (table[index].present) {
                check_path(table, std::string(1, static_cast<char>('A' + index)) + ":" +
                                      std::string(piece));
                break;
            }
        }
        check_escape_round_trip(piece, sysfs);
    }
    return 0;
}
