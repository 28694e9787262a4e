// The program's process-wide records, put back to their start values in one place, so that a
// process that runs the program again starts exactly as a fresh one would.
#include "cartridge/cartridge_table.h"
#include "device/device_link.h"
#include "trace/trace_line.h"
#include "update/update_tool.h"

namespace cartflash {

void reset_process_records() {
    DeviceDrive = 0;
    DeviceIdentity.fill(0);
    CartridgeTable = CartridgeSlots{};
    TraceMemory.fill(0);
    TraceLineCount = 0;
    FirmwareImage = FirmwareImageAsBuilt;
}

}  // namespace cartflash
