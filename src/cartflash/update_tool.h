// The firmware updater: the program's main routine, the flash procedure with its compiled-in
// payload and serial masking, and the coloured console writers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cartflash/firmware_payload.h"

namespace cartflash {

// ---- Gate and delays -----------------------------------------------------------------------

inline constexpr std::uint32_t kVersionThreshold = 313;  // this version and later are current
inline constexpr std::uint32_t kVersionOffset = 12;      // version digits start here
inline constexpr std::uint32_t kHandoverDelayMs = 5000;  // after the reboot command
inline constexpr std::uint32_t kEraseSettleMs = 300;     // between a block erase and its write

// ---- Routines ------------------------------------------------------------------------------

// The program: take the host-wide device lock, attach, decide by identity and version, hand
// over to the bootloader, flash, give the lock back, then wait for a key. Without the lock
// (another process holds it, or it can't be had) nothing is sent: one red line says why. A
// build with the development payload does none of it unless the environment holds
// CARTFLASH_DEVELOPMENT_PAYLOAD=1 (one red line again, and no lock taken).
// Result: the exit status, always 0.
int run_update();

// Answers the program's arguments (those after its name) without touching a device: with
// none, or only --record FILE (then in `record_path`), nullopt (go on with the update);
// --help, -h or /? print the usage and --version or -V the version, result 0 (the first of
// them decides); anything else gets one line on standard error naming it, result 2.
std::optional<int> answer_command_line(std::span<const char* const> arguments,
                                       std::string& record_path);

// The update with its session written down in a new file at `record_path` (--record), then
// the exit status as its last line; `argv` is the whole command line, for the header.
// Result: run_update()'s status, or 2 (one line on standard error) when the file can't be
// created; a recording that could not be written whole is said on standard error.
int run_recorded_update(const std::string& record_path, std::span<const char* const> argv);

// The flash procedure over FirmwareImage and BlockChecksumTable; reports by messages only.
void flash_update();

// The flash procedure over a given payload (the image is masked in place and restored).
void flash_firmware(std::span<std::uint8_t, kFirmwareSize> image,
                    std::span<const std::uint16_t, kFlashBlockCount> checksums);

// Puts every process-wide record of the program back to its value at program start: the
// device record, the cartridge table, the trace memory and line count, and the firmware
// image. For callers that run the program more than once in one process (test sweeps,
// fuzzing); the program itself never needs it.
// The native platforms' caches are not among them because they cannot go stale: the Linux
// drive table is brought up to date with the mount table before every open, and a drive's
// read unit is asked again once its filesystem changed (Linux) or an open on it failed
// (Windows).
void reset_process_records();

// ---- Console writers -----------------------------------------------------------------------

inline constexpr std::size_t kMessageCapacity = 1024;  // the message formatter's limit

// Format with the platform's message formatter into 1024 characters and write in one go:
// bright red, bright green, or unchanged. Result: the number of characters formatted.
[[gnu::format(printf, 1, 2)]] int print_error(const char* format, ...);
[[gnu::format(printf, 1, 2)]] int print_notice(const char* format, ...);
// print_plain is print_out's twin as a console writer: uncoloured, but formatted as the
// coloured two are (the platform's formatter, 1024 characters), where the program routes a
// message through the writers.
[[gnu::format(printf, 1, 2)]] int print_plain(const char* format, ...);

}  // namespace cartflash
