// cartflash: updates the firmware of the N64 cartridge reader/writer found among the
// removable drives. Without arguments it updates and exits with status 0; --record FILE
// does the same with the session written down; --help and --version answer without touching
// a device.
#include <span>
#include <string>

#include "cartflash/update_tool.h"
#include "platform/program_arguments.h"

int main(int argc, char** argv) {
    const cartflash::ProgramArguments command_line(argc, argv);
    // A program may be started with no name at all (argc 0).
    const std::span<const char* const> arguments =
        command_line.count() > 1 ? command_line.all().subspan(1) : std::span<const char* const>();
    std::string record_path;
    if (const std::optional<int> status = cartflash::answer_command_line(arguments, record_path)) {
        return *status;
    }
    if (!record_path.empty()) {
        return cartflash::run_recorded_update(record_path, command_line.all());
    }
    return cartflash::run_update();
}
