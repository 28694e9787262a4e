// Child processes for the end-to-end tests: run a program with given standard input to its end
// (or a deadline) and collect what it printed; or start one in the background and stop it.
// Children die with the test process (PR_SET_PDEATHSIG), so a test killed by its timeout
// leaves no program behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace cartflash::e2e {

struct ProcessResult {
    bool started = false;    // the program could be run at all
    bool timed_out = false;  // killed at the deadline
    int exit_code = -1;      // when it exited by itself
    int signal = 0;          // when a signal ended it
    std::string out;         // standard output
    std::string err;         // standard error
    std::chrono::milliseconds elapsed{0};
};

// Runs `argv` with `input` on its standard input (then end of input) and waits for it, at
// most `deadline`. Extra environment entries ("NAME=value") are added to the test's own.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds deadline,
                          const std::vector<std::string>& environment = {});

// A program running in the background with its output going to a file; stopped (SIGTERM,
// then SIGKILL after `grace`) when it goes out of scope.
class BackgroundProcess {
public:
    BackgroundProcess() = default;
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Failure: false when it could not be started. `passed_fd` (when not -1) stays open in
    // the program under its own number.
    bool start(const std::vector<std::string>& argv, const std::string& output_path,
               int passed_fd = -1);
    bool running();
    // Sends SIGTERM and waits for the end, at most `grace`; then kills it.
    // Result: its exit code, or -1 when it had to be killed or ended by a signal.
    int stop(std::chrono::milliseconds grace);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

}  // namespace cartflash::e2e
