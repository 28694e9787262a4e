// cartflash-demo: the real update routine against the emulated N64 device, on this console,
// with real waits. The device starts with application firmware 312, so the run shows the
// whole road: attach, handover to the bootloader, 30 blocks, the reboot into 313.
#include <cstdio>

#include "cartflash/update_tool.h"
#include "emulator/emulated_platform.h"
#include "platform/platform.h"

int main() {
    using namespace cartflash;
    emulator::EmulatedPlatform device;
    device.pass_through_to(native_platform());
    int status = 0;
    {
        const ScopedPlatform chosen(device);
        status = run_update();
    }

    // What the device shows once the run is over (after its reboot has settled).
    if (device.rebooting()) {
        device.sleep_ms(emulator::Options{}.device.reboot_ms);
    }
    std::printf("\n[emulated device] identity now %s, %u bad packets, %zu commands received\n",
                device.identity().c_str(), device.bad_packets(), device.commands().size());
    return status;
}
