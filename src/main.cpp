// cartflash: updates the firmware of the N64 cartridge reader/writer found among the
// removable drives. Takes no arguments; always exits with status 0.
#include "update/update_tool.h"

int main() {
    return cartflash::run_update();
}
