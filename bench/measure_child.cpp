// measure-child: runs one program and says what it cost, for bench/update-time: its wall time
// from start to exit, the processor time it and its waited-for children used (user and system)
// and its peak resident memory, all from the kernel's own accounting of the child (wait4), in
// microseconds rather than the hundredths that time(1) prints.
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr int kUsageError = 2;
constexpr int kNotStarted = 127;  // as a shell says of a program it could not run
constexpr long long kMicrosecondsPerSecond = 1000000;

void usage(std::FILE* to) {
    std::fputs(
        "Usage: measure-child [--out FILE] [--] PROGRAM [ARGUMENT]...\n"
        "Runs PROGRAM with its arguments and standard streams, and when it has ended writes one\n"
        "line to FILE (default: standard error):\n"
        "  wall_us=N user_us=N sys_us=N maxrss_kb=N status=N\n"
        "wall time from start to exit, processor time of the program and its waited-for\n"
        "children, their peak resident memory, and the exit status (128+N for signal N).\n"
        "Exits with the program's status; 127 when it could not be started, 2 on bad usage.\n",
        to);
}

// A timeval splits a time into whole seconds and the microseconds left over, so 1 s and 250000 us
// give 1250000. The seconds are widened before the multiplication, which is then done in long
// long.
long long microseconds(const timeval& time) {
    return static_cast<long long>(time.tv_sec) * kMicrosecondsPerSecond + time.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
    const char* out_path = nullptr;
    int first = 1;
    // Only leading options are read here; the scan stops at the first argument that is not one, so
    // the program's own options stay its own: in "--out t ls -l", first ends at 3 and -l goes to
    // ls.
    while (first < argc) {
        const std::string_view argument = argv[first];
        if (argument == "-h" || argument == "--help") {
            usage(stdout);
            return 0;
        }
        if (argument == "--out") {
            if (first + 1 >= argc) {
                std::fputs("measure-child: --out needs a file (see --help)\n", stderr);
                return kUsageError;
            }
            out_path = argv[first + 1];
            first += 2;
            continue;
        }
        // What follows is the program even if its name starts with a dash.
        if (argument == "--") {
            ++first;
            break;
        }
        if (argument.starts_with("-")) {
            std::fprintf(stderr, "measure-child: unknown option '%s' (see --help)\n", argv[first]);
            return kUsageError;
        }
        break;
    }
    // Past this check argv[first] exists, so child_argv[0] below is a real name and not the
    // closing null.
    if (first >= argc) {
        std::fputs("measure-child: no program to run (see --help)\n", stderr);
        return kUsageError;
    }

    // execvp needs a list that ends in a null pointer. The strings still belong to argv; only the
    // pointers are copied.
    std::vector<char*> child_argv(argv + first, argv + argc);
    child_argv.push_back(nullptr);
    // Taken before the fork, so the wall time includes creating the process and loading the
    // program.
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "measure-child: cannot start a process: %s\n", std::strerror(errno));
        return kNotStarted;
    }
    if (child == 0) {
        ::execvp(child_argv[0], child_argv.data());
        // Reached only when execvp failed, as it does not return on success. _exit then ends the
        // child without flushing stdio buffers copied from the parent. The parent sees an ordinary
        // exit with 127 and still writes its line.
        std::fprintf(stderr, "measure-child: cannot run %s: %s\n", child_argv[0],
                     std::strerror(errno));
        ::_exit(kNotStarted);
    }
    int status = 0;
    rusage usage_of_child{};
    pid_t ended = 0;
    // A signal caught by this process can interrupt the wait while the child still runs, so EINTR
    // means wait again.
    do {
        ended = ::wait4(child, &status, 0, &usage_of_child);
    } while (ended < 0 && errno == EINTR);
    const auto finished = std::chrono::steady_clock::now();
    if (ended < 0) {
        std::fprintf(stderr, "measure-child: lost the program: %s\n", std::strerror(errno));
        return kNotStarted;
    }
    constexpr int kSignalBase = 128;
    // WEXITSTATUS means something only after a normal exit; a child killed by signal 9 gives 128 +
    // 9 = 137.
    const int exit_status =
        WIFEXITED(status) ? WEXITSTATUS(status) : kSignalBase + WTERMSIG(status);

    // Opened after the end time is taken, so this costs the measurement nothing. Mode "w" empties
    // the file, leaving just this run's line.
    std::FILE* out = out_path != nullptr ? std::fopen(out_path, "w") : stderr;
    if (out == nullptr) {
        std::fprintf(stderr, "measure-child: cannot write %s: %s\n", out_path,
                     std::strerror(errno));
        return kUsageError;
    }
    const long long wall =
        std::chrono::duration_cast<std::chrono::microseconds>(finished - started).count();
    std::fprintf(out, "wall_us=%lld user_us=%lld sys_us=%lld maxrss_kb=%ld status=%d\n", wall,
                 microseconds(usage_of_child.ru_utime), microseconds(usage_of_child.ru_stime),
                 usage_of_child.ru_maxrss, exit_status);
    if (out != stderr) {
        std::fclose(out);
    }
    return exit_status;
}
