// The Linux platform: mount table and sysfs reading, sticky drive letters, --drive by mount
// point, device paths, real file reads and sends on fixture drives (and the bytes an uncached
// read moves from the disk), the system's mount table followed across mounts, the console on
// file descriptors 0 and 1, and the exit prompt's single key on a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux_device_paths.h"
#include "platform/device_lock.h"
#include "platform/linux_drives.h"
#include "platform/platform.h"
#include "platform/sector_window.h"

namespace cartflash {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t drive_bit(char letter) {
    return std::uint32_t{1} << (letter - 'A');
}

// A fresh folder under `base`, removed with everything in it at the end of the test.
class TempFolder {
public:
    explicit TempFolder(const fs::path& base = fs::temp_directory_path()) {
        std::string pattern = (base / "cartflash-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool ok() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

std::string read_file(const fs::path& path) {
    return read_text_file(path.string()).value_or("<missing>");
}

// A sysfs tree in miniature: disk folders with their partitions, linked from dev/block.
class SysfsTree {
public:
    explicit SysfsTree(fs::path root) : root_(std::move(root)) {
        fs::create_directories(root_ / "dev/block");
    }

    void add_disk(const std::string& name, const std::string& number, bool removable) {
        const fs::path disk = disks() / name;
        fs::create_directories(disk);
        write_file(disk / "removable", removable ? "1\n" : "0\n");
        link(number, fs::path("../../devices/virtual/block") / name);
    }

    // Partitions have no removable flag of their own: only their disk says.
    void add_partition(const std::string& disk, const std::string& name,
                       const std::string& number) {
        fs::create_directories(disks() / disk / name);
        write_file(disks() / disk / name / "partition", "1\n");
        link(number, fs::path("../../devices/virtual/block") / disk / name);
    }

    // A disk's logical block size as its queue folder gives it.
    void set_block_size(const std::string& disk, const std::string& text) {
        fs::create_directories(disks() / disk / "queue");
        write_file(disks() / disk / "queue/logical_block_size", text);
    }

    const fs::path& root() const { return root_; }

private:
    fs::path disks() const { return root_ / "devices/virtual/block"; }
    void link(const std::string& number, const fs::path& target) {
        fs::create_directory_symlink(target, root_ / "dev/block" / number);
    }

    fs::path root_;
};

// ---- Mount table ---------------------------------------------------------------------------

TEST(MountField, DecodesOctalEscapes) {
    struct Case {
        const char* field;
        const char* decoded;
    };
    // field as the mount table writes it | the path it stands for
    const Case cases[] = {
        {"/media/usb", "/media/usb"},
        {"/media/my\\040card", "/media/my card"},
        {"/media/tab\\011name", "/media/tab\tname"},
        {"/media/line\\012break", "/media/line\nbreak"},
        {"/media/back\\134slash", "/media/back\\slash"},
        {"/media/\\040\\040", "/media/  "},
        {"/media/short\\04", "/media/short\\04"},      // not three digits: left alone
        {"/media/not\\9octal", "/media/not\\9octal"},  // not octal: left alone
        {"/media/end\\", "/media/end\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_mount_field(c.field), c.decoded) << c.field;
    }
}

// A host with a fixed disk, removable disks with and without partitions, pseudo filesystems
// and stacked mounts.
class DriveMountsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        sysfs_.add_disk("sda", "8:0", false);
        sysfs_.add_partition("sda", "sda1", "8:1");
        sysfs_.add_disk("sdb", "8:16", true);
        sysfs_.add_partition("sdb", "sdb1", "8:17");
        sysfs_.add_disk("sdc", "8:32", true);  // a whole-disk filesystem, no partition table
        sysfs_.add_disk("sdd", "8:48", false);
        sysfs_.add_disk("sde", "8:64", true);
    }

    TempFolder folder_;
    SysfsTree sysfs_{folder_.path() / "sys"};
};

constexpr char kHostMountInfo[] =
    "22 28 0:21 / /proc rw,nosuid,relatime shared:12 - proc proc rw\n"
    "23 28 0:22 / /sys rw,nosuid - sysfs sysfs rw\n"
    "26 24 0:24 / /dev/shm rw - tmpfs tmpfs rw,size=1024k\n"
    "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "40 28 8:17 / /media/my\\040card rw,nosuid shared:40 - vfat /dev/sdb1 rw\n"
    "41 28 8:32 / /media/floppy rw - vfat /dev/sdc rw\n"
    "42 28 8:1 /home /home rw - ext4 /dev/sda1 rw\n"
    "43 41 8:48 / /media/floppy rw - vfat /dev/sdd rw\n"
    "44 28 8:17 / /media/back\\134slash rw - vfat /dev/sdb1 rw\n"
    "50 28 0:40 / /mnt/hidden rw - tmpfs tmpfs rw\n"
    "51 50 8:64 / /mnt/hidden rw - vfat /dev/sde rw\n"
    "52 28 8:64 / /mnt/covered rw - vfat /dev/sde rw\n"
    "53 52 0:41 / /mnt/covered rw - tmpfs tmpfs rw\n"
    "garbage line\n";

TEST_F(DriveMountsTest, ListsDriveMountsOncePerPathInMountPointOrder) {
    const std::vector<DriveMount> expected = {
        // mount point, major, minor, removable
        {"/", 8, 1, false},
        {"/home", 8, 1, false},  // a second mount of one filesystem
        {"/media/back\\slash", 8, 17, true},
        {"/media/floppy", 8, 48, false},  // stacked: the top mount decides
        {"/media/my card", 8, 17, true},  // partition: its disk is removable
        {"/mnt/hidden", 8, 64, true},     // block mount over a pseudo filesystem
    };                                    // /mnt/covered has a pseudo filesystem on top: no drive
    EXPECT_EQ(drive_mounts(kHostMountInfo, sysfs_.root().string()), expected);
}

TEST_F(DriveMountsTest, RemovableWholeDiskAndPseudoFilesystems) {
    const std::vector<DriveMount> mounts = drive_mounts(
        "41 28 8:32 / /media/floppy rw - vfat /dev/sdc rw\n"
        "60 28 0:50 / /run/user rw - tmpfs tmpfs rw\n"
        "61 28 0:51 / /proc/fs rw - proc proc rw\n"
        "62 28 0:52 / /sys/kernel rw - sysfs sysfs rw",  // no line end at the end
        sysfs_.root().string());
    const std::vector<DriveMount> expected = {{"/media/floppy", 8, 32, true}};
    EXPECT_EQ(mounts, expected);
}

// The emulated device's volume is a FUSE filesystem of subtype cartemu: no disk in sysfs, yet
// a removable drive, with the device number that stat shows on it. Other FUSE filesystems,
// and a cartemu volume covered by another mount, are no drives.
TEST_F(DriveMountsTest, CartemuVolumesAreRemovableDrivesOtherFuseFilesystemsAreNot) {
    struct Case {
        const char* line;
        std::optional<DriveMount> drive;
    };
    const Case cases[] = {
        {"70 28 0:55 / /tmp/device rw,nosuid,nodev,relatime shared:80 - fuse.cartemu cartemu "
         "rw,user_id=0,group_id=0",
         DriveMount{"/tmp/device", 0, 55, true}},
        {"71 28 0:56 / /media/dev\\040ice rw - fuse.cartemu cartemu rw",  // no optional fields
         DriveMount{"/media/dev ice", 0, 56, true}},
        {"72 28 0:57 / /mnt/ssh rw shared:81 - fuse.sshfs host:/ rw", std::nullopt},
        {"73 28 0:58 / /mnt/fuse rw - fuse /dev/fuse rw", std::nullopt},
        {"74 28 0:59 / /mnt/cartemu rw - fuse.cartemux cartemu rw", std::nullopt},
        {"75 28 0:60 / /mnt/cartemu rw - fuse.sshfs cartemu rw", std::nullopt},  // source only
        {"76 28 0:61 / /mnt/fuse.cartemu rw - tmpfs tmpfs rw", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::vector<DriveMount> mounts = drive_mounts(c.line, sysfs_.root().string());
        const std::vector<DriveMount> expected =
            c.drive ? std::vector<DriveMount>{*c.drive} : std::vector<DriveMount>{};
        EXPECT_EQ(mounts, expected) << c.line;
    }

    // A cartemu volume beside block mounts takes its place in mount-point order; covered by a
    // pseudo filesystem, it drops out like a block mount would.
    const std::vector<DriveMount> mixed = drive_mounts(
        "28 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        "70 28 0:55 / /media/device rw - fuse.cartemu cartemu rw\n"
        "41 28 8:32 / /media/floppy rw - vfat /dev/sdc rw\n"
        "80 28 0:62 / /mnt/covered rw - fuse.cartemu cartemu rw\n"
        "81 80 0:63 / /mnt/covered rw - tmpfs tmpfs rw\n",
        sysfs_.root().string());
    const std::vector<DriveMount> expected = {
        {"/", 8, 1, false},
        {"/media/device", 0, 55, true},
        {"/media/floppy", 8, 32, true},
    };
    EXPECT_EQ(mixed, expected);
}

TEST_F(DriveMountsTest, NoSysfsMeansNoDrives) {
    EXPECT_TRUE(drive_mounts(kHostMountInfo, (folder_.path() / "nowhere").string()).empty());
    EXPECT_TRUE(drive_mounts("", sysfs_.root().string()).empty());
}

TEST_F(DriveMountsTest, LogicalBlockSizeIsTheDisksAlsoForItsPartitions) {
    sysfs_.set_block_size("sda", "512\n");
    sysfs_.set_block_size("sdb", "4096\n");
    sysfs_.set_block_size("sdc", "4096");  // no line end
    sysfs_.set_block_size("sdd", "many\n");
    struct Case {
        std::uint32_t major;
        std::uint32_t minor;
        std::optional<std::uint32_t> size;
    };
    // device number | logical block size (nullopt: none to be had)
    const Case cases[] = {
        {8, 0, 512},           {8, 1, 512},  // a fixed disk and its partition
        {8, 16, 4096},         {8, 17, 4096}, {8, 32, 4096}, {8, 48, std::nullopt},  // not a number
        {8, 64, std::nullopt},  // no queue folder
        {9, 0, std::nullopt},   // no such device
        {0, 43, std::nullopt},  // no block device at all (a FUSE volume)
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logical_block_size(sysfs_.root().string(), c.major, c.minor), c.size)
            << c.major << ":" << c.minor;
    }
}

// ---- Drive letters -------------------------------------------------------------------------

DriveMount mount_at(const std::string& path, bool removable = false) {
    return DriveMount{path, 8, 1, removable};
}

TEST(DriveLetters, GoInMountPointOrderFromD) {
    DriveTable table{};
    assign_letters(table, {mount_at("/"), mount_at("/boot"), mount_at("/media/card", true)});
    EXPECT_EQ(table[3].mount_point, "/");
    EXPECT_EQ(table[4].mount_point, "/boot");
    EXPECT_EQ(table[5].mount_point, "/media/card");
    EXPECT_EQ(present_mask(table), drive_bit('D') | drive_bit('E') | drive_bit('F'));
    EXPECT_FALSE(table[4].removable);
    EXPECT_TRUE(table[5].removable);
}

TEST(DriveLetters, VanishedMountKeepsItsLetterReserved) {
    DriveTable table{};
    assign_letters(table, {mount_at("/"), mount_at("/media/card", true)});
    ASSERT_EQ(table[4].mount_point, "/media/card");

    // The card goes (its device reboots) while a stick comes in whose path sorts first.
    assign_letters(table, {mount_at("/"), mount_at("/media/a-stick", true)});
    EXPECT_EQ(table[4].mount_point, "/media/card");
    EXPECT_FALSE(table[4].present);
    EXPECT_FALSE(table[4].removable);
    EXPECT_EQ(table[5].mount_point, "/media/a-stick");
    EXPECT_EQ(present_mask(table), drive_bit('D') | drive_bit('F'));

    // The card comes back at the same mount point, now from another device number.
    DriveMount card = mount_at("/media/card", true);
    card.minor = 33;
    assign_letters(table, {mount_at("/"), mount_at("/media/a-stick", true), card});
    EXPECT_TRUE(table[4].present);
    EXPECT_EQ(table[4].minor, 33u);
    EXPECT_EQ(present_mask(table), drive_bit('D') | drive_bit('E') | drive_bit('F'));
}

TEST(DriveLetters, MountsBeyondZGetNone) {
    std::vector<DriveMount> mounts;
    for (char name = 'a'; name <= 'z'; ++name) {
        mounts.push_back(mount_at(std::string("/mnt/") + name));
    }
    DriveTable table{};
    assign_letters(table, mounts);
    EXPECT_EQ(present_mask(table), 0x03FFFFF8u);  // D to Z, nothing below D
    EXPECT_EQ(table[25].mount_point, "/mnt/w");
}

TEST(DriveLetters, LettersOfGoneMountsAreGivenAgainOnceNoneIsFree) {
    // A long-lived caller sees many cards come and go, one at a time, each at a path of its
    // own: every one of them gets a letter.
    DriveTable table{};
    for (int card = 0; card < 40; ++card) {
        const std::string path = "/media/card" + std::to_string(card);
        assign_letters(table, {mount_at("/"), mount_at(path, true)});
        const std::uint32_t present = present_mask(table);
        ASSERT_EQ(std::popcount(present), 2) << path;
        const int letter = std::countr_zero(present & ~drive_bit('D'));
        EXPECT_EQ(table[static_cast<std::size_t>(letter)].mount_point, path);
    }

    // Letters still go in mount-point order from D while free ones are left, and a mounted
    // mount point never loses its letter to a new one.
    DriveTable full{};
    std::vector<DriveMount> mounts;
    for (char name = 'a'; name <= 'w'; ++name) {
        mounts.push_back(mount_at(std::string("/mnt/") + name));
    }
    assign_letters(full, mounts);
    mounts.erase(mounts.begin() + 1);  // /mnt/b (E:) goes
    mounts.push_back(mount_at("/mnt/x"));
    assign_letters(full, mounts);
    EXPECT_EQ(full[3].mount_point, "/mnt/a");
    EXPECT_EQ(full[4].mount_point, "/mnt/x");  // E: passed on: no letter was free
    EXPECT_EQ(full[5].mount_point, "/mnt/c");
    EXPECT_EQ(present_mask(full), 0x03FFFFF8u);
}

TEST(DevicePaths, MapOntoTheMountedFolder) {
    DriveTable table{};
    assign_letters(table, {mount_at("/"), mount_at("/media/card"), mount_at("/media/gone")});
    assign_letters(table, {mount_at("/"), mount_at("/media/card")});  // F: reserved, absent

    struct Case {
        const char* device_path;
        std::optional<std::string> host;
    };
    // device path | host path (nullopt: refused)
    const Case cases[] = {
        {"E:\\CMD.CMD", "/media/card/CMD.CMD"},
        {"e:\\DUMP.ROM", "/media/card/DUMP.ROM"},
        {"E:\\SUB\\FILE.BIN", "/media/card/SUB/FILE.BIN"},
        {"D:\\T-DRIVER.DMP", "/T-DRIVER.DMP"},
        {"F:\\CMD.CMD", std::nullopt},  // letter reserved for a mount that is gone
        {"G:\\CMD.CMD", std::nullopt},  // letter never given out
        {"E:\\..\\etc\\passwd", std::nullopt},
        {"E:\\", std::nullopt},
        {"E:", std::nullopt},
        {"CMD.CMD", std::nullopt},
        {"1:\\CMD.CMD", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_path(table, c.device_path), c.host) << c.device_path;
    }
}

// ---- Files on fixture drives ---------------------------------------------------------------

std::string escape_mount_field(const std::string& path) {
    std::string escaped;
    for (const char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            std::array<char, 5> code{};
            std::snprintf(code.data(), code.size(), "\\%03o", static_cast<unsigned char>(c));
            escaped += code.data();
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// A platform over a fixture mount table: drive D is a fixed disk whose folder does not hold
// its filesystem (its device number is made up), drive E a removable card whose folder is
// real and lives under `base`, with 4096-byte logical blocks in sysfs.
class FixtureDrives {
public:
    explicit FixtureDrives(const fs::path& base) : folder_(base) {
        if (!folder_.ok()) {
            return;
        }
        fixed_ = folder_.path() / "a-fixed";
        card_ = folder_.path() / "b-my card";
        fs::create_directories(fixed_);
        fs::create_directories(card_);
        struct stat info {};
        if (::stat(card_.c_str(), &info) != 0) {
            return;
        }
        card_number_ =
            std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
        sysfs_.emplace(folder_.path() / "sys");
        sysfs_->add_disk("sda", fake_fixed_number(info.st_dev), false);
        sysfs_->add_disk("card", card_number_, true);
        sysfs_->set_block_size("card", "4096\n");
        mount_table(true);
        platform_ =
            make_linux_platform((folder_.path() / "mountinfo").string(), sysfs_->root().string());
    }

    bool ok() const { return platform_ != nullptr; }
    Platform& system() { return *platform_; }
    const fs::path& card() const { return card_; }
    const fs::path& fixed() const { return fixed_; }
    const fs::path& folder() const { return folder_.path(); }

    // Rewrites the mount table: the card in or out, plus any extra lines.
    void mount_table(bool card_mounted, const std::string& extra = {}) {
        std::string text = "22 28 0:21 / /proc rw - proc proc rw\n";
        text += "30 28 " + fixed_number_ + " / " + escape_mount_field(fixed_.string()) +
                " rw - ext4 /dev/sda rw\n";
        if (card_mounted) {
            text += "31 28 " + card_number_ + " / " + escape_mount_field(card_.string()) +
                    " rw - vfat /dev/card rw\n";
        }
        write_file(folder_.path() / "mountinfo", text + extra);
    }

    const std::string& card_number() const { return card_number_; }

private:
    // A device number that is surely not the card's.
    std::string fake_fixed_number(dev_t card_device) {
        fixed_number_ = std::to_string(major(card_device) + 1) + ":0";
        return fixed_number_;
    }

    TempFolder folder_;
    fs::path fixed_;
    fs::path card_;
    std::string card_number_;
    std::string fixed_number_;
    std::optional<SysfsTree> sysfs_;
    std::unique_ptr<Platform> platform_;
};

// A platform file that is closed when it goes out of scope.
class File {
public:
    File(Platform& system, FileHandle handle) : system_(system), handle_(handle) {}
    ~File() { system_.close(handle_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FileHandle get() const { return handle_; }

private:
    Platform& system_;
    FileHandle handle_;
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

TEST(FixturePlatform, DrivesComeFromTheMountTable) {
    FixtureDrives drives(fs::temp_directory_path());
    ASSERT_TRUE(drives.ok());
    Platform& system = drives.system();
    EXPECT_EQ(system.present_drives(), drive_bit('D') | drive_bit('E'));
    EXPECT_FALSE(system.is_removable('D'));
    EXPECT_TRUE(system.is_removable('E'));
    EXPECT_FALSE(system.is_removable('F'));
    EXPECT_FALSE(system.is_removable('@'));
}

TEST(FixturePlatform, CartemuVolumeIsARemovableDriveWhoseFilesOpen) {
    // The volume's folder as the mount table lists it, with the device number stat gives it,
    // beside another FUSE filesystem, which gets no letter.
    FixtureDrives drives(fs::temp_directory_path());
    ASSERT_TRUE(drives.ok());
    const fs::path device = drives.folder() / "c-device";
    const fs::path other = drives.folder() / "d-sshfs";
    fs::create_directories(device);
    fs::create_directories(other);
    write_file(device / "T-DRIVER.DMP", "identity");
    const std::string volume = "70 28 " + drives.card_number() + " / " +
                               escape_mount_field(device.string()) +
                               " rw shared:80 - fuse.cartemu cartemu rw\n";
    const std::string sshfs =
        "71 28 0:57 / " + escape_mount_field(other.string()) + " rw - fuse.sshfs host:/ rw\n";
    drives.mount_table(true, volume + sshfs);
    Platform& system = drives.system();
    EXPECT_EQ(system.present_drives(), drive_bit('D') | drive_bit('E') | drive_bit('F'));
    EXPECT_TRUE(system.is_removable('F'));
    EXPECT_FALSE(system.is_removable('G'));
    const File status(system, system.open_for_reading("F:\\T-DRIVER.DMP"));
    EXPECT_NE(status.get(), kNoFile);
}

TEST(FixturePlatform, FolderWithoutItsFilesystemIsRefused) {
    // Drive D's folder is a plain folder of another filesystem, like a mount point left
    // behind after an unmount: nothing may be read from or written to it.
    FixtureDrives drives(fs::temp_directory_path());
    ASSERT_TRUE(drives.ok());
    write_file(drives.fixed() / "T-DRIVER.DMP", "identity");
    EXPECT_EQ(drives.system().open_for_reading("D:\\T-DRIVER.DMP"), kNoFile);
    EXPECT_EQ(drives.system().create_for_writing("D:\\CMD.CMD"), kNoFile);
    EXPECT_FALSE(fs::exists(drives.fixed() / "CMD.CMD"));
}

TEST(FixturePlatform, VanishedCardRefusesFilesAndKeepsItsLetter) {
    FixtureDrives drives(fs::temp_directory_path());
    ASSERT_TRUE(drives.ok());
    Platform& system = drives.system();
    write_file(drives.card() / "T-DRIVER.DMP", "identity");
    ASSERT_EQ(system.present_drives(), drive_bit('D') | drive_bit('E'));

    // The card reboots: unmounted, its folder stays; meanwhile another volume is mounted.
    const fs::path other = drives.folder() / "c-other";
    fs::create_directories(other);
    drives.mount_table(false, "32 28 " + drives.card_number() + " / " +
                                  escape_mount_field(other.string()) + " rw - vfat /dev/x rw\n");
    EXPECT_EQ(system.present_drives(), drive_bit('D') | drive_bit('F'));
    EXPECT_FALSE(system.is_removable('E'));
    EXPECT_EQ(system.open_for_reading("E:\\T-DRIVER.DMP"), kNoFile);
    EXPECT_EQ(system.create_for_writing("E:\\CMD.CMD"), kNoFile);
    EXPECT_FALSE(fs::exists(drives.card() / "CMD.CMD"));
    EXPECT_FALSE(fs::exists(other / "CMD.CMD"));

    // Back at the same mount point: the same letter again.
    drives.mount_table(true, "32 28 " + drives.card_number() + " / " +
                                 escape_mount_field(other.string()) + " rw - vfat /dev/x rw\n");
    EXPECT_EQ(system.present_drives(), drive_bit('D') | drive_bit('E') | drive_bit('F'));
    const File file(system, system.open_for_reading("E:\\T-DRIVER.DMP"));
    EXPECT_NE(file.get(), kNoFile);
}

// --drive as a mount point: the letter is the platform's own, the one its files are opened by.
// A fresh letter table of the mount table alone would give the other volume below E, the
// letter its gone card still holds, and the device's files would be looked for there.
TEST(FixturePlatform, AMountPointNamesTheLetterItsFilesAreOpenedBy) {
    FixtureDrives drives(fs::temp_directory_path());
    ASSERT_TRUE(drives.ok());
    Platform& system = drives.system();
    const fs::path link = drives.folder() / "to-card";
    fs::create_directory_symlink(drives.card(), link);
    const fs::path other = drives.folder() / "c-other";
    fs::create_directories(other);
    write_file(other / "T-DRIVER.DMP", "identity");
    const std::string other_line = "32 28 " + drives.card_number() + " / " +
                                   escape_mount_field(other.string()) + " rw - vfat /dev/x rw\n";

    struct Case {
        std::string given;
        std::optional<char> letter;
    };
    const Case mounted[] = {
        {drives.card().string(), 'E'},
        {drives.card().string() + "/", 'E'},
        {link.string(), 'E'},
        {drives.fixed().string(), 'D'},
        {"e:", 'E'},
        {(drives.card() / "below").string(), std::nullopt},
        {drives.folder().string(), std::nullopt},
        {other.string(), std::nullopt},
        {"/no/such/folder", std::nullopt},
    };
    for (const Case& c : mounted) {
        EXPECT_EQ(system.drive_letter_of(c.given), c.letter) << c.given;
    }

    // The card out, another volume in: it takes F, as the scan and the opens see it.
    drives.mount_table(false, other_line);
    ASSERT_EQ(system.present_drives(), drive_bit('D') | drive_bit('F'));
    EXPECT_EQ(system.drive_letter_of(other.string()), 'F');
    EXPECT_EQ(system.drive_letter_of(drives.card().string()), std::nullopt);
    const File status(system, system.open_for_reading("F:\\T-DRIVER.DMP"));
    EXPECT_NE(status.get(), kNoFile);
}

TEST(FixturePlatform, FilesystemWithoutUncachedReadsIsReadThroughTheCache) {
    // procfs refuses O_DIRECT, as some drive filesystems do; its files still read in full.
    const std::optional<std::string> expected = read_text_file("/proc/version");
    struct stat info {};
    if (!expected.has_value() || ::stat("/proc", &info) != 0) {
        GTEST_SKIP() << "no /proc";
    }
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string number =
        std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
    SysfsTree sysfs(folder.path() / "sys");
    sysfs.add_disk("proc", number, true);
    write_file(folder.path() / "mountinfo", "22 28 " + number + " / /proc rw - proc proc rw\n");
    const std::unique_ptr<Platform> system =
        make_linux_platform((folder.path() / "mountinfo").string(), sysfs.root().string());

    const File file(*system, system->open_for_reading("D:\\version"));
    ASSERT_NE(file.get(), kNoFile);
    std::array<char, 4096> text{};
    std::uint32_t count = 0;
    ASSERT_TRUE(system->seek(file.get(), 1));
    ASSERT_TRUE(system->read(file.get(), text.data(), text.size(), count));
    EXPECT_EQ(std::string(text.data(), count), expected->substr(1));
}

// Bytes this process has had fetched from storage so far (/proc/self/io's read_bytes): an
// uncached read adds what it moved from the disk, a read of a cached or /proc file nothing.
std::optional<std::uint64_t> bytes_from_storage() {
    const std::optional<std::string> io = read_text_file("/proc/self/io");
    constexpr std::string_view kKey = "\nread_bytes: ";
    const std::size_t at = io.has_value() ? io->find(kKey) : std::string::npos;
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtoull(io->c_str() + at + kKey.size(), nullptr, 10);
}

// The direct-I/O alignment the kernel states for `path`; 0 when it states none.
std::uint32_t stated_direct_alignment(const fs::path& path) {
#ifdef STATX_DIOALIGN
    struct statx about {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_DIOALIGN, &about) == 0 &&
        (about.stx_mask & STATX_DIOALIGN) != 0) {
        return std::max(about.stx_dio_mem_align, about.stx_dio_offset_align);
    }
#endif
    return 0;
}

TEST(FixturePlatform, UncachedReadMovesTheDrivesSectorsThatHoldTheRangeAndNoMore) {
    // A card folder on the temporary folder's disk, whose sectors the kernel states. The sysfs
    // fixture gives its disk 4096-byte blocks, which must not win over what the kernel says
    // of the file.
    FixtureDrives drives(fs::temp_directory_path());
    ASSERT_TRUE(drives.ok());
    write_file(drives.card() / "T-DRIVER.DMP", pattern(0x8800 + 123));
    const std::uint32_t sector = stated_direct_alignment(drives.card() / "T-DRIVER.DMP");
    if (sector == 0 || !bytes_from_storage().has_value()) {
        GTEST_SKIP() << "the temporary folder's filesystem states no direct-I/O alignment, or "
                        "this kernel counts no storage reads";
    }
    std::cout << "[ figures  ] the temporary folder's disk: direct reads in units of " << sector
              << " bytes\n";
    Platform& system = drives.system();
    struct Case {
        std::uint32_t position;
        std::uint32_t length;
    };
    // A reply read (2048 bytes on a 1024-byte boundary), one inside a sector, one across two.
    const Case cases[] = {{0x8000, 2048}, {0, 2048}, {0x8000 + 100, 16}, {1023, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "position " << c.position << " length " << c.length);
        const File file(system, system.open_for_reading("E:\\T-DRIVER.DMP"));
        ASSERT_NE(file.get(), kNoFile);
        std::vector<char> buffer(c.length);
        std::uint32_t count = 0;
        ASSERT_TRUE(system.seek(file.get(), c.position));
        const std::uint64_t before = bytes_from_storage().value_or(0);
        ASSERT_TRUE(system.read(file.get(), buffer.data(), c.length, count));
        const std::uint64_t moved = bytes_from_storage().value_or(0) - before;
        EXPECT_EQ(count, c.length);
        EXPECT_EQ(moved, sector_window(c.position, c.length, sector).span);
    }
}

TEST(NativeMountTable, MountsAndUnmountsAfterTheFirstScanShowAtTheNextOpen) {
    // The system's own mount table, read once and then only when the kernel says it changed:
    // a volume mounted later must still get its letter, and lose it when unmounted. Needs a
    // mount namespace of its own (root), so that nothing here is seen elsewhere.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace of its own (not root)";
    }
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    SysfsTree sysfs(folder.path() / "sys");
    const fs::path card = folder.path() / "card";
    fs::create_directories(card);
    const std::unique_ptr<Platform> system =
        make_linux_platform(kProcMountInfo, sysfs.root().string());
    const std::uint32_t before = system->present_drives();

    ASSERT_EQ(::mount("cartflash-test", card.c_str(), "tmpfs", 0, nullptr), 0);
    struct stat info {};
    ASSERT_EQ(::stat(card.c_str(), &info), 0);
    sysfs.add_disk("card",
                   std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev)),
                   true);
    write_file(card / "T-DRIVER.DMP", "identity");
    const std::uint32_t added = system->present_drives() & ~before;
    ASSERT_NE(added, 0u) << "the new volume got no letter";
    char letter = 'A';
    while ((added & drive_bit(letter)) == 0) {
        ++letter;
    }
    EXPECT_TRUE(system->is_removable(letter));
    const std::string path = std::string(1, letter) + ":\\T-DRIVER.DMP";
    {
        const File file(*system, system->open_for_reading(path.c_str()));
        EXPECT_NE(file.get(), kNoFile);
    }
    EXPECT_EQ(system->drive_letter_of(card.string()), letter) << "--drive by its mount point";

    ASSERT_EQ(::umount(card.c_str()), 0);
    EXPECT_EQ(system->open_for_reading(path.c_str()), kNoFile);
    EXPECT_EQ(system->drive_letter_of(card.string()), std::nullopt);
    EXPECT_EQ(system->present_drives(), before);
}

// Reads and sends on a card folder in each kind of filesystem at hand: the temporary folder's
// (uncached reads) and tmpfs (which may refuse them). A null base is the temporary folder.
class CardFiles : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const fs::path base =
            GetParam() != nullptr ? fs::path(GetParam()) : fs::temp_directory_path();
        if (!fs::is_directory(base)) {
            GTEST_SKIP() << base << " is not available";
        }
        drives_.emplace(base);
        ASSERT_TRUE(drives_->ok());
    }
    Platform& system() { return drives_->system(); }
    const fs::path& card() { return drives_->card(); }

    std::optional<FixtureDrives> drives_;
};

constexpr std::uint32_t kStatusSize = 0x8800 + 123;

TEST_P(CardFiles, ReadsAnyRangeIntoAnyBuffer) {
    const std::string contents = pattern(kStatusSize);
    write_file(card() / "T-DRIVER.DMP", contents);

    struct Case {
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t expected;  // bytes read
    };
    // offset | length | bytes read
    const Case cases[] = {
        {0, 16, 16},
        {1, 1, 1},
        {1023, 2, 2},
        {4095, 2, 2},  // across a block boundary
        {4096, 4096, 4096},
        {5000, 9000, 9000},
        {0x8000, 2048, 2048},
        {kStatusSize - 10, 10, 10},  // up to the end exactly
        {kStatusSize - 10, 100, 10},
        {kStatusSize, 16, 0},
        {kStatusSize + 5000, 16, 0},
        {100, 0, 0},
    };
    constexpr std::uint8_t kUntouched = 0xEE;
    constexpr std::size_t kMisalignment = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
        const File file(system(), system().open_for_reading("E:\\T-DRIVER.DMP"));
        ASSERT_NE(file.get(), kNoFile);
        std::vector<std::uint8_t> storage(c.length + kMisalignment + 1, kUntouched);
        std::uint8_t* const buffer = storage.data() + kMisalignment;
        ASSERT_TRUE(system().seek(file.get(), c.offset));
        std::uint32_t count = 12345;
        ASSERT_TRUE(system().read(file.get(), buffer, c.length, count));
        ASSERT_EQ(count, c.expected);
        EXPECT_EQ(std::memcmp(buffer, contents.data() + c.offset, count), 0);
        EXPECT_EQ(buffer[count], kUntouched);  // nothing written past the bytes read
        EXPECT_EQ(storage[0], kUntouched);
    }
}

TEST_P(CardFiles, ReadsGoOnWhereTheLastEnded) {
    const std::string contents = pattern(kStatusSize);
    write_file(card() / "DUMP.ROM", contents);
    const File file(system(), system().open_for_reading("E:\\DUMP.ROM"));
    ASSERT_NE(file.get(), kNoFile);
    ASSERT_TRUE(system().seek(file.get(), 4090));
    std::array<char, 10> first{};
    std::array<char, 10> second{};
    std::uint32_t count = 0;
    ASSERT_TRUE(system().read(file.get(), first.data(), first.size(), count));
    ASSERT_TRUE(system().read(file.get(), second.data(), second.size(), count));
    EXPECT_EQ(std::string(first.data(), first.size()), contents.substr(4090, 10));
    EXPECT_EQ(std::string(second.data(), second.size()), contents.substr(4100, 10));
}

TEST_P(CardFiles, MissingFileCannotBeOpened) {
    EXPECT_EQ(system().open_for_reading("E:\\T-DRIVER.DMP"), kNoFile);
    EXPECT_EQ(system().open_for_reading("E:\\NO\\SUCH.DIR"), kNoFile);
}

TEST_P(CardFiles, SendReplacesTheFileContents) {
    const std::string first = pattern(2048);
    const std::string second(512, 'Z');
    for (const std::string* contents : {&first, &second}) {
        const File file(system(), system().create_for_writing("E:\\CMD.CMD"));
        ASSERT_NE(file.get(), kNoFile);
        std::uint32_t count = 0;
        ASSERT_TRUE(system().write(file.get(), contents->data(),
                                   static_cast<std::uint32_t>(contents->size()), count));
        EXPECT_EQ(count, contents->size());
    }
    EXPECT_EQ(read_file(card() / "CMD.CMD"), second);

    // An empty send leaves an empty command file.
    {
        const File file(system(), system().create_for_writing("E:\\CMD.CMD"));
        ASSERT_NE(file.get(), kNoFile);
    }
    EXPECT_EQ(read_file(card() / "CMD.CMD"), "");
}

INSTANTIATE_TEST_SUITE_P(Filesystems, CardFiles, ::testing::Values(nullptr, "/dev/shm"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return param.index == 0 ? std::string("TempFolder")
                                                     : std::string("Tmpfs");
                         });

// ---- Console -------------------------------------------------------------------------------

// Points descriptor `target` at `replacement` until the end of the scope.
class Redirect {
public:
    Redirect(int target, int replacement) : target_(target) {
        std::fflush(nullptr);
        saved_ = ::dup(target);
        ::dup2(replacement, target);
    }
    ~Redirect() {
        ::dup2(saved_, target_);
        ::close(saved_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    int target_;
    int saved_ = -1;
};

// Both ends of a pipe, closed at the end of the scope.
struct Pipe {
    Pipe() { ok = ::pipe(ends.data()) == 0; }
    ~Pipe() {
        close_write();
        if (ends[0] >= 0) {
            ::close(ends[0]);
        }
    }
    void close_write() {
        if (ends[1] >= 0) {
            ::close(ends[1]);
            ends[1] = -1;
        }
    }
    std::string drain() {
        std::string text;
        std::array<char, 256> chunk{};
        for (ssize_t got; (got = ::read(ends[0], chunk.data(), chunk.size())) > 0;) {
            text.append(chunk.data(), static_cast<std::size_t>(got));
        }
        return text;
    }
    std::array<int, 2> ends{-1, -1};
    bool ok = false;
};

// ---- The device lock -----------------------------------------------------------------------

// A lock name of this test process's own, so that the real lock, and other runs of these tests
// at the same time, stay apart.
std::string test_lock_name() {
    return "cartflash-test-lock-" + std::to_string(::getpid());
}

std::unique_ptr<Platform> platform_with_lock(const std::string& name) {
    return make_linux_platform(kProcMountInfo, kSysfsRoot, name);
}

// What another process gets when it asks for the lock `name` (the child's exit status carries
// the outcome).
LockOutcome outcome_in_another_process(const std::string& name) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(static_cast<int>(platform_with_lock(name)->lock_devices()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? static_cast<LockOutcome>(WEXITSTATUS(status)) : LockOutcome::failed;
}

TEST(DeviceLock, OtherProcessesAreRefusedUntilTheLastTakingIsGivenBack) {
    const std::string name = test_lock_name();
    const std::unique_ptr<Platform> holder = platform_with_lock(name);
    const ScopedPlatform in_use(*holder);
    EXPECT_EQ(outcome_in_another_process(name), LockOutcome::taken) << "free at first";
    {
        const DeviceLock first;
        ASSERT_TRUE(first.held());
        EXPECT_EQ(outcome_in_another_process(name), LockOutcome::busy);
        EXPECT_EQ(holder->lock_devices(), LockOutcome::busy) << "the platform is asked once";
        {
            const DeviceLock nested;
            ASSERT_TRUE(nested.held()) << "taken again while held";
        }
        EXPECT_EQ(outcome_in_another_process(name), LockOutcome::busy) << "one taking is left";
    }
    EXPECT_EQ(outcome_in_another_process(name), LockOutcome::taken);
    holder->unlock_devices();  // not held: nothing happens
    const DeviceLock again;
    EXPECT_TRUE(again.held());
}

TEST(DeviceLock, TheLockGoesWithAProcessKilledWhileHoldingIt) {
    const std::string name = test_lock_name();
    Pipe taken;
    ASSERT_TRUE(taken.ok);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::unique_ptr<Platform> holder = platform_with_lock(name);
        const char outcome = static_cast<char>(holder->lock_devices());
        if (::write(taken.ends[1], &outcome, 1) != 1) {
            ::_exit(1);
        }
        ::pause();  // held until killed
        ::_exit(0);
    }
    char outcome = -1;
    ASSERT_EQ(::read(taken.ends[0], &outcome, 1), 1);
    EXPECT_EQ(static_cast<LockOutcome>(outcome), LockOutcome::taken);
    const std::unique_ptr<Platform> next = platform_with_lock(name);
    EXPECT_EQ(next->lock_devices(), LockOutcome::busy);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(next->lock_devices(), LockOutcome::taken) << "the kernel gave the name back";
    next->unlock_devices();
}

TEST(NativeMountTable, AFolderThatIsNoDriveHasNoLetter) {
    EXPECT_EQ(native_platform().drive_letter_of("/proc/self"), std::nullopt);
    EXPECT_EQ(native_platform().drive_letter_of("/no/such/folder"), std::nullopt);
}

TEST(Console, TextReachesAPipeUnchangedAndInOrder) {
    Platform& system = native_platform();
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    {
        const Redirect out(STDOUT_FILENO, pipe.ends[1]);
        system.write_console("plain ", TextColour::plain);
        system.write_console("red\n", TextColour::error);
        system.write_console("green\r", TextColour::notice);
        system.write_console(std::string_view("nul\0byte", 8), TextColour::plain);
    }
    pipe.close_write();
    EXPECT_EQ(pipe.drain(), std::string("plain red\ngreen\rnul\0byte", 24));
}

TEST(Console, TerminalGetsColourCodes) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        GTEST_SKIP() << "no pseudo terminal";
    }
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
    {
        const Redirect out(STDOUT_FILENO, terminal);
        native_platform().write_console("red", TextColour::error);
        native_platform().write_console("green", TextColour::notice);
        native_platform().write_console("plain", TextColour::plain);
    }
    const std::string expected = "\033[91mred\033[0m\033[92mgreen\033[0mplain";
    std::string seen;
    constexpr int kGuardMs = 10000;  // only against a hang if output went missing
    std::array<char, 256> chunk{};
    pollfd wait{master, POLLIN, 0};
    while (seen.size() < expected.size() && ::poll(&wait, 1, kGuardMs) > 0) {
        const ssize_t got = ::read(master, chunk.data(), chunk.size());
        if (got <= 0) {
            break;
        }
        seen.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(terminal);
    ::close(master);
    EXPECT_EQ(seen, expected);
}

int format_text(char* buffer, std::size_t capacity, const char* text_format, ...) {
    std::va_list args;
    va_start(args, text_format);
    const int length = native_platform().format(buffer, capacity, text_format, args);
    va_end(args);
    return length;
}

TEST(Console, FormatCutsToFitAndCountsWhatItStored) {
    std::array<char, 64> buffer{};
    EXPECT_EQ(format_text(buffer.data(), buffer.size(), "Init %s OK %d\n", "N64", 7), 14);
    EXPECT_STREQ(buffer.data(), "Init N64 OK 7\n");
    EXPECT_EQ(format_text(buffer.data(), buffer.size(), "%04X %.2X %x %c", 0xBEEF, 5, 0xab, 'q'),
              12);
    EXPECT_STREQ(buffer.data(), "BEEF 05 ab q");
    EXPECT_EQ(format_text(buffer.data(), 4, "%d-%s", 42, "ab"), 3);
    EXPECT_STREQ(buffer.data(), "42-");
    EXPECT_EQ(format_text(buffer.data(), 1, "text"), 0);
    EXPECT_STREQ(buffer.data(), "");
}

TEST(Console, ReadCharGivesBytesThenEnd) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok);
    ASSERT_EQ(::write(pipe.ends[1], "A\xFF", 2), 2);
    pipe.close_write();
    const Redirect in(STDIN_FILENO, pipe.ends[0]);
    EXPECT_EQ(native_platform().read_char(), 'A');
    EXPECT_EQ(native_platform().read_char(), 0xFF);
    EXPECT_EQ(native_platform().read_char(), -1);
}

TEST(Console, ReadCharFromAFileOrNoInputMeetsTheEndAtOnce) {
    TempFolder folder;
    ASSERT_TRUE(folder.ok());
    write_file(folder.path() / "keys", "z");
    const int file = ::open((folder.path() / "keys").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    {
        const Redirect in(STDIN_FILENO, file);
        EXPECT_EQ(native_platform().read_char(), 'z');
        EXPECT_EQ(native_platform().read_char(), -1);
    }
    ::close(file);

    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nothing, 0);
    {
        const Redirect in(STDIN_FILENO, nothing);
        EXPECT_EQ(native_platform().read_char(), -1);
    }
    ::close(nothing);

    const int saved = ::dup(STDIN_FILENO);
    ::close(STDIN_FILENO);
    EXPECT_EQ(native_platform().read_char(), -1);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

// ---- The exit prompt's key on a pseudo-terminal -------------------------------------------

// Only against a hang when something is wrong; nothing waits this long when all is well.
constexpr auto kHangGuard = std::chrono::seconds(10);
constexpr int kHangGuardMs = 10000;

// The signals a process may meet while it waits at the prompt.
constexpr std::array<int, 4> kPromptSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Both ends of a pseudo-terminal whose terminal end is in line mode with echo, as a shell
// leaves it for the programs it starts.
class PseudoTerminal {
public:
    PseudoTerminal() {
        termios settings{};
        ok_ = ::openpty(&master_, &terminal_, nullptr, nullptr, nullptr) == 0 &&
              ::tcgetattr(terminal_, &settings) == 0;
        settings.c_lflag |= ICANON | ECHO | ISIG;
        ok_ = ok_ && ::tcsetattr(terminal_, TCSANOW, &settings) == 0;
    }
    ~PseudoTerminal() {
        for (const int fd : {master_, terminal_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ok() const { return ok_; }
    int terminal() const { return terminal_; }

    termios settings() const {
        termios now{};
        ::tcgetattr(terminal_, &now);
        return now;
    }

    // Types `keys` at the keyboard: one write, as a terminal sends a key.
    bool type(std::string_view keys) const {
        return ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
    }

    // What the terminal has shown so far. A marker written through the terminal end comes out
    // after every echo of keys received before it, so everything ahead of it is the screen.
    std::string screen() const {
        constexpr std::string_view kMarker = "<end of screen>";
        if (::write(terminal_, kMarker.data(), kMarker.size()) !=
            static_cast<ssize_t>(kMarker.size())) {
            return "<no screen>";
        }
        std::string seen;
        std::array<char, 256> chunk{};
        pollfd wait{master_, POLLIN, 0};
        while (seen.find(kMarker) == std::string::npos && ::poll(&wait, 1, kHangGuardMs) > 0) {
            const ssize_t got = ::read(master_, chunk.data(), chunk.size());
            if (got <= 0) {
                break;
            }
            seen.append(chunk.data(), static_cast<std::size_t>(got));
        }
        const std::size_t end = seen.find(kMarker);
        return end == std::string::npos ? "<no marker>" : seen.substr(0, end);
    }

    // Reads what the terminal shows until `text` has appeared (the rest is left unread).
    // False if it never does.
    bool wait_for_output(std::string_view text) const {
        std::string seen;
        pollfd wait{master_, POLLIN, 0};
        while (seen.find(text) == std::string::npos && ::poll(&wait, 1, kHangGuardMs) > 0) {
            char byte = 0;
            if (::read(master_, &byte, 1) != 1) {
                return false;
            }
            seen += byte;
        }
        return seen.find(text) != std::string::npos;
    }

    // The bytes waiting to be read at the terminal end, line or no line; taken away.
    std::string pending_input() const {
        const termios saved = settings();
        termios drain = saved;
        drain.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        drain.c_cc[VMIN] = 0;
        drain.c_cc[VTIME] = 0;
        std::string waiting;
        if (::tcsetattr(terminal_, TCSANOW, &drain) == 0) {
            std::array<char, 64> chunk{};
            for (ssize_t got; (got = ::read(terminal_, chunk.data(), chunk.size())) > 0;) {
                waiting.append(chunk.data(), static_cast<std::size_t>(got));
            }
        }
        ::tcsetattr(terminal_, TCSANOW, &saved);
        return waiting;
    }

private:
    int master_ = -1;
    int terminal_ = -1;
    bool ok_ = false;
};

void expect_same_settings(const termios& after, const termios& before) {
    EXPECT_NE(after.c_lflag & ICANON, 0U) << "line mode is off";
    EXPECT_NE(after.c_lflag & ECHO, 0U) << "echo is off";
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

// Does nothing; a handler the child puts in to see that it is back after the read.
void childs_own_handler(int) {}

// What the child reports after its read.
struct KeyReport {
    int key = -2;
    bool handling_kept = false;  // every prompt signal handled after the read as before it
};

// A child process that sets `handling` for some signals, points its standard input at the
// terminal end of `tty` and reads one key with the native platform, then reports over a pipe
// and exits with 0. With a `prompt`, its standard output goes to the terminal too and it reads
// the key with prompt_for_key(prompt).
class KeyReadingChild {
public:
    using Handling = std::vector<std::pair<int, void (*)(int)>>;

    KeyReadingChild(const PseudoTerminal& tty, const Handling& handling,
                    std::string_view prompt = {}) {
        std::array<int, 2> ends{-1, -1};
        if (::pipe(ends.data()) != 0) {
            return;
        }
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            run(tty.terminal(), ends[1], handling, prompt);
        }
        ::close(ends[1]);
        report_ = ends[0];
    }
    ~KeyReadingChild() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) {
            ::close(report_);
        }
    }
    KeyReadingChild(const KeyReadingChild&) = delete;
    KeyReadingChild& operator=(const KeyReadingChild&) = delete;

    bool started() const { return pid_ > 0 && report_ >= 0; }
    pid_t pid() const { return pid_; }

    // Waits until the child has taken the terminal out of line mode, that is, until it waits
    // for the key. False if it never does.
    bool wait_for_key_mode(const PseudoTerminal& tty) {
        const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
        while ((tty.settings().c_lflag & ICANON) != 0) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                ended_ = true;  // it ended without ever waiting
                return false;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                return false;
            }
            ::sched_yield();
        }
        return true;
    }

    // The child's report, once it has read its key; nothing if it ended without one.
    std::optional<KeyReport> report() {
        KeyReport report{};
        pollfd wait{report_, POLLIN, 0};
        if (::poll(&wait, 1, kHangGuardMs) <= 0 ||
            ::read(report_, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
            return std::nullopt;
        }
        return report;
    }

    // How the child ended (a waitpid status).
    int end_status() {
        if (!ended_) {
            ::waitpid(pid_, &status_, 0);
            ended_ = true;
        }
        return status_;
    }

private:
    [[noreturn]] static void run(int terminal, int report_end, const Handling& handling,
                                 std::string_view prompt) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT's default action would leave a core
        for (const auto& [signal_number, handler] : handling) {
            ::signal(signal_number, handler);
        }
        std::array<void (*)(int), kPromptSignals.size()> before{};
        for (std::size_t i = 0; i < kPromptSignals.size(); ++i) {
            before[i] = current_handler(kPromptSignals[i]);
        }
        ::dup2(terminal, STDIN_FILENO);
        if (!prompt.empty()) {
            ::dup2(terminal, STDOUT_FILENO);
        }

        KeyReport report{};
        report.key = prompt.empty() ? native_platform().read_char()
                                    : native_platform().prompt_for_key(prompt);
        report.handling_kept = true;
        for (std::size_t i = 0; i < kPromptSignals.size(); ++i) {
            report.handling_kept =
                report.handling_kept && current_handler(kPromptSignals[i]) == before[i];
        }
        const bool sent = ::write(report_end, &report, sizeof report) == sizeof report;
        ::_exit(sent ? 0 : 1);
    }

    static void (*current_handler(int signal_number))(int) {
        struct sigaction now {};
        ::sigaction(signal_number, nullptr, &now);
        return now.sa_handler;
    }

    pid_t pid_ = -1;
    int report_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

struct PromptKey {
    const char* what;
    std::string_view typed;  // what the terminal sends for the key
    int key;                 // what read_char gives
};

constexpr std::array kPromptKeys{
    PromptKey{"a letter", "k", 'k'},
    PromptKey{"Enter (the terminal turns CR into LF)", "\r", '\n'},
    PromptKey{"a byte above 127", "\xE9", 0xE9},
    PromptKey{"Ctrl+D, the end of a line-mode input", "\x04", 0x04},
    PromptKey{"an arrow key, three bytes", "\033[A", 0x1B},
};

TEST(KeyAtThePrompt, OneKeyWithoutEnterIsReadUnechoedAndTheTerminalComesBack) {
    for (const PromptKey& key : kPromptKeys) {
        SCOPED_TRACE(key.what);
        PseudoTerminal tty;
        ASSERT_TRUE(tty.ok());
        const termios before = tty.settings();
        KeyReadingChild child(tty, {});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for_key_mode(tty));
        EXPECT_EQ(tty.settings().c_lflag & ECHO, 0U);
        EXPECT_NE(tty.settings().c_lflag & ISIG, 0U) << "Ctrl+C must still end the wait";

        ASSERT_TRUE(tty.type(key.typed));
        const std::optional<KeyReport> report = child.report();
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->key, key.key);
        EXPECT_TRUE(report->handling_kept);
        EXPECT_EQ(child.end_status(), 0);

        expect_same_settings(tty.settings(), before);
        EXPECT_EQ(tty.screen(), "") << "the key was echoed";
        EXPECT_EQ(tty.pending_input(), "") << "part of the key was left for the shell";
    }
}

// The terminal is in key mode before the prompt is written: a key typed the moment the prompt
// shows is read and never echoed, however slow the machine. The terminal's output is held
// (as Ctrl+S holds it) until the child is in key mode, so that the child's write of its prompt
// cannot finish before: a child that writes the prompt first never gets there.
TEST(KeyAtThePrompt, AKeyTypedAsSoonAsThePromptShowsIsNeverEchoed) {
    PseudoTerminal tty;
    ASSERT_TRUE(tty.ok());
    const termios before = tty.settings();
    ASSERT_EQ(::tcflow(tty.terminal(), TCOOFF), 0);
    KeyReadingChild child(tty, {}, "press any key to exit.\n");
    ASSERT_TRUE(child.started());
    const bool key_mode_first = child.wait_for_key_mode(tty);
    ASSERT_EQ(::tcflow(tty.terminal(), TCOON), 0);
    ASSERT_TRUE(key_mode_first) << "the prompt is written before the terminal is in key mode";

    ASSERT_TRUE(tty.wait_for_output("press any key to exit."));
    ASSERT_TRUE(tty.type("z"));
    const std::optional<KeyReport> report = child.report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->key, 'z');
    EXPECT_EQ(child.end_status(), 0);
    expect_same_settings(tty.settings(), before);
    // The prompt's line end as the terminal shows it, and no "z".
    EXPECT_EQ(tty.screen(), "\r\n") << "the key was echoed";
}

TEST(KeyAtThePrompt, SignalThatEndsTheWaitLeavesTheTerminalAsItWas) {
    for (const int signal_number : kPromptSignals) {
        SCOPED_TRACE(::strsignal(signal_number));
        PseudoTerminal tty;
        ASSERT_TRUE(tty.ok());
        const termios before = tty.settings();
        KeyReadingChild child(tty, {});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for_key_mode(tty));

        ASSERT_EQ(::kill(child.pid(), signal_number), 0);
        const int status = child.end_status();
        EXPECT_TRUE(WIFSIGNALED(status)) << "the process did not end by the signal";
        EXPECT_EQ(WTERMSIG(status), signal_number);
        expect_same_settings(tty.settings(), before);
    }
}

TEST(KeyAtThePrompt, IgnoredSignalStaysIgnoredAndOwnHandlersComeBack) {
    PseudoTerminal tty;
    ASSERT_TRUE(tty.ok());
    const termios before = tty.settings();
    KeyReadingChild child(tty, {{SIGHUP, SIG_IGN}, {SIGTERM, childs_own_handler}});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for_key_mode(tty));

    // A hang-up the user chose to ignore (nohup) must not end the wait.
    ASSERT_EQ(::kill(child.pid(), SIGHUP), 0);
    ASSERT_TRUE(tty.type("q"));
    const std::optional<KeyReport> report = child.report();
    ASSERT_TRUE(report.has_value()) << "the ignored signal ended the wait";
    EXPECT_EQ(report->key, 'q');
    EXPECT_TRUE(report->handling_kept);
    EXPECT_EQ(child.end_status(), 0);
    expect_same_settings(tty.settings(), before);
}

}  // namespace
}  // namespace cartflash
