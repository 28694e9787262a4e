// A test fixture that plugs the emulated device in behind the platform interface and puts the
// process-wide records back to their start values around every test.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "cartflash/update_tool.h"
#include "cartridge/cartridge_table.h"
#include "device/command_packet.h"
#include "device/device_link.h"
#include "emulator/emulated_platform.h"
#include "platform/platform.h"

namespace cartflash::testing {

// One byte of a packet as a test expects it.
struct PacketField {
    std::uint32_t offset;
    std::uint8_t value;
};

// A packet as the device should receive it: `word`, the named bytes and `data` from byte 12
// on, every other byte zero, then the marker and the seal (high byte first), sealed here by
// hand rather than by the code under test.
inline std::array<std::uint8_t, kPacketSize> expected_packet(
    std::uint16_t word, const std::vector<PacketField>& fields,
    const std::vector<std::uint8_t>& data = {}) {
    std::array<std::uint8_t, kPacketSize> packet{};
    packet[1] = static_cast<std::uint8_t>(word);
    packet[2] = static_cast<std::uint8_t>(word >> 8);
    for (const PacketField& field : fields) {
        packet[field.offset] = field.value;
    }
    std::copy(data.begin(), data.end(), packet.begin() + 12);
    packet[0] = 0x5A;
    const std::uint16_t seal = crc16_xmodem(packet.data(), 510);
    packet[510] = static_cast<std::uint8_t>(seal >> 8);
    packet[511] = static_cast<std::uint8_t>(seal);
    return packet;
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { reset_process_records(); }
    void TearDown() override {
        chosen_.reset();
        reset_process_records();
    }

    // Plugs a new emulated device in (replacing any earlier one) and returns it.
    emulator::EmulatedPlatform& plug_in(emulator::Options options = {}) {
        chosen_.reset();
        device_.emplace(std::move(options));
        chosen_.emplace(*device_);
        return *device_;
    }

    emulator::EmulatedPlatform& device() { return *device_; }

    // Options for a device that starts in its bootloader, with the given flash (empty: an old
    // application).
    static emulator::Options in_bootloader(std::vector<std::uint8_t> flash = {}) {
        emulator::Options options;
        options.mode = emulator::Mode::bootloader;
        if (!flash.empty()) {
            options.state.flash = std::move(flash);
        }
        return options;
    }

private:
    std::optional<emulator::EmulatedPlatform> device_;
    std::optional<ScopedPlatform> chosen_;
};

}  // namespace cartflash::testing
