// The dump's plan: what is refused before the ROM is read (a model without a dump, a byte
// order it has not, a taken FILE, a --chunk the reader can't show), the layout the ROM is read
// by, the chunk it starts with (--chunk auto's search at the ROM's start) and its size (given
// or probed, the probe's bytes kept for the read).
#include <algorithm>
#include <array>

#include "cartdump/dump.h"

namespace cartflash::cartdump {

namespace {

std::optional<int> refused(const Console& console, const std::string& why, int status) {
    console.error(why);
    return status;
}

// The size from --size or the probe; nullopt: said, `status` set.
// `chunk`: the length the probe reads in.
std::optional<std::uint32_t> rom_size(const Session& session, const DumpPlan& plan,
                                      std::uint32_t chunk, const RomRead& read, int& status) {
    const CartridgeModel& model = session.model;
    const Console& console = session.console;
    status = kExitFailed;
    if (const std::optional<std::uint32_t> given = session.options.size) {
        if (*given > model.largest_size()) {
            console.error("--size must be at most " + hex_text(model.largest_size(), 1) +
                          " (the largest " + std::string(model.name()) + " ROM)");
            status = kExitUsage;
            return std::nullopt;
        }
        if (*given % model.size_unit() != 0) {
            console.error("--size: give a multiple of " + std::to_string(model.size_unit()) +
                          " bytes");
            status = kExitUsage;
            return std::nullopt;
        }
        return given;
    }
    const std::optional<std::uint32_t> found = model.probe_size(plan.map, chunk, read);
    if (!found) {
        console.error(host().interrupted()
                          ? "interrupted while the ROM's size was probed; nothing written"
                          : "the cartridge reader stopped answering while the ROM's size was "
                            "probed; nothing written");
        return std::nullopt;
    }
    if (*found == 0) {
        console.error("no cartridge in the reader: the bus floats from the ROM's start");
        return std::nullopt;
    }
    return found;
}

// The chunk at the ROM's start. A reader that shows a window: --chunk auto searches for the
// longest it shows whole, a length given is checked once. The other models' dump file is their
// address space: --chunk auto reads it in the longest pieces, with nothing to check.
// nullopt: `chunk` set; else the exit status, the reason said.
std::optional<int> choose_chunk(const Session& session, const RomRead& read, ChunkChoice& chunk) {
    const Options& options = session.options;
    const std::string stopped = "the cartridge reader stopped answering; nothing written";
    chunk.search = options.chunk_auto && session.model.shows_a_window();
    if (chunk.search) {
        const std::optional<std::uint32_t> at_start =
            search_chunk(std::array<std::uint32_t, 1>{0}, kLargestChunk, read, chunk.short_chunks);
        if (!at_start) {
            return refused(session.console, stopped, kExitFailed);
        }
        chunk.length = *at_start;
        return std::nullopt;
    }
    if (options.chunk_auto) {
        chunk.length = kLargestChunk;
        return std::nullopt;
    }
    chunk.length = options.chunk;
    const ChunkCheck fits = check_chunk(options.chunk, 0, read);
    if (fits != ChunkCheck::fits) {
        return refused(session.console,
                       fits == ChunkCheck::too_long ? chunk_too_long(options.chunk) : stopped,
                       kExitFailed);
    }
    return std::nullopt;
}

}  // namespace

std::optional<LayoutChoice> choose_layout(const Session& session, int& status) {
    const CartridgeModel& model = session.model;
    const std::string& named = session.options.map;
    if (!named.empty()) {
        const std::optional<int> layout = model.layout_named(named);
        if (!layout) {
            session.console.error("--map " + named + ": a " + std::string(model.name()) +
                                  " cartridge has no such layout (--map is for SFC: lorom, "
                                  "hirom or exhirom)");
            status = kExitUsage;
            return std::nullopt;
        }
        return LayoutChoice{*layout, LayoutSource::given};
    }
    const std::optional<LayoutChoice> found = model.find_layout();
    if (!found) {
        session.console.error("the cartridge reader stopped answering; nothing read");
        status = kExitFailed;
    }
    return found;
}

std::optional<int> plan_dump(const Session& session, const RomRead& read, DumpPlan& plan) {
    const Options& options = session.options;
    const CartridgeModel& model = session.model;
    const Console& console = session.console;
    if (const char* why = model.no_dump()) {
        return refused(console, why, kExitFailed);
    }
    const std::vector<std::string> formats = model.file_formats();
    if (!options.byte_order.empty() &&
        std::find(formats.begin(), formats.end(), options.byte_order) == formats.end()) {
        return refused(console,
                       "--byte-order " + options.byte_order + ": a " + std::string(model.name()) +
                           " ROM has one layout, " + formats.front() + " (see cartdump --help)",
                       kExitUsage);
    }
    plan.format = options.byte_order.empty() ? formats.front() : options.byte_order;
    plan.bus_order = plan.format == formats.front();

    int status = kExitFailed;
    const std::optional<LayoutChoice> layout = choose_layout(session, status);
    if (!layout) {
        return status;
    }
    plan.map.layout = layout->layout;
    plan.map.source = layout->source;
    if (const std::optional<int> stopped = choose_chunk(session, read, plan.chunk)) {
        return stopped;
    }

    // What the size probe reads from the ROM's start on, in a row: the read takes those bytes
    // instead of reading them again (an SNES probe reads up to the header's size).
    // The probe's line counts what it read of the largest ROM, the most any probe reads.
    Progress progress(!console.quiet() && host().output_is_terminal(), model.largest_size());
    std::uint64_t probe_bytes = 0;
    // The probe reads through confirmed chunks as the dump does; where it halves them (it reads
    // at places the dump does not, past the ROM) is its own affair.
    ChunkReader probe_reader(read, plan.chunk.length, plan.chunk.search);
    const RomRead keeping = [&](std::uint32_t offset, std::span<std::uint8_t> buffer) {
        if (!probe_reader.read(offset, buffer)) {
            return false;
        }
        probe_bytes += buffer.size();
        progress.update(probe_bytes, host().now_ms());
        if (offset == plan.probed.size()) {
            plan.probed.insert(plan.probed.end(), buffer.begin(), buffer.end());
        }
        return true;
    };
    const std::optional<std::uint32_t> size =
        rom_size(session, plan, probe_reader.chunk(), keeping, status);
    if (!size) {
        progress.clear();
        return status;
    }
    plan.map.size = *size;
    plan.size_given = options.size.has_value();
    if (!model.probe_reads_the_rom() || plan.size_given) {
        plan.probed.clear();  // the probe's reads are no part of the dump's
    }
    plan.probed.resize(std::min<std::size_t>(plan.probed.size(), *size));
    progress.clear();
    console.line("Size: " + size_text(*size) + " (" + std::to_string(*size) + " bytes" +
                 (plan.size_given ? ", as given" : ", probed") + ")");
    return std::nullopt;
}

}  // namespace cartflash::cartdump
