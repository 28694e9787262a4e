// The program's main routine: attach, the version gate, and the handover to the bootloader.
#include <cstring>

#include "cartflash/update_tool.h"
#include "cartridge/cartridge_table.h"
#include "common/outside_text.h"
#include "common/print_out.h"
#include "device/device_link.h"
#include "platform/platform.h"

namespace cartflash {

namespace {

// Application identities that may be updated: the first 13 characters of either one.
constexpr const char* kApplicationIdentities[] = {"N64_PCB20_FW312", "N64_PCB03_FW313"};
constexpr std::size_t kApplicationPrefixLength = 13;

// When another process holds the device lock, or the lock can't be had at all.
constexpr const char* kReaderInUse =
    "Another cartflash or cartdump is using the reader: wait for it to finish, then start "
    "this one again.\n";
constexpr const char* kNoDeviceLock =
    "Can't tell whether another update is running (the device lock can't be taken): nothing "
    "was sent.\n";

constexpr const char* kBootloaderIdentity = "BOOT_N64P2";
constexpr std::size_t kBootloaderPrefixLength = 10;

bool is_application_identity(const char* identity) {
    for (const char* known : kApplicationIdentities) {
        if (std::strncmp(identity, known, kApplicationPrefixLength) == 0) {
            return true;
        }
    }
    return false;
}

// The decimal digits from byte 12 up to the first non-digit. The identity is zero-terminated
// after its 16 bytes, so at most four digits are taken.
std::uint32_t firmware_version(const char* identity) {
    std::uint32_t version = 0;
    for (const char* digit = identity + kVersionOffset; *digit >= '0' && *digit <= '9'; ++digit) {
        version = version * 10 + static_cast<std::uint32_t>(*digit - '0');
    }
    return version;
}

// Sends the application to its bootloader and flashes once it is back.
void hand_over_and_flash(std::uint32_t version) {
    print_out("Current firmware ver is : %d\n", static_cast<int>(version));
    print_notice("Try to reboot device to bootloader\n");
    print_plain("Please wait......\n");
    if (set_boot_flag(1) == 0) {
        print_error("set bootloader error.\n");
        return;
    }
    if (reboot_device() == 0) {
        print_error("set reboot error.\n");
        return;
    }
    // The device comes back on the same drive, running its bootloader.
    platform().sleep_ms(kHandoverDelayMs);
    flash_update();
}

// A build that carries the development payload flashes only where the environment asks for
// it (the emulated device's tests, demonstrations and benchmarks). A build with the real
// firmware never gets as far as reading the environment.
constexpr const char* kDevelopmentPayloadSwitch = "CARTFLASH_DEVELOPMENT_PAYLOAD";
constexpr const char* kDevelopmentPayloadAllowed = "1";  // the one value that lets it flash

bool payload_may_be_flashed() {
    return !FirmwareIsDevelopmentPayload ||
           platform().environment_variable(kDevelopmentPayloadSwitch) == kDevelopmentPayloadAllowed;
}

// A bootloader entered by hand may hold its boot flag clear, and then a cut inside block 0's
// write would start a half-written application: the flag goes up before block 0 is erased, as
// the handover sets it, so that every cut lands back in the bootloader.
void flash_from_bootloader() {
    if (set_boot_flag(1) == 0) {
        print_error("set bootloader error.\n");
        return;
    }
    flash_update();
}

// Attaches the device and does what its identity asks for.
void attach_and_update() {
    attach_device(0, 0);  // the identity alone decides what follows
    const char* identity = DeviceIdentity.data();
    if (is_application_identity(identity)) {
        const std::uint32_t version = firmware_version(identity);
        if (version >= kVersionThreshold) {
            print_out("Firmware not need update %d\n", static_cast<int>(version));
        } else {
            hand_over_and_flash(version);
        }
    } else if (std::strncmp(identity, kBootloaderIdentity, kBootloaderPrefixLength) == 0) {
        flash_from_bootloader();
    } else {
        print_out("Device %s not support\n", shown_text(identity).c_str());
    }
}

}  // namespace

int run_update() {
    if (!payload_may_be_flashed()) {
        print_error(
            "This cartflash carries the development payload, not the device's firmware: it "
            "flashes only the emulated device, with %s=%s set.\n",
            kDevelopmentPayloadSwitch, kDevelopmentPayloadAllowed);
    } else {
        // Held from before the first command to the last, across the handover and the device's
        // reboots, so that no other process's commands come in between. Without it nothing is
        // sent: when the lock can't be had at all, another update may be running all the same.
        const DeviceLock lock;
        switch (lock.outcome()) {
            case LockOutcome::taken:
                attach_and_update();
                break;
            case LockOutcome::busy:
                print_error(kReaderInUse);
                break;
            case LockOutcome::failed:
                print_error(kNoDeviceLock);
                break;
        }
    }
    platform().prompt_for_key("press any key to exit.\n");
    return 0;
}

}  // namespace cartflash
