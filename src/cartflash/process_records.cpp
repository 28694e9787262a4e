// The program's process-wide records, put back to their start values together, so that a
// process that runs the program again starts exactly as a fresh one would. Each layer resets
// its own; the firmware image is this layer's.
#include "cartflash/update_tool.h"
#include "cartridge/cartridge_table.h"
#include "device/device_link.h"
#include "trace/trace_line.h"

namespace cartflash {

void reset_process_records() {
    reset_device_records();
    reset_cartridge_records();
    reset_trace_records();
    FirmwareImage = FirmwareImageAsBuilt;
}

}  // namespace cartflash
