// The volume's state file: what the device keeps without power (flash, boot flag, serial,
// application identity), in the model's encoding, so that unmounting and mounting again is
// a power cycle. Written whole under a temporary name and renamed over the old file, so that a
// reader (or a volume killed half-way) sees the old state or the new one, never a mix. The
// cartridge's battery RAM (--save) is kept the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/device_model.h"

namespace cartflash::emulator {

enum class StateLoad { loaded, missing, unreadable };

// Reads the state file at `path` into `state`. Result: missing when there is no such file,
// unreadable (with `error` saying why) when it can't be read or is not a state file.
StateLoad load_state(const std::string& path, PersistentState& state, std::string& error);

// Failure: false, with `error` saying why; the old file is left as it was.
bool save_state(const std::string& path, const PersistentState& state, std::string& error);

// Puts `bytes` at `path` in one step: written whole to a new file of a unique name beside it
// (created exclusively, so never through a link someone left there), then renamed over `path`,
// so that a reader sees the old file or the new one, never a part. Failure: false, with `error`
// saying why; `path` is as it was and the temporary file is gone.
bool replace_file(const std::string& path, const std::vector<std::uint8_t>& bytes,
                  std::string& error);

// Reads a whole file of at most `limit` bytes. Failure: nullopt, with `error` saying why.
std::optional<std::vector<std::uint8_t>> read_whole_file(const std::string& path, std::size_t limit,
                                                         std::string& error);

}  // namespace cartflash::emulator
