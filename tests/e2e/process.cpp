// Child processes with fork and exec, pipes read with poll, and waitpid against a deadline.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace cartflash::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The child exits with this when exec fails. A program that itself exits with 127 looks the same
// and is recorded as not started.
constexpr int kExecFailed = 127;
constexpr int kPollMs = 20;
constexpr std::size_t kChunk = 4096;

// argv and environment as exec takes them; the strings stay owned by the caller.
std::vector<char*> pointers(std::vector<std::string>& words) {
    // The pointers lead into the strings of words, so words must not be changed or destroyed
    // before exec. The closing null pointer is how exec finds the end of the list.
    std::vector<char*> list;
    for (std::string& word : words) {
        list.push_back(word.data());
    }
    list.push_back(nullptr);
    return list;
}

// Entries in extra win over inherited ones of the same name: with PATH=/bin and TZ=UTC inherited
// and TZ=CET added, the child gets PATH=/bin and TZ=CET.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string& added : extra) {
            replaced = replaced || added.substr(0, added.find('=')) == name;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// In the child, before exec: its own process group, and the end of the test ends it too.
void become_child(int death_signal) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, death_signal);
}

// Sets the variable to -1, so closing the same end twice does nothing the second time and can't
// hit a descriptor that has since reused the number.
void close_quietly(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Reads what is there without waiting; false at the end of the pipe.
bool drain(int fd, std::string& into) {
    // The descriptor must be non-blocking, or the read on an empty pipe would wait.
    std::array<char, kChunk> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got > 0) {
            into.append(chunk.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // EAGAIN means the pipe is empty but still open; the end of the pipe and any other error
        // both give false.
        return got < 0 && errno == EAGAIN;
    }
}

// After a timeout the status usually says that SIGKILL ended the child, so look at timed_out to
// tell this from a crash.
void record_status(ProcessResult& result, int status) {
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
        result.started = result.exit_code != kExecFailed;
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.started = true;
    }
}

}  // namespace

// A result left at its defaults means that the pipes or the fork failed.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds deadline,
                          const std::vector<std::string>& environment) {
    ProcessResult result;
    std::array<int, 2> in{-1, -1};
    std::array<int, 2> out{-1, -1};
    std::array<int, 2> err{-1, -1};
    // Close-on-exec keeps the original pipe ends out of the new program. The copies dup2 makes
    // don't carry the flag, so standard input, output and error survive.
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
        ::pipe2(err.data(), O_CLOEXEC) != 0) {
        return result;
    }
    // exec takes non-const pointers, hence the copies. They are built before the fork, so the
    // child only has to make system calls.
    std::vector<std::string> words = argv;
    std::vector<std::string> entries = environment_with(environment);
    const std::vector<char*> arguments = pointers(words);
    const std::vector<char*> variables = pointers(entries);

    const Clock::time_point started = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        become_child(SIGKILL);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execvpe(arguments[0], arguments.data(), variables.data());
        ::_exit(kExecFailed);
    }
    close_quietly(in[0]);
    close_quietly(out[1]);
    close_quietly(err[1]);
    if (pid < 0) {
        close_quietly(in[1]);
        close_quietly(out[0]);
        close_quietly(err[0]);
        return result;
    }
    // The input is a line or two: it fits the pipe, so this never blocks.
    if (!input.empty()) {
        [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
    }
    // Closing the write end gives the child the end of its input; a program that reads to the end
    // would otherwise hang until the deadline.
    close_quietly(in[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);

    // Until the child has ended: its own pipes may stay open in grandchildren (Wine's
    // services), so the end of the pipes is not waited for.
    int status = 0;
    bool ended = false;
    while (!ended) {
        // The wait is capped at 20 ms so that a silent child's exit and the deadline are still
        // noticed. Emptying both pipes each round keeps a talkative child from blocking on a full
        // one.
        std::array<pollfd, 2> ready{{{out[0], POLLIN, 0}, {err[0], POLLIN, 0}}};
        ::poll(ready.data(), ready.size(), kPollMs);
        drain(out[0], result.out);
        drain(err[0], result.err);
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        // Tested after waitpid, so a child found to have ended is not called timed out, however
        // late it is.
        if (!ended && Clock::now() - started > deadline) {
            // The group is killed first, to take the child's own children along. The child is then
            // killed by its ID too, in case it has not yet made its group.
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ended = true;
        }
    }
    // Fetches what was written between the last drain and the child's end.
    drain(out[0], result.out);
    drain(err[0], result.err);
    close_quietly(out[0]);
    close_quietly(err[0]);
    result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    record_status(result, status);
    return result;
}

// Does nothing more when stop() has already been called, since that leaves pid_ at -1.
BackgroundProcess::~BackgroundProcess() {
    constexpr std::chrono::milliseconds kGrace{5000};
    stop(kGrace);
}

// True means only that the fork worked. A program that can't be run shows up later as exit status
// 127 from stop().
bool BackgroundProcess::start(const std::vector<std::string>& argv, const std::string& output_path,
                              int passed_fd) {
    std::vector<std::string> words = argv;
    const std::vector<char*> arguments = pointers(words);
    const int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (output < 0 || nothing < 0) {
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // SIGTERM, so that a volume unmounts itself when the test dies.
        become_child(SIGTERM);
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        // The flag is cleared in the child alone, so the parent's descriptor stays close-on-exec
        // for other programs it starts.
        if (passed_fd >= 0) {
            ::fcntl(passed_fd, F_SETFD, 0);  // kept across the exec
        }
        ::execvp(arguments[0], arguments.data());
        ::_exit(kExecFailed);
    }
    ::close(output);
    ::close(nothing);
    if (pid < 0) {
        return false;
    }
    // Overwrites the ID of an earlier process, which could then no longer be stopped or waited
    // for; stop that one first.
    pid_ = pid;
    reaped_ = false;
    return true;
}

// Also collects the exit status when the process has ended, and keeps it in status_ for stop().
bool BackgroundProcess::running() {
    // Once reaped, the ID may go to another process, so it is not waited for or signalled again.
    if (pid_ < 0 || reaped_) {
        return false;
    }
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// Returns the exit status, also for a process that ended before the call; -1 when none was
// started, it was stopped before, or a signal ended it.
int BackgroundProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ < 0) {
        return -1;
    }
    if (running()) {
        ::kill(pid_, SIGTERM);
        const Clock::time_point until = Clock::now() + grace;
        constexpr std::chrono::milliseconds kStep{kPollMs};
        // Each call to running() may reap the process, so the loop ends within about one step of
        // its exit.
        while (running() && Clock::now() < until) {
            std::this_thread::sleep_for(kStep);
        }
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
            pid_ = -1;
            return -1;
        }
    }
    pid_ = -1;
    // A program that handles SIGTERM and exits with 0 gives 0; one that SIGTERM kills outright
    // gives -1.
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace cartflash::e2e
