// cartflash-isolated: runs a command where no cartemu volume but its own can be seen, so that a
// test of "no device" or of one device is not thrown by another test's (or a developer's)
// mounted volume. As root the command gets a mount namespace of its own with the other volumes
// detached; otherwise it takes its turn on the end-to-end tests' lock.
//
//   cartflash-isolated COMMAND [ARGUMENT...]
// Exit status: the command's; 77 (a skip for CTest) when another volume stays in sight; 2 for
// bad arguments; 127 when the command can't be run.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mounted_device.h"

namespace {

constexpr int kSkipped = 77;
constexpr int kBadArguments = 2;
constexpr int kNotRun = 127;

constexpr char kUsage[] =
    "usage: cartflash-isolated COMMAND [ARGUMENT...]\n"
    "Runs COMMAND where no other cartemu volume is seen (a mount namespace of its own as\n"
    "root). Exits with COMMAND's status, or 77 when another volume can't be hidden.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "cartflash-isolated: no command given (try --help)\n");
        return kBadArguments;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (const std::string reason = cartflash::e2e::isolate_from_other_volumes(true);
        !reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return kSkipped;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "cartflash-isolated: can't run %s: %s\n", argv[1], std::strerror(errno));
    return kNotRun;
}
