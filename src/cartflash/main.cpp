// cartflash: updates the firmware of the N64 cartridge reader/writer found among the
// removable drives. Without arguments it updates and exits with status 0; --help and
// --version answer without touching a device.
#include <span>

#include "cartflash/update_tool.h"

int main(int argc, char** argv) {
    // A program may be started with no name at all (argc 0).
    const std::span<const char* const> arguments =
        argc > 1 ? std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1))
                 : std::span<const char* const>();
    if (const std::optional<int> status = cartflash::answer_command_line(arguments)) {
        return *status;
    }
    return cartflash::run_update();
}
