// The Linux host of cartdump beside the portable cases: a full disk is told apart from other
// write failures (/dev/full answers every write with ENOSPC), what is at a path is told
// without following a link, new files are never made through a link, a replacing rename
// replaces a link as a link, standard output serves as an output file, and a closed terminal
// (SIGHUP) is noted as Ctrl+C is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cartdump/output_file.h"
#include "platform/host.h"

namespace cartflash::cartdump {
namespace {

namespace fs = std::filesystem;

TEST(LinuxHost, AFullDiskIsToldApartFromOtherFailures) {
    Host& host = native_host();
    const OutputHandle file = host.create_output("/dev/full");
    ASSERT_NE(file, kNoOutput);
    const std::vector<std::uint8_t> bytes(512, 0x5A);
    EXPECT_EQ(host.write_output(file, bytes), WriteOutcome::disk_full);
    const FileResult full = host.write_to(file, bytes);
    EXPECT_EQ(full.status, FileStatus::disk_full);
    EXPECT_EQ(full.reason, std::strerror(ENOSPC));
    host.abandon_output(file);
    EXPECT_EQ(host.write_output(kNoOutput, bytes), WriteOutcome::failed);
}

class LinuxHostFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("cartdump-linux-host-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        std::ofstream(path("victim")) << "precious";
        fs::create_symlink(path("victim"), path("link"));
        fs::create_symlink(path("nowhere"), path("dangling"));
        ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    static std::string contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path folder_;
};

TEST_F(LinuxHostFiles, EveryKindOfNodeIsToldAndNoLinkIsFollowed) {
    // A bound socket of the test's own, in the folder.
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = path("socket");
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    const struct {
        std::string at;
        PathKind kind;
    } cases[] = {
        {path("victim"), PathKind::regular_file},
        {path("link"), PathKind::symbolic_link},
        {path("dangling"), PathKind::symbolic_link},
        {path("fifo"), PathKind::fifo},
        {socket_path, PathKind::socket},
        {"/dev/null", PathKind::character_device},
        {"/dev", PathKind::directory},
        {path("missing"), PathKind::missing},
        {path("victim/below"), PathKind::missing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(native_host().path_kind(c.at), c.kind) << c.at;
    }
    ::close(server);
}

// Whatever is at the name, a new file is made there or nothing is: a link, live or dangling, is
// never written through (the old create_output truncated the victim), and neither the FIFO
// nor /dev/null is opened.
TEST_F(LinuxHostFiles, ANewFileIsNeverMadeThroughALinkOrOverANode) {
    const std::string cases[] = {path("link"), path("dangling"), path("fifo"), "/dev/null",
                                 path("victim")};
    for (const std::string& at : cases) {
        SCOPED_TRACE(at);
        OutputHandle file = kNoOutput;
        const FileResult created = native_host().create_new(at, file);
        EXPECT_EQ(created.status, FileStatus::taken);
        EXPECT_EQ(created.reason, std::strerror(EEXIST));
        EXPECT_EQ(file, kNoOutput);
    }
    EXPECT_EQ(contents(path("victim")), "precious");
    EXPECT_FALSE(fs::exists(path("nowhere"))) << "the dangling link's target was not created";
}

TEST_F(LinuxHostFiles, ANewFileHasTheModeAnyProgramsNewFileHas) {
    const mode_t before = ::umask(027);
    OutputHandle file = kNoOutput;
    const FileResult created = native_host().create_new(path("new"), file);
    ::umask(before);
    ASSERT_TRUE(created.ok()) << created.reason;
    EXPECT_TRUE(native_host().finish(file).ok());
    struct stat info {};
    ASSERT_EQ(::stat(path("new").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(LinuxHostFiles, AReplacingRenameReplacesALinkAsALink) {
    std::ofstream(path("rom.part")) << "rom bytes";
    ASSERT_TRUE(native_host().rename_over(path("rom.part"), path("link")).ok());
    EXPECT_EQ(native_host().path_kind(path("link")), PathKind::regular_file);
    EXPECT_EQ(contents(path("link")), "rom bytes");
    EXPECT_EQ(contents(path("victim")), "precious");

    std::ofstream(path("rom.part")) << "more";
    const FileResult taken = native_host().rename_new(path("rom.part"), path("dangling"));
    EXPECT_EQ(taken.status, FileStatus::taken) << "a dangling link takes the name too";
    EXPECT_EQ(native_host().path_kind(path("dangling")), PathKind::symbolic_link);
}

TEST_F(LinuxHostFiles, FailuresCarryTheSystemsReason) {
    OutputHandle file = kNoOutput;
    EXPECT_EQ(native_host().create_new(path("missing/x"), file).reason, std::strerror(ENOENT));
    EXPECT_EQ(native_host().rename_new(path("missing"), path("x")).reason, std::strerror(ENOENT));
    EXPECT_EQ(native_host().rename_over(path("missing"), path("x")).reason, std::strerror(ENOENT));
}

// Standard output as the output file: the bytes arrive unchanged, and finishing it closes the
// host's own descriptor, not the process's standard output. Run in a child whose standard
// output is a pipe.
TEST(LinuxHost, StandardOutputServesAsAnOutputFile) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[0]);
        ::close(ends[1]);
        Host& host = native_host();
        const std::vector<std::uint8_t> bytes{'\0', '\n', '\r', 0xFF};
        const OutputHandle out = host.standard_output();
        const bool done = out != kNoOutput && host.write_to(out, bytes).ok() &&
                          host.finish(out).ok() && ::write(STDOUT_FILENO, "!", 1) == 1;
        ::_exit(done ? 0 : 1);
    }
    ::close(ends[1]);
    std::string got;
    char buffer[64];
    ssize_t n = 0;
    while ((n = ::read(ends[0], buffer, sizeof(buffer))) > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, std::string("\0\n\r\xFF!", 5));
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal, a dropped ssh connection) are noted, not the
// end: a child that caught them reports each one with its exit status (before SIGHUP was
// handled, the child died of it).
TEST(LinuxHost, AClosedTerminalIsNotedAsCtrlCIs) {
    constexpr int kNoted = 42;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Held back until sigsuspend, so that it can't come between the check and the wait.
            sigset_t held{};
            sigset_t open{};
            sigemptyset(&held);
            sigemptyset(&open);
            sigaddset(&held, signal_number);
            ::sigprocmask(SIG_BLOCK, &held, nullptr);
            native_host().catch_interrupt();
            const char go = 1;
            if (::write(ready[1], &go, 1) != 1) {
                ::_exit(1);
            }
            while (!native_host().interrupted()) {
                ::sigsuspend(&open);
            }
            ::_exit(kNoted);
        }
        char go = 0;
        ASSERT_EQ(::read(ready[0], &go, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        ::kill(child, signal_number);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal";
        EXPECT_EQ(WEXITSTATUS(status), kNoted);
    }
}

// What is no file is refused as an output file, with --force too, before anything is made.
TEST(LinuxOutputFile, FifosSocketsAndDeviceNodesAreRefusedInOneLineThatSaysWhatTheyAre) {
    const fs::path folder = fs::temp_directory_path() / "cartdump-output-nodes";
    fs::remove_all(folder);
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((folder / "ff").c_str(), 0600), 0);
    struct Node {
        std::string path;
        const char* says;
    };
    for (const Node& node :
         std::vector<Node>{{(folder / "ff").string(), "ff is a FIFO, not a file"},
                           {"/dev/null", "/dev/null is a character device, not a file"},
                           {"/dev/full", "/dev/full is a character device, not a file"}}) {
        for (const bool replace : {false, true}) {
            const std::optional<OutputRefusal> refusal = output_refusal(node.path, replace);
            ASSERT_TRUE(refusal.has_value()) << node.path;
            EXPECT_NE(refusal->line.find(node.says), std::string::npos) << refusal->line;
            EXPECT_EQ(refusal->exit_status, kExitUsage);
        }
    }
    EXPECT_TRUE(fs::is_fifo(folder / "ff"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace cartflash::cartdump
