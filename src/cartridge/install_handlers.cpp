// Installation of each model's handlers into the CartridgeTable.
#include "cartridge/cartridge_table.h"

namespace cartflash {

void install_handlers(Model) {
    // Until the transfer handlers exist every slot keeps the default attach_device installed.
}

}  // namespace cartflash
