// The command line. cartflash takes no arguments: with none it updates the device; the few it
// answers print and end without looking for a device, so that a user's first try of --help
// never starts a firmware update.
#include <cstdio>
#include <string_view>

#include "cartflash/update_tool.h"
#include "cartflash_version.h"
#include "common/print_out.h"

namespace cartflash {

namespace {

// "/?" is how Windows programs are asked for help; no other system gives it a meaning for
// cartflash, so every build answers it alike.
constexpr std::string_view kHelpArguments[] = {"--help", "-h", "/?"};
constexpr std::string_view kVersionArguments[] = {"--version", "-V"};

constexpr int kExitUsage = 0;
constexpr int kExitBadArgument = 2;

constexpr const char* kUsage =
    "usage: cartflash [--help | --version]\n"
    "\n"
    "Updates the firmware of the N64 cartridge reader/writer, which the computer sees as a\n"
    "removable drive: finds the device, hands old application firmware over to its\n"
    "bootloader and rewrites its 30 flash blocks, then waits for a key.\n"
    "The update takes no arguments: run cartflash without any.\n"
    "\n"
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

std::optional<int> answer_command_line(std::span<const char* const> arguments) {
    if (arguments.empty()) {
        return std::nullopt;
    }
    for (const char* argument : arguments) {
        if (!is_one_of(argument, kHelpArguments) && !is_one_of(argument, kVersionArguments)) {
            std::fprintf(stderr, "cartflash: unknown argument '%s' (try --help)\n", argument);
            return kExitBadArgument;
        }
    }
    if (is_one_of(arguments.front(), kVersionArguments)) {
        print_out("cartflash %s\n", CARTFLASH_VERSION);
    } else {
        print_out("%s", kUsage);
    }
    return kExitUsage;
}

}  // namespace cartflash
