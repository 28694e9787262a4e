// cartdump: backs up the cartridge in the cartridge reader (see cartdump --help).
#include "cartdump/cartdump.h"
#include "platform/program_arguments.h"

int main(int argc, char** argv) {
    const cartflash::ProgramArguments arguments(argc, argv);
    return cartflash::cartdump::cartdump_main(arguments.count(), arguments.values());
}
