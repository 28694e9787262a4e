// cartdump write: a file's bytes written at a cartridge address through the write slot, in
// batches the model bounds (the byte-wise writers send 512 command bytes per data byte), then
// read back through the read slot and compared.
#include <algorithm>
#include <optional>
#include <vector>

#include "cartdump/commands.h"
#include "platform/host.h"

namespace cartflash::cartdump {

int run_write(const Session& session) {
    const Options& options = session.options;
    const CartridgeModel& model = session.model;
    const Console& console = session.console;
    const WriteReach reach = model.write_reach();
    if (!session.slots.write) {
        console.error("the " + std::string(model.name()) +
                      " model takes no writes: the reader has no write command for it; "
                      "nothing sent");
        return kExitFailed;
    }
    const std::vector<std::uint8_t>& data = *session.input;
    const auto size = static_cast<std::uint32_t>(data.size());
    if (std::uint64_t{options.address} + size > reach.space) {
        console.error(
            "ADDRESS: " + std::to_string(size) + " bytes at " + hex_address(options.address) +
            " run past the " + std::string(model.name()) + " writer's addresses (below " +
            hex_address(static_cast<std::uint32_t>(reach.space - 1) + 1) + "); nothing sent");
        return kExitUsage;
    }

    const std::uint64_t total = options.no_verify ? size : std::uint64_t{size} * 2;
    Progress progress(!console.quiet() && host().output_is_terminal(), total);
    std::uint32_t sends = 0;
    for (std::uint32_t done = 0; done < size; done += reach.batch) {
        const std::uint32_t length = std::min(reach.batch, size - done);
        const std::uint32_t address = options.address + done;
        if (host().interrupted() ||
            CartridgeTable.write(address, data.data() + done, length) == 0) {
            progress.clear();
            console.error(why_stopped() + " at " + hex_address(address) + " after " +
                          std::to_string(done) + " of " + std::to_string(size) + " bytes written");
            return kExitFailed;
        }
        ++sends;
        progress.update(std::uint64_t{done} + length, host().now_ms());
    }
    const std::string wrote = "Wrote " + std::to_string(size) + " bytes at " +
                              hex_address(options.address) + " in " + std::to_string(sends) +
                              (sends == 1 ? " send" : " sends") + " of at most " +
                              std::to_string(reach.batch) + " bytes";
    if (options.no_verify) {
        progress.clear();
        console.line(wrote + " (not read back)");
        return kExitDone;
    }

    // The writers' dump file is their address space: --chunk auto reads it back in the longest
    // pieces.
    const std::uint32_t chunk =
        options.chunk_auto && !session.model.shows_a_window() ? kLargestChunk : options.chunk;
    std::vector<std::uint8_t> back(chunk);
    std::uint32_t differing = 0;
    std::optional<std::uint32_t> first;  // the first byte that differs
    std::uint8_t first_read = 0;
    for (std::uint32_t done = 0; done < size; done += chunk) {
        const std::uint32_t length = std::min(chunk, size - done);
        const std::uint32_t address = options.address + done;
        if (host().interrupted() || CartridgeTable.read(address, back.data(), length) != length) {
            progress.clear();
            console.error(wrote + "; " + why_stopped() + " while reading them back at " +
                          hex_address(address));
            return kExitFailed;
        }
        for (std::uint32_t i = 0; i < length; ++i) {
            if (back[i] != data[done + i]) {
                if (!first) {
                    first = done + i;
                    first_read = back[i];
                }
                ++differing;
            }
        }
        progress.update(std::uint64_t{size} + done + length, host().now_ms());
    }
    progress.clear();
    if (differing > 0) {
        console.error(wrote + "; read back, " + std::to_string(differing) +
                      " bytes differ, the first at " + hex_address(options.address + *first) +
                      " (written " + hex_text(data[*first], 2) + ", read " +
                      hex_text(first_read, 2) + ")");
        return kExitCheckFailed;
    }
    console.line(wrote + "; read back, the same");
    return kExitDone;
}

}  // namespace cartflash::cartdump
