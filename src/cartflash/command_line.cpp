// The command line. cartflash takes no arguments but --record FILE: without any it updates the
// device; the few it answers print and end without looking for a device, so that a user's
// first try of --help never starts a firmware update.
#include <cstdio>
#include <string>
#include <string_view>

#include "cartflash/update_tool.h"
#include "cartflash_version.h"
#include "common/print_out.h"
#include "platform/session_recording.h"

namespace cartflash {

namespace {

// "/?" is how Windows programs are asked for help; no other system gives it a meaning for
// cartflash, so every build answers it alike.
constexpr std::string_view kHelpArguments[] = {"--help", "-h", "/?"};
constexpr std::string_view kVersionArguments[] = {"--version", "-V"};
constexpr std::string_view kRecordArgument = "--record";
constexpr std::string_view kRecordAssignment = "--record=";

constexpr int kExitUsage = 0;
constexpr int kExitBadArgument = 2;

constexpr const char* kUsage =
    "usage: cartflash [--record FILE | --help | --version]\n"
    "\n"
    "Updates the firmware of the N64 cartridge reader/writer, which the computer sees as a\n"
    "removable drive: finds the device, hands old application firmware over to its\n"
    "bootloader and rewrites its 30 flash blocks, then waits for a key.\n"
    "The update takes no arguments: run cartflash without any.\n"
    "\n"
    "  --record FILE   update as ever, and write down the session with the device in FILE\n"
    "                  (a new file), for a problem report: every drive looked at, every\n"
    "                  file opened, read and written on the device with its bytes (the\n"
    "                  device's serial among them), each result and error, the times, the\n"
    "                  command line, version, OS and date; no other file, no user name\n"
    "  -h, --help      show this text (also /?)\n"
    "  -V, --version   show the version\n"
    "\n"
    "The manual: man cartflash (Linux), README.txt beside cartflash.exe (Windows), and\n"
    "README.md with the sources.\n";

bool is_one_of(std::string_view argument, std::span<const std::string_view> known) {
    for (const std::string_view name : known) {
        if (argument == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<int> answer_command_line(std::span<const char* const> arguments,
                                       std::string& record_path) {
    record_path.clear();
    std::optional<std::string_view> record;
    std::optional<std::string_view> answer;  // the first --help or --version
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (is_one_of(argument, kHelpArguments) || is_one_of(argument, kVersionArguments)) {
            answer = answer.value_or(argument);
            continue;
        }
        std::optional<std::string_view> path;
        if (argument == kRecordArgument && i + 1 < arguments.size()) {
            path = arguments[++i];
        } else if (argument.starts_with(kRecordAssignment)) {
            path = argument.substr(kRecordAssignment.size());
        } else if (argument == kRecordArgument) {
            std::fprintf(stderr, "cartflash: --record needs a FILE (try --help)\n");
            return kExitBadArgument;
        }
        if (!path) {
            std::fprintf(stderr, "cartflash: unknown argument '%s' (try --help)\n",
                         printable(argument).c_str());
            return kExitBadArgument;
        }
        if (record || path->empty()) {
            std::fprintf(stderr, "cartflash: give --record one FILE, once (try --help)\n");
            return kExitBadArgument;
        }
        record = path;
    }
    if (!answer) {
        record_path = std::string(record.value_or(""));
        return std::nullopt;
    }
    if (is_one_of(*answer, kVersionArguments)) {
        print_out("cartflash %s\n", CARTFLASH_VERSION);
    } else {
        print_out("%s", kUsage);
    }
    return kExitUsage;
}

}  // namespace cartflash
