// cartemu volumes for the end-to-end tests: mount namespaces, starting and ending cartemu,
// reading its log and state file.
#include "mounted_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/descriptor.h"
#include "platform/linux_drives.h"

#ifndef CARTFLASH_E2E_CARTEMU
#error "CARTFLASH_E2E_CARTEMU names the cartemu program under test"
#endif

namespace cartflash::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The error text in mount() spells this limit out as "10 s", so the two have to change together.
constexpr std::chrono::milliseconds kMountDeadline{10000};
// After SIGTERM cartemu gets this long to unmount and save its state; stop() then kills it and
// unmount() returns false.
constexpr std::chrono::milliseconds kUnmountGrace{10000};
constexpr std::chrono::milliseconds kPollStep{20};
constexpr char kTurnsLock[] = "e2e.lock";
constexpr mode_t kOwnerOnly = 0700;  // the turns' folder: its user's alone
constexpr mode_t kLockMode = 0600;
// Masks off the file type before the comparison: a folder's st_mode of 040700 becomes 0700 and
// passes, 040755 becomes 0755 and is refused.
constexpr mode_t kPermissionBits = 0777;
constexpr char kReadyLine[] = "ready\n";  // cartemu --ready-fd

// A file that is missing or can't be opened reads as an empty string, so callers can't tell it
// from an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The cartemu volumes this process sees, as cartflash's drive scan finds them.
std::vector<DriveMount> visible_volumes() {
    const std::optional<std::string> table = read_text_file(kProcMountInfo);
    std::vector<DriveMount> volumes;
    // An unreadable mount table counts as no volumes, so isolation then goes ahead as if nothing
    // else were mounted.
    if (!table) {
        return volumes;
    }
    for (const DriveMount& mount : drive_mounts(*table, kSysfsRoot)) {
        if (mount.major == 0) {  // no block device: a cartemu volume
            volumes.push_back(mount);
        }
    }
    return volumes;
}

}  // namespace

// Only exit status 77 gives a reason. A check that times out or fails in another way returns
// empty, and the trouble then shows up when a volume is mounted.
std::string fuse_unavailable_reason() {
    // cartemu --check exits with this when the system offers no usable FUSE.
    constexpr int kNoFuse = 77;
    constexpr std::chrono::milliseconds kCheckDeadline{10000};
    const ProcessResult checked =
        run_process({CARTFLASH_E2E_CARTEMU, "--check"}, "", kCheckDeadline);
    if (checked.exit_code == kNoFuse) {
        // Keeps the first line of the message; without a newline, find gives npos and substr keeps
        // the whole text.
        return checked.err.substr(0, checked.err.find('\n'));
    }
    return {};
}

// Changes the calling process for good, so call it before mounting the test's own volume: that one
// would be detached or reported as another's. When unshare is refused, the turn on the lock is
// taken instead, just as when no private namespace was asked for.
std::string isolate_from_other_volumes(bool private_namespace) {
    // A network namespace of its own too: the device lock is an abstract socket name, one per
    // network namespace, so that the cartflash runs of this test take it here, apart from
    // other tests' (and from a real update on this machine).
    if (private_namespace && ::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) {
        // Mounts made here stay here, and the copies of other tests' volumes go.
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        // The list is a snapshot taken before the first detach, so unmounting inside the loop
        // doesn't disturb it.
        for (const DriveMount& volume : visible_volumes()) {
            ::umount2(volume.mount_point.c_str(), MNT_DETACH);
        }
    } else {
        // One test at a time. The lock is left open: the turn is the process's until it ends.
        const Turn turn = take_turns(turns_folder());
        if (turn.lock < 0) {
            return "no turn with the other end-to-end tests: " + turn.error;
        }
    }
    // Looks again after either branch. The results of the detaching are not checked above, so this
    // scan decides; under the lock it also finds a volume mounted by someone who takes no turns.
    const std::vector<DriveMount> others = visible_volumes();
    if (!others.empty()) {
        return "another cartemu volume is mounted at " + others.front().mount_point +
               "; cartflash would find that device too";
    }
    return {};
}

// Each check works on the descriptor opened before it, not on the path, so the folder that was
// checked is the one the lock file is opened in. Every failure returns with lock still -1 and
// error set.
Turn take_turns(const fs::path& folder) {
    Turn turn;
    const std::string name = folder.string();
    // EEXIST is the usual case after the first test has run. It says nothing about what exists
    // there, which is why the owner, type and mode are checked below.
    if (::mkdir(name.c_str(), kOwnerOnly) != 0 && errno != EEXIST) {
        turn.error = name + " can't be made: " + std::strerror(errno);
        return turn;
    }
    // O_NOFOLLOW makes the open fail if the last part of the path is a link, and O_DIRECTORY if it
    // is anything but a folder.
    const Descriptor directory(
        ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.ok()) {
        turn.error = name + " is no folder (a link?): " + std::strerror(errno);
        return turn;
    }
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0 || status.st_uid != ::geteuid() ||
        (status.st_mode & kPermissionBits) != kOwnerOnly) {
        turn.error = name + " is not a folder of this user's alone (mode 0700)";
        return turn;
    }
    // Opened relative to the checked descriptor: if the path were renamed or replaced after the
    // check, the lock would still be made in the folder that passed.
    const int lock =
        ::openat(directory.get(), kTurnsLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
    if (lock < 0) {
        turn.error = name + "/" + kTurnsLock + " can't be opened: " + std::strerror(errno);
        return turn;
    }
    // Waits without a deadline while another holder has the lock. A signal can interrupt flock
    // with EINTR, which is no failure, so the call is repeated.
    int locked = 0;
    do {
        locked = ::flock(lock, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // The message is built before close, which could change errno.
        turn.error = name + "/" + kTurnsLock + " can't be locked: " + std::strerror(errno);
        ::close(lock);
        return turn;
    }
    turn.lock = lock;
    return turn;
}

// Uses the effective user ID, the same one take_turns compares with the folder's owner. With
// TMPDIR unset or empty and user 1000 the result is /tmp/cartflash-1000.
fs::path turns_folder() {
    const char* temporary = std::getenv("TMPDIR");
    const fs::path base = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
    return base / ("cartflash-" + std::to_string(::geteuid()));
}

// Isolation comes last because it alone changes this process: when an earlier reason holds, no
// namespace is made and no lock is waited for.
std::string skip_reason(const std::string& tool_skip, bool private_namespace) {
    if (!tool_skip.empty()) {
        return tool_skip;
    }
    if (std::string reason = fuse_unavailable_reason(); !reason.empty()) {
        return reason;
    }
    return isolate_from_other_volumes(private_namespace);
}

// Callers have to look at skip before argv, which stays empty when the Wine variables are missing.
Tool tool_under_test(bool under_wine, const std::string& program, const char* exe_variable) {
    Tool tool;
    if (!under_wine) {
        tool.argv = {program};
        return tool;
    }
    const char* exe = std::getenv(exe_variable);
    const char* mount = std::getenv("CARTFLASH_E2E_WINE_MOUNT");
    const char* wine = std::getenv("CARTFLASH_E2E_WINE");
    if (exe == nullptr || mount == nullptr) {
        // Only the file name of the program goes into the message: build/tool gives "tool.exe runs
        // under Wine ...".
        tool.skip = fs::path(program).filename().string() +
                    ".exe runs under Wine from scripts/windows-tests.sh, which sets " +
                    exe_variable + " and CARTFLASH_E2E_WINE_MOUNT";
        return tool;
    }
    tool.argv = {wine != nullptr ? wine : "wine", exe};
    tool.mount_point = mount;
    tool.private_namespace = false;
    tool.wine = true;
    return tool;
}

// A missing key and a key with an empty value both give an empty string; use fields to tell them
// apart.
std::string LogRecord::get(const std::string& key) const {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

// Lines with fewer than two words, blank ones included, are dropped. "12.5 read size=512" gives ms
// 12.5, kind "read" and fields {size: 512}.
std::vector<LogRecord> parse_log(const std::string& text) {
    std::vector<LogRecord> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        LogRecord record;
        record.text = line;
        std::string time;
        if (!(words >> time >> record.kind)) {
            continue;
        }
        // A first word that is no number gives 0 and the record is kept.
        record.ms = std::strtod(time.c_str(), nullptr);
        for (std::string word; words >> word;) {
            // Splits at the first equals sign, so "a=b=c" is key "a" with value "b=c". A word
            // without one stays in text only, and a repeated key keeps its last value.
            const std::size_t equals = word.find('=');
            if (equals != std::string::npos) {
                record.fields[word.substr(0, equals)] = word.substr(equals + 1);
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Does not throw when mkdtemp fails: folder_ stays empty, which mount() and the destructor take as
// the sign that there is nothing to work with.
MountedDevice::MountedDevice(const std::string& mount_point) {
    std::string pattern = (fs::temp_directory_path() / "cartflash-e2e.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so pattern holds the real
    // path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = "no temporary folder: " + std::string(std::strerror(errno));
        return;
    }
    folder_ = pattern;
    own_mount_point_ = mount_point.empty();
    mount_point_ = own_mount_point_ ? folder_ / "device" : fs::path(mount_point);
    state_path_ = folder_ / "device.state";
    std::error_code ignored;
    fs::create_directories(mount_point_, ignored);
}

// The order matters: cartemu is ended first, then a volume still there is detached, and only then
// is the folder removed.
MountedDevice::~MountedDevice() {
    unmount();
    if (mounted_here()) {
        // cartemu could not be ended cleanly: take the volume away all the same.
        ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    std::error_code ignored;
    // Asks again after the detach: with a volume still mounted inside the folder, remove_all would
    // go on into it and delete the files on the device.
    if (!folder_.empty() && !mounted_here()) {
        fs::remove_all(folder_, ignored);
    }
}

// The number is that of the latest mount() call, failed ones included: volume-1.log after the
// first. The state file has one name for all mounts, so it carries over from one to the next.
fs::path MountedDevice::log_path() const {
    return folder_ / ("volume-" + std::to_string(mounts_) + ".log");
}

bool MountedDevice::mounted_here() const {
    for (const DriveMount& volume : visible_volumes()) {
        if (volume.mount_point == mount_point_.string()) {
            return volume.removable;
        }
    }
    return false;
}

// Call unmount() before mounting again, since starting a new cartemu replaces the process ID of
// the old one. After a failure cartemu may still be running; unmount() or the destructor ends it.
bool MountedDevice::mount(const std::vector<std::string>& options) {
    if (folder_.empty()) {
        return false;
    }
    // Counted before the paths are built, so that this mount's log and output file get the new
    // number.
    ++mounts_;
    // cartemu says "ready" on the pipe once the volume is mounted; its end closes it.
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        error_ = "no pipe for cartemu: " + std::string(std::strerror(errno));
        return false;
    }
    const Descriptor ready(ends[0]);
    Descriptor cartemu_end(ends[1]);
    std::vector<std::string> argv = {CARTFLASH_E2E_CARTEMU, "-f",      "--log",
                                     log_path().string(),   "--state", state_path_.string()};
    // The child inherits the descriptor under the same number, so the number can be passed as
    // text.
    argv.insert(argv.end(), {"--ready-fd", std::to_string(cartemu_end.get())});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(mount_point_.string());
    const fs::path output = folder_ / ("cartemu-" + std::to_string(mounts_) + ".out");
    const bool started = cartemu_.start(argv, output.string(), cartemu_end.get());
    cartemu_end.close();  // cartemu's copy alone keeps the pipe open
    pollfd line{ready.get(), POLLIN, 0};
    // poll also returns when the pipe is closed, so a cartemu that exits early is noticed at once
    // and not after the full deadline. The read below then gets 0 bytes.
    const bool answered = started && ::poll(&line, 1, kMountDeadline.count()) > 0;
    // kReadyLine takes 7 bytes with its terminator. At most 6 are read, so the last byte stays
    // zero and the text can be compared as a C string.
    std::array<char, sizeof kReadyLine> got{};  // the line and a terminator
    const bool mounted = answered && ::read(ready.get(), got.data(), got.size() - 1) > 0 &&
                         std::string_view(got.data()) == kReadyLine;
    if (!started) {
        error_ = "cartemu could not be started";
    } else if (!answered) {
        error_ = "the volume did not show up within 10 s: " + read_file(output);
    } else if (!mounted) {
        error_ = "cartemu ended before the volume was mounted: " + read_file(output);
    }
    return mounted;
}

// True only for exit status 0 within the grace time. A second call returns false, because stop()
// forgets the process.
bool MountedDevice::unmount() {
    if (cartemu_.pid() < 0) {
        return false;
    }
    return cartemu_.stop(kUnmountGrace) == 0;
}

std::string MountedDevice::log_text() const {
    return read_file(log_path());
}

std::vector<LogRecord> MountedDevice::log() const {
    return parse_log(log_text());
}

std::optional<emulator::PersistentState> MountedDevice::state() const {
    // A missing state file reaches decode_state as zero bytes.
    const std::string bytes = read_file(state_path_);
    return emulator::decode_state(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Looks at least once, even with a deadline of zero, and may overrun the deadline by a sleep step
// and the time of the last read.
bool MountedDevice::wait_for_identity(const std::string& identity,
                                      std::chrono::milliseconds deadline) const {
    const Clock::time_point until = Clock::now() + deadline;
    const fs::path status = mount_point_ / "T-DRIVER.DMP";
    do {
        const int fd = ::open(status.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            // One byte longer than the identity and zeroed, so the text is terminated even when
            // all of it is filled. The comparison stops at the first zero byte, so a shorter
            // identity padded with zeros matches.
            std::array<char, emulator::kIdentitySize + 1> shown{};
            const ssize_t got =
                ::pread(fd, shown.data(), emulator::kIdentitySize, emulator::kStatusIdentityOffset);
            ::close(fd);
            // Without the check on got, a failed or empty read would leave the buffer blank and
            // match an empty identity.
            if (got > 0 && identity == shown.data()) {
                return true;
            }
        }
        std::this_thread::sleep_for(kPollStep);
    } while (Clock::now() < until);
    return false;
}

}  // namespace cartflash::e2e
