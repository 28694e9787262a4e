// Runs cartdump in-process as its command line would, and the fixture of the tests that drive
// it on the emulated device with the emulated host.
#pragma once

#include <string>
#include <vector>

#include "cartdump/cartdump.h"
#include "device_fixture.h"
#include "support/emulated_host.h"

namespace cartflash::testing {

// cartdump_main with "cartdump" and `arguments` as its argv; its exit status.
inline int run_cartdump(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "cartdump");
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    return cartdump::cartdump_main(static_cast<int>(argv.size()), argv.data());
}

// A DeviceTest whose cartdump keeps its files, Ctrl+C and clock in the emulated host `host_`.
class CartdumpDeviceTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        cartdump::use_host(host_);
    }
    void TearDown() override {
        cartdump::use_host(cartdump::native_host());
        DeviceTest::TearDown();
    }

    // Plugs in a device of `options`; the host's clock is the device's.
    emulator::EmulatedPlatform& plug_in_reader(emulator::Options options) {
        emulator::EmulatedPlatform& device = plug_in(std::move(options));
        host_.clock = [&device] { return device.now_ms(); };
        return device;
    }

    int run(std::vector<std::string> arguments) { return run_cartdump(std::move(arguments)); }

    EmulatedHost host_;
};

}  // namespace cartflash::testing
