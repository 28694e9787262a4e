// The replay volume without FUSE, on a virtual clock: a recording served back request by
// request (sector-window reads, short reads, failed opens at the lookup, split writes, late
// closes of files only read), the first divergence logged with what was recorded and what
// came, EIO after it, and whether the whole recording was played.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "emulator/cartemu/replay_volume.h"

namespace cartflash::emulator {
namespace {

using recording::Kind;
using recording::Operation;
using Bytes = std::vector<std::uint8_t>;

// 0x8000 is 64 times 512, so the identity starts on a sector boundary. A read widened to the whole
// sector therefore starts at the same offset, and the 16 identity bytes come first in the buffer.
constexpr std::uint32_t kIdentityAt = 0x8000;
constexpr std::uint32_t kSector = 512;
constexpr int kStatus = 1;   // the recording's number of the status file's open
constexpr int kCommand = 2;  // of the command file's

class VirtualClock final : public VolumeClock {
public:
    // Time moves only when it is asked for, 1 ms per call, so the first answer is 1000 and no two
    // answers are equal. The tests need no real waiting.
    std::uint64_t now_us() override { return now_us_ += 1000; }

private:
    std::uint64_t now_us_ = 0;
};

// A recording built operation by operation.
class Recorded {
public:
    Recorded& add(Operation operation) {
        // Numbers start at 1 because the size is taken before the operation is appended. The tests
        // count on this: the write after a single open is "operation=2", and next_operation() is 1
        // before any request.
        operation.number = recording_.operations.size() + 1;
        recording_.operations.push_back(std::move(operation));
        return *this;
    }
    // The file number, not the name, decides the kind: kCommand is recorded as a create, any other
    // number as an open. A failed open is stored with file 0, whatever number the caller passed.
    Recorded& open(const char* name, std::uint32_t file, bool result = true,
                   std::uint32_t error = 0) {
        Operation operation;
        operation.kind = file == kCommand ? Kind::create : Kind::open;
        // The recording holds the name as a Windows path, such as E:\CMD.CMD, while the requests
        // in the tests name the same file /CMD.CMD.
        operation.path = std::string("E:\\") + name;
        operation.file = result ? file : 0;
        operation.result = result;
        operation.error = error;
        return add(operation);
    }
    // A short read is described by passing fewer bytes in data than length asks for: length 2048
    // with 512 bytes of data is a read that met the end of the file early.
    Recorded& read(std::uint32_t file, std::uint32_t offset, std::uint32_t length, Bytes data,
                   bool result = true, std::uint32_t error = 0) {
        Operation operation;
        operation.kind = Kind::read;
        operation.file = file;
        operation.offset = offset;
        operation.length = length;
        // The count has to be taken before the next line moves the bytes out of data; afterwards
        // its size could no longer be relied on.
        operation.count = static_cast<std::uint32_t>(data.size());
        operation.data = std::move(data);
        operation.result = result;
        operation.error = error;
        return add(operation);
    }
    Recorded& write(std::uint32_t file, Bytes data) {
        Operation operation;
        operation.kind = Kind::write;
        operation.file = file;
        // A recorded write here is a complete and successful one: the bytes asked for and the
        // bytes written are both the size of data.
        operation.length = operation.count = static_cast<std::uint32_t>(data.size());
        operation.data = std::move(data);
        operation.result = true;
        return add(operation);
    }
    Recorded& close(std::uint32_t file, bool result = true, std::uint32_t error = 0) {
        Operation operation;
        operation.kind = Kind::close;
        operation.file = file;
        operation.result = result;
        operation.error = error;
        return add(operation);
    }
    // Adds an operation that no file request stands for, such as a lock or a sleep. It still takes
    // a number of its own, so the numbers of the operations after it move up by one.
    Recorded& note(Kind kind) {
        Operation operation;
        operation.kind = kind;
        operation.outcome = "taken";
        return add(operation);
    }
    // The system's name decides how the recorded error numbers are read. With the default, errno
    // values such as EIO can be given as they are; a Windows recording needs Windows error codes.
    recording::Recording done(const char* os = "linux") {
        recording_.header.os = os;
        recording_.exit_status = 0;
        return recording_;
    }

private:
    recording::Recording recording_;
};

// Sixteen bytes with the closing zero, which is exactly the length that the recorded identity
// reads ask for.
const Bytes kIdentity{'N', '6', '4', '_', 'P', 'C', 'B', '2', '0', '_', 'F', 'W', '3', '1', '2', 0};
const Bytes kCommandBytes{0x5A, 0x10, 0x01, 0x00, 0x3C, 0x7E};

// The clock and the log are declared before the volume that is built with them, so they are
// destroyed after it. Keep that order when adding members.
class ReplayTest : public ::testing::Test {
public:  // for the table's cases as well
    // Must be called before volume(), which would otherwise dereference an empty optional. Calling
    // it again replaces the volume, which is how the looping tests start each round afresh; the
    // clock and the log carry over.
    void play(recording::Recording recording) {
        volume_.emplace(std::move(recording), clock_, log_);
    }
    ReplayVolume& volume() { return *volume_; }

    // Checks the answer itself and hands back only the handle. The handle starts at 0, so a
    // refused open that sets none yields 0. A mismatch does not stop the test, since this is an
    // EXPECT.
    std::uint64_t open(const char* path, int flags, int expected = 0) {
        std::uint64_t handle = 0;
        EXPECT_EQ(volume().open(path, flags, handle), expected) << path;
        return handle;
    }
    int read(std::uint64_t handle, std::uint64_t offset, std::uint32_t size, Bytes& into) {
        // The 0xEE filling differs from both the zeros and the recorded bytes the tests look for,
        // so a byte the volume left unwritten shows up. The buffer keeps its full size after a
        // short read; only the returned count tells how much arrived.
        into.assign(size, 0xEE);
        return volume().read(handle, offset, into.data(), size);
    }
    int write(std::uint64_t handle, std::uint64_t offset, const Bytes& data) {
        return volume().write(handle, offset, data.data(), static_cast<std::uint32_t>(data.size()));
    }

protected:
    VirtualClock clock_;
    VolumeLog log_;
    std::optional<ReplayVolume> volume_;
};

// The identity read and a command sent, as cartflash does them on Linux: the status file read
// in whole sectors around the asked bytes, the command file synced and then closed.
TEST_F(ReplayTest, ARecordedSessionIsServedBackWholeAndAsked) {
    // The lock, drives and unlock notes have no request below that matches them; the volume has to
    // step over them by itself to reach the operations that do.
    play(Recorded()
             .note(Kind::lock)
             .note(Kind::drives)
             .open("T-DRIVER.DMP", kStatus)
             .read(kStatus, kIdentityAt, 16, kIdentity)
             .close(kStatus)
             .open("CMD.CMD", kCommand)
             .write(kCommand, kCommandBytes)
             .close(kCommand, false, EIO)
             .note(Kind::unlock)
             .done());
    VolumeEntry entry;
    // Looking the file up must not use up the recorded open, because the open that follows still
    // has to find it.
    EXPECT_EQ(volume().getattr("/T-DRIVER.DMP", entry), 0);
    EXPECT_EQ(entry.size, kStatusFileSize);
    const std::uint64_t status = open("/T-DRIVER.DMP", O_RDONLY);
    Bytes got;
    // The request covers 512 bytes where the recording has 16 at the same offset. It is still
    // answered in full, as a regular file of this size would be.
    ASSERT_EQ(read(status, kIdentityAt, kSector, got), static_cast<int>(kSector));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), kIdentity);
    EXPECT_EQ(got[16], 0) << "zeros around the recorded bytes";
    EXPECT_EQ(volume().flush(status), 0);
    EXPECT_EQ(volume().release(status), 0);

    const std::uint64_t command = open("/CMD.CMD", O_WRONLY | O_CREAT | O_TRUNC);
    // The recording has no truncate operation, so this request has to be answered without using
    // one up; the recorded write is still the next to come.
    EXPECT_EQ(volume().truncate("/CMD.CMD", command, 0), 0);
    EXPECT_EQ(write(command, 0, kCommandBytes), static_cast<int>(kCommandBytes.size()));
    // A recorded failure is played back as an answer and is not a divergence. It is delivered
    // once: the second flush and the release below both succeed, and the checks at the end still
    // find the recording played whole.
    EXPECT_EQ(volume().flush(command), -EIO) << "the sync gets the close's recorded failure";
    EXPECT_EQ(volume().flush(command), 0) << "the close after the sync";
    EXPECT_EQ(volume().release(command), 0);

    EXPECT_TRUE(volume().played_whole());
    EXPECT_FALSE(volume().diverged());
}

TEST_F(ReplayTest, TheFirstChangedByteDivergesOnceAndEveryRequestAfterItGetsEio) {
    play(Recorded()
             .open("CMD.CMD", kCommand)
             .write(kCommand, kCommandBytes)
             .close(kCommand)
             .open("T-DRIVER.DMP", kStatus)
             .done());
    const std::uint64_t command = open("/CMD.CMD", O_WRONLY | O_CREAT | O_TRUNC);
    Bytes changed = kCommandBytes;
    // Turns the last byte from 7E into 7F and leaves the other five as recorded, so the report can
    // point to byte 5, counted from 0.
    changed[5] ^= 1;  // the seal's low byte
    EXPECT_EQ(write(command, 0, changed), -EIO);
    ASSERT_TRUE(volume().diverged());
    // The write is operation 2, after the create. The recorded side names the file by its number,
    // the side that came by its name, and both give the bytes in hex.
    EXPECT_EQ(volume().divergence(),
              "operation=2 recorded=\"write of 6 bytes to file 2 (5A1001003C7E)\" "
              "came=\"write of 6 bytes to CMD.CMD (5A1001003C7F), byte 5 is 7F, recorded 7E\"");
    VolumeEntry entry;
    EXPECT_EQ(volume().getattr("/", entry), -EIO);
    EXPECT_EQ(volume().flush(command), -EIO);
    // The recording does hold an open of this file, as operation 4, but after the divergence it is
    // no longer served. The handle stays 0.
    EXPECT_EQ(open("/T-DRIVER.DMP", O_RDONLY, -EIO), 0u);
    const std::string first = volume().divergence();
    EXPECT_EQ(volume().divergence(), first) << "only the first divergence is kept";
    EXPECT_FALSE(volume().played_whole());
}

TEST_F(ReplayTest, WhatTheProgramDoesDifferentlyIsADivergence) {
    // Each case sends its requests against the same three operations: create, write of 6 bytes,
    // close. The requests get the fixture as an argument and so can use only its public members.
    const struct {
        const char* name;
        std::function<void(ReplayTest&)> requests;
        const char* divergence;
    } cases[] = {
        {"a read instead of a write",
         [](ReplayTest& test) {
             // The create should come first, so this open already diverges. The read after it uses
             // the handle 0 that was left and gets EIO as well.
             const std::uint64_t status = test.open("/T-DRIVER.DMP", O_RDONLY, -EIO);
             Bytes got;
             EXPECT_EQ(test.read(status, 0, kSector, got), -EIO);
         },
         "operation=1 recorded=\"create of CMD.CMD\" came=\"open of T-DRIVER.DMP\""},
        {"a write of more bytes than recorded",
         [](ReplayTest& test) {
             const std::uint64_t command = test.open("/CMD.CMD", O_WRONLY | O_CREAT);
             Bytes longer = kCommandBytes;
             // The first six bytes agree with the recording, so only the length differs. The
             // report then gives the offset of the write, "at 0", in place of a differing byte.
             longer.push_back(0);
             EXPECT_EQ(test.write(command, 0, longer), -EIO);
         },
         "operation=2 recorded=\"write of 6 bytes to file 2 (5A1001003C7E)\" came=\"write of 7 "
         "bytes to CMD.CMD (5A1001003C7E00) at 0\""},
        {"one command more than recorded",
         [](ReplayTest& test) {
             const std::uint64_t command = test.open("/CMD.CMD", O_WRONLY | O_CREAT);
             EXPECT_EQ(test.write(command, 0, kCommandBytes), 6);
             EXPECT_EQ(test.volume().flush(command), 0);
             // The create, write and close have used up operations 1 to 3, so this open is
             // reported as operation 4, one past the last. Because of O_CREAT it is called a
             // create.
             test.open("/CMD.CMD", O_WRONLY | O_CREAT, -EIO);
         },
         "operation=4 recorded=\"the end of the recording\" came=\"create of CMD.CMD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        play(Recorded()
                 .open("CMD.CMD", kCommand)
                 .write(kCommand, kCommandBytes)
                 .close(kCommand)
                 .done());
        c.requests(*this);
        EXPECT_EQ(volume().divergence(), c.divergence);
    }
}

TEST_F(ReplayTest, AShortRecordedReadEndsTheFileWhereItEnded) {
    const Bytes tail(kSector, 0xAB);
    // Operation 2 asked for 2048 bytes and got 512; operation 3 asked for 512 more at offset 512
    // and got none. The file therefore ends at 512.
    play(Recorded()
             .open("DUMP.ROM", kStatus)
             .read(kStatus, 0, 4 * kSector, tail)  // one sector of four asked for
             .read(kStatus, kSector, kSector, {})
             .close(kStatus)
             .done());
    const std::uint64_t dump = open("/DUMP.ROM", O_RDONLY);
    Bytes got;
    EXPECT_EQ(read(dump, 0, 4 * kSector, got), static_cast<int>(kSector));
    EXPECT_EQ(got[0], 0xAB);
    // This request covers 512 to 2048, the rest of what operation 2 asked for, so it belongs to
    // that short read. Operation 3 has to stay unplayed for the next request, or the recording
    // would run out too early.
    EXPECT_EQ(read(dump, kSector, 3 * kSector, got), 0) << "the platform's loop meets the end";
    EXPECT_EQ(read(dump, kSector, kSector, got), 0) << "the next recorded read: empty";
    EXPECT_EQ(volume().flush(dump), 0);
    EXPECT_TRUE(volume().played_whole()) << volume().divergence();
}

TEST_F(ReplayTest, ALongReadInTwoRequestsAndAWriteInTwoAreOneOperationEach) {
    Bytes rom(2 * kSector);
    for (std::size_t i = 0; i < rom.size(); ++i) {
        rom[i] = static_cast<std::uint8_t>(i);
    }
    // No close is recorded for the dump. The recording can thus be played whole while the dump is
    // still open, and the release at the end has no operation left to match.
    play(Recorded()
             .open("DUMP.ROM", kStatus)
             .read(kStatus, 0, 2 * kSector, rom)
             .open("CMD.CMD", kCommand)
             .write(kCommand, kCommandBytes)
             .close(kCommand)
             .done());
    const std::uint64_t dump = open("/DUMP.ROM", O_RDONLY);
    Bytes got;
    // One recorded read of 1024 bytes is served in two halves, 0 to 511 and 512 to 1023. The
    // second half must not be taken for a new operation.
    EXPECT_EQ(read(dump, 0, kSector, got), static_cast<int>(kSector));
    EXPECT_EQ(read(dump, kSector, kSector, got), static_cast<int>(kSector));
    EXPECT_EQ(got, Bytes(rom.begin() + kSector, rom.end()));
    const std::uint64_t command = open("/CMD.CMD", O_WRONLY | O_CREAT | O_TRUNC);
    // The recorded six bytes arrive as two and then four. Each request is answered with its own
    // size, so the first must be accepted while the operation is still incomplete.
    EXPECT_EQ(write(command, 0, Bytes(kCommandBytes.begin(), kCommandBytes.begin() + 2)), 2);
    EXPECT_EQ(write(command, 2, Bytes(kCommandBytes.begin() + 2, kCommandBytes.end())), 4);
    EXPECT_EQ(volume().flush(command), 0);
    EXPECT_TRUE(volume().played_whole()) << volume().divergence();
    EXPECT_EQ(volume().release(dump), 0) << "a file only read closes late, or never";
}

TEST_F(ReplayTest, AFailedOpenIsAnsweredAtTheLookupAndAFailedReadWithItsError) {
    // The same session is played with each system's error numbers, and the answers expected are
    // the same errno values both times.
    for (const char* os : {"linux", "windows"}) {
        SCOPED_TRACE(os);
        const bool linux = std::string(os) == "linux";
        const std::uint32_t not_found = linux ? ENOENT : 2;  // ERROR_FILE_NOT_FOUND
        const std::uint32_t io_error = linux ? EIO : 1117;   // ERROR_IO_DEVICE
        play(Recorded()
                 .open("T-DRIVER.DMP", 0, false, not_found)
                 .note(Kind::sleep)
                 .open("T-DRIVER.DMP", kStatus)
                 .read(kStatus, kIdentityAt, 16, {}, false, io_error)
                 .close(kStatus)
                 .done(os));
        VolumeEntry entry;
        std::vector<std::string> names;
        // This lookup uses up the failed open. A program that is told the file is missing sends no
        // open after it, so the recorded failure has to be given here.
        EXPECT_EQ(volume().getattr("/T-DRIVER.DMP", entry), -ENOENT);
        // The listing must leave the file out although the next recorded open of it succeeds. It
        // uses up nothing: the lookup after it is the one that finds the file.
        ASSERT_EQ(volume().readdir("/", names), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), "T-DRIVER.DMP"), 0)
            << "a directory search after the failed lookup finds it no more";
        EXPECT_EQ(volume().getattr("/T-DRIVER.DMP", entry), 0);
        const std::uint64_t status = open("/T-DRIVER.DMP", O_RDONLY);
        Bytes got;
        // The recorded read asked for 16 bytes and failed, and the request for the whole sector
        // around them gets that failure. A divergence would answer EIO too; the flush returning 0
        // and the recording played whole tell the two apart.
        EXPECT_EQ(read(status, kIdentityAt, kSector, got), -EIO);
        EXPECT_EQ(volume().flush(status), 0);
        EXPECT_TRUE(volume().played_whole()) << volume().divergence();
    }
}

TEST_F(ReplayTest, TheCloseOfAFileOnlyReadMayComeLateButAWrittenFilesMayNot) {
    // The operations are open 1, close 2, create 3, write 4, close 5 and open 6. The second open
    // of the status file has the file number 3, because each recorded open has its own.
    play(Recorded()
             .open("T-DRIVER.DMP", kStatus)
             .close(kStatus)
             .open("CMD.CMD", kCommand)
             .write(kCommand, kCommandBytes)
             .close(kCommand)
             .open("T-DRIVER.DMP", 3)
             .done());
    const std::uint64_t status = open("/T-DRIVER.DMP", O_RDONLY);
    // Operation 2, the close of the status file, is still outstanding here. As that file was only
    // read, the create may pass over it, and the late flush below is answered without an
    // operation.
    const std::uint64_t command = open("/CMD.CMD", O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(volume().flush(status), 0) << "its close was passed over";
    EXPECT_EQ(write(command, 0, kCommandBytes), 6);
    // Operation 5, the close of the written command file, is next and may not be passed over. The
    // open diverges even though operation 6 would match it.
    open("/T-DRIVER.DMP", O_RDONLY, -EIO);
    EXPECT_NE(volume().divergence().find("recorded=\"close of file 2\""), std::string::npos)
        << volume().divergence();
}

TEST_F(ReplayTest, ARecordingNotPlayedToItsEndIsNotWhole) {
    play(Recorded().open("T-DRIVER.DMP", kStatus).close(kStatus).note(Kind::unlock).done());
    EXPECT_FALSE(volume().played_whole());
    EXPECT_EQ(volume().next_operation(), 1u);
    const std::uint64_t status = open("/T-DRIVER.DMP", O_RDONLY);
    // next_operation() gives the number of the operation still awaited: 1 before the open, 2 once
    // it has been served.
    EXPECT_EQ(volume().next_operation(), 2u);
    EXPECT_EQ(volume().flush(status), 0);
    EXPECT_TRUE(volume().played_whole()) << "what reaches no volume needs no request";
}

TEST(ReplayErrno, AWindowsRecordingsErrorsAreMapped) {
    EXPECT_EQ(replay_errno("windows", 2), ENOENT);
    EXPECT_EQ(replay_errno("windows", 5), EACCES);
    EXPECT_EQ(replay_errno("windows", 1117), EIO);
    EXPECT_EQ(replay_errno("linux", ENOSPC), ENOSPC);
    // A failed operation recorded with error 0 still has to be answered as a failure. Passed on
    // unchanged, 0 would read as success, so it becomes EIO.
    EXPECT_EQ(replay_errno("linux", 0), EIO);
}

}  // namespace
}  // namespace cartflash::emulator
