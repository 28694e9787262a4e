// cartdump write: a file's bytes written at a cartridge address through the write slot, in
// batches the model bounds (the byte-wise writers send 512 command bytes per data byte), then
// read back through the read slot and compared.
#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "cartdump/commands.h"
#include "platform/host.h"

namespace cartflash::cartdump {

namespace {

// What is refused before anything is sent: a model without writes, bytes past the writer's
// addresses. nullopt: go on; else the exit status, the reason said.
std::optional<int> refuse_write(const Session& session, std::uint32_t size) {
    const CartridgeModel& model = session.model;
    const std::uint32_t address = session.options.address;
    const std::uint64_t space = model.write_reach().space;
    if (!session.slots.write) {
        session.console.error("the " + std::string(model.name()) +
                              " model takes no writes: the reader has no write command for it; "
                              "nothing sent");
        return kExitFailed;
    }
    if (std::uint64_t{address} + size > space) {
        session.console.error(
            "ADDRESS: " + std::to_string(size) + " bytes at " + hex_address(address) +
            " run past the " + std::string(model.name()) + " writer's addresses (below " +
            hex_address(static_cast<std::uint32_t>(space - 1) + 1) + "); nothing sent");
        return kExitUsage;
    }
    return std::nullopt;
}

// `data` at --address in sends of at most `batch` bytes. Result: how many sends; nullopt: said.
std::optional<std::uint32_t> send_all(const Session& session, std::span<const std::uint8_t> data,
                                      std::uint32_t batch, Progress& progress) {
    const auto size = static_cast<std::uint32_t>(data.size());
    std::uint32_t sends = 0;
    for (std::uint32_t done = 0; done < size; done += batch) {
        const std::uint32_t length = std::min(batch, size - done);
        const std::uint32_t address = session.options.address + done;
        if (host().interrupted() ||
            CartridgeTable.write(address, data.data() + done, length) == 0) {
            progress.clear();
            session.console.error(why_stopped() + " at " + hex_address(address) + " after " +
                                  std::to_string(done) + " of " + std::to_string(size) +
                                  " bytes written");
            return std::nullopt;
        }
        ++sends;
        progress.update(std::uint64_t{done} + length, host().now_ms());
    }
    return sends;
}

// How the bytes read back compare with those written.
struct Comparison {
    std::uint32_t differing = 0;
    std::optional<std::uint32_t> first;  // the offset of the first byte that differs
    std::uint8_t first_read = 0;         // what was read there
};

// `data.size()` bytes read back from --address and compared with `data`; nullopt: said, after
// `wrote` (the line about what was written).
std::optional<Comparison> read_back(const Session& session, std::span<const std::uint8_t> data,
                                    const std::string& wrote, Progress& progress) {
    const Options& options = session.options;
    // The writers' dump file is their address space: --chunk auto reads it back in the longest
    // pieces.
    const std::uint32_t chunk =
        options.chunk_auto && !session.model.shows_a_window() ? kLargestChunk : options.chunk;
    const auto size = static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> back(chunk);
    Comparison comparison;
    for (std::uint32_t done = 0; done < size; done += chunk) {
        const std::uint32_t length = std::min(chunk, size - done);
        const std::uint32_t address = options.address + done;
        if (host().interrupted() || CartridgeTable.read(address, back.data(), length) != length) {
            progress.clear();
            session.console.error(wrote + "; " + why_stopped() + " while reading them back at " +
                                  hex_address(address));
            return std::nullopt;
        }
        for (std::uint32_t i = 0; i < length; ++i) {
            if (back[i] != data[done + i]) {
                if (!comparison.first) {
                    comparison.first = done + i;
                    comparison.first_read = back[i];
                }
                ++comparison.differing;
            }
        }
        progress.update(std::uint64_t{size} + done + length, host().now_ms());
    }
    return comparison;
}

}  // namespace

int run_write(const Session& session) {
    const Options& options = session.options;
    const Console& console = session.console;
    const std::vector<std::uint8_t>& data = *session.input;
    const auto size = static_cast<std::uint32_t>(data.size());
    if (const std::optional<int> refused = refuse_write(session, size)) {
        return *refused;
    }
    const std::uint32_t batch = session.model.write_reach().batch;
    const std::uint64_t total = options.no_verify ? size : std::uint64_t{size} * 2;
    Progress progress(!console.quiet() && host().output_is_terminal(), total);
    const std::optional<std::uint32_t> sends = send_all(session, data, batch, progress);
    if (!sends) {
        return kExitFailed;
    }
    const std::string wrote = "Wrote " + std::to_string(size) + " bytes at " +
                              hex_address(options.address) + " in " + std::to_string(*sends) +
                              (*sends == 1 ? " send" : " sends") + " of at most " +
                              std::to_string(batch) + " bytes";
    if (options.no_verify) {
        progress.clear();
        console.line(wrote + " (not read back)");
        return kExitDone;
    }
    const std::optional<Comparison> back = read_back(session, data, wrote, progress);
    if (!back) {
        return kExitFailed;
    }
    progress.clear();
    if (back->differing > 0) {
        console.error(wrote + "; read back, " + std::to_string(back->differing) +
                      " bytes differ, the first at " + hex_address(options.address + *back->first) +
                      " (written " + hex_text(data[*back->first], 2) + ", read " +
                      hex_text(back->first_read, 2) + ")");
        return kExitCheckFailed;
    }
    console.line(wrote + "; read back, the same");
    return kExitDone;
}

}  // namespace cartflash::cartdump
