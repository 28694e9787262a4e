// cartdump dump: the plan (dump_plan.cpp), then the whole ROM read chunk by chunk through the
// model (one read command and one dump-file read per chunk, the chunk checked again at the
// ROM's middle and long reads confirmed as chunk_reader.h says), optionally read until two
// reads agree, hashed and written to a file that appears only when it is complete under the
// name the header or the DAT gives it, then the report (dump_report.cpp).
#include <algorithm>
#include <vector>

#include "cartdump/dump.h"
#include "cartdump/output_file.h"

namespace cartflash::cartdump {

namespace {

// Reads one chunk; with `verify`, until two reads agree. `earlier` holds the chunk's bytes when
// the size probe read them already: they count as its first read. Stops before a command when
// Ctrl+C came. False: the read failed or Ctrl+C came (host().interrupted() tells which).
bool read_chunk(const RomRead& read, std::uint32_t offset, std::span<std::uint8_t> chunk,
                std::span<const std::uint8_t> earlier, bool verify, ReadCount& count) {
    if (host().interrupted()) {
        return false;
    }
    if (verify) {
        const OnceRead once = [&read, offset](std::span<std::uint8_t> buffer) {
            return read(offset, buffer);
        };
        return read_until_two_agree(once, chunk, count, earlier);
    }
    if (earlier.empty()) {
        return read(offset, chunk);
    }
    std::copy(earlier.begin(), earlier.end(), chunk.begin());
    return true;
}

std::string how_far(std::uint64_t done, std::uint64_t total) {
    return std::to_string(done) + " of " + std::to_string(total) + " bytes (" +
           std::to_string(total == 0 ? 0 : done * kPercent / total) + "%)";
}

// The chunk line of the report: what the read started with and why.
std::string chunk_line(const Session& session, const ChunkChoice& choice,
                       std::span<const std::uint32_t> checked_at,
                       std::span<const Halving> halvings) {
    const std::uint32_t base = CartridgeTable.rom_base;
    const std::string length = "chunk " + std::to_string(choice.length);
    if (choice.search) {
        return chunk_reason(choice.length, checked_at, choice.short_chunks, halvings, base);
    }
    if (!session.options.chunk_auto) {
        return length + ", as given" +
               (session.model.shows_a_window() && choice.length > kDefaultChunk
                    ? ", checked at " + hex_address(base)
                    : std::string());
    }
    return length + ", the longest read: the dump file is the cartridge's address space";
}

// Whether the bus floats over `piece` at `offset`, looked at kDefaultChunk bytes at a time so
// that where it starts is found as closely whatever the chunk: updates `from`.
void note_floating(const CartridgeModel& model, std::uint32_t offset,
                   std::span<const std::uint8_t> piece, std::optional<std::uint32_t>& from) {
    for (std::size_t at = 0; at < piece.size(); at += kDefaultChunk) {
        const std::uint32_t part_offset = offset + static_cast<std::uint32_t>(at);
        if (!model.past_the_rom(
                part_offset,
                piece.subspan(at, std::min<std::size_t>(kDefaultChunk, piece.size() - at)))) {
            from.reset();
        } else if (!from) {
            from = CartridgeTable.rom_base + part_offset;
        }
    }
}

// The file's name from the header, once the bytes that name it are in.
std::string name_from_header(const Session& session, const DumpPlan& plan,
                             std::span<const std::uint8_t> header) {
    const HeaderReport titled = session.model.check_header(header, plan.map);
    return in_folder(
        session.options.output_folder,
        file_name_from(titled.title, titled.extension.empty() ? plan.format : titled.extension));
}

// The read as it goes: what it found so far, the hashes, and the file's bytes held back until
// the header's title names the file.
struct ReadState {
    DumpRead result;
    std::uint32_t checked = 0;  // the header bytes the check takes
    std::uint32_t named = 0;    // the header bytes the file's name takes
    rom::DigestBuilder digests;
    // DATs list a ROM in the bus's order (No-Intro's N64 DAT is the big-endian one): a file in
    // another layout is looked up by the hashes of the bytes as the bus gave them.
    std::optional<rom::DigestBuilder> bus_digests;
    std::vector<std::uint8_t> waiting;
};

// The chunk at the ROM's middle too, when it is searched for: the first length that shows
// whole at both places, and the places in `checked_at`. False: said.
bool check_at_middle(const Console& console, const RomRead& read, std::uint32_t size,
                     ChunkChoice& choice, std::vector<std::uint32_t>& checked_at) {
    if (!choice.search || choice.length <= kDefaultChunk) {
        return true;
    }
    const std::uint32_t middle = size / 2 / kDefaultChunk * kDefaultChunk;
    checked_at = {0, middle};
    const std::optional<std::uint32_t> at_both =
        search_chunk(checked_at, choice.length, read, choice.short_chunks, choice.length);
    if (!at_both) {
        console.error("the cartridge reader stopped answering; nothing written");
        return false;
    }
    choice.length = *at_both;
    return true;
}

// The chunk at `offset` into `chunk`: the size probe's bytes where it read them (each read
// until two agree with --verify), else the chunk reader's. False: see read_chunk.
bool fetch_chunk(const Session& session, const DumpPlan& plan, const RomRead& read,
                 ChunkReader& reader, std::uint32_t offset, std::vector<std::uint8_t>& chunk,
                 ReadCount& count) {
    const std::uint32_t size = plan.map.size;
    const std::uint32_t length = std::min(reader.chunk(), size - offset);
    if (std::uint64_t{offset} + length <= plan.probed.size()) {
        chunk.resize(length);
        return read_chunk(read, offset, chunk,
                          std::span<const std::uint8_t>(plan.probed.data() + offset, length),
                          session.options.verify, count);
    }
    if (host().interrupted()) {
        return false;
    }
    const auto got = reader.next(offset, size);
    if (!got) {
        return false;
    }
    chunk.assign(got->begin(), got->end());
    return true;
}

// The chunk at `offset` taken in: where the bus floats, the header's bytes, the bus's hashes;
// then `piece` turned into the file's layout and hashed as the file.
void take_chunk(const Session& session, const DumpPlan& plan, std::uint32_t offset,
                std::span<std::uint8_t> piece, ReadState& state) {
    DumpRead& result = state.result;
    note_floating(session.model, offset, piece, result.floats_from);
    if (result.header.size() < state.checked) {
        const std::size_t take =
            std::min<std::size_t>(piece.size(), state.checked - result.header.size());
        result.header.insert(result.header.end(), piece.begin(),
                             piece.begin() + static_cast<std::ptrdiff_t>(take));
    }
    if (state.bus_digests) {
        state.bus_digests->update(piece);
    }
    session.model.to_file_format(piece, plan.format);
    state.digests.update(piece);
}

// `piece` (the file's bytes from `offset`) into `output`; while the file has no name yet, held
// back until the header's title is in, then the file opened under it. False: said.
bool store_chunk(const Session& session, const DumpPlan& plan, std::uint32_t offset,
                 std::span<const std::uint8_t> piece, OutputFile& output, ReadState& state,
                 Progress& progress) {
    const Console& console = session.console;
    std::span<const std::uint8_t> to_write = piece;
    if (output.part_path().empty()) {
        state.waiting.insert(state.waiting.end(), piece.begin(), piece.end());
        if (state.result.header.size() < state.named) {
            return true;
        }
        progress.clear();
        if (state.result.name.empty()) {
            state.result.name = name_from_header(session, plan, state.result.header);
        }
        if (!output.open(state.result.name)) {
            console.error(output.error());
            return false;
        }
        to_write = state.waiting;
    }
    const WriteOutcome written = output.write(to_write);
    state.waiting.clear();
    if (written != WriteOutcome::written) {
        progress.clear();
        console.error((written == WriteOutcome::disk_full ? "the disk is full" : output.error()) +
                      " after " + how_far(offset, plan.map.size) + removed(output));
        return false;
    }
    return true;
}

// The ROM into `output`, chunk by chunk; nullopt: said (the part file is removed with
// `output`).
std::optional<DumpRead> read_dump(const Session& session, const DumpPlan& plan, const RomRead& read,
                                  OutputFile& output) {
    const Console& console = session.console;
    const std::uint32_t size = plan.map.size;
    const HeaderSpans spans = session.model.header_spans(plan.map);
    ReadState state;
    state.checked = std::min(size, spans.dump);
    state.named = std::min(size, spans.title);
    state.result.name = session.options.output;
    state.result.header.reserve(state.checked);
    if (session.dat != nullptr && !plan.bus_order) {
        state.bus_digests.emplace();
    }
    if (!state.digests.ok() || (state.bus_digests && !state.bus_digests->ok())) {
        console.error("the hash functions could not be set up");
        return std::nullopt;
    }
    ChunkChoice choice = plan.chunk;
    std::vector<std::uint32_t> checked_at;
    if (!check_at_middle(console, read, size, choice, checked_at)) {
        return std::nullopt;
    }
    const RomRead verified = [&](std::uint32_t offset, std::span<std::uint8_t> buffer) {
        return read_chunk(read, offset, buffer, {}, session.options.verify, state.result.verify);
    };
    ChunkReader reader(verified, choice.length, choice.search);
    std::vector<std::uint8_t> chunk;
    Progress progress(!console.quiet() && host().output_is_terminal(), size);
    for (std::uint32_t offset = 0; offset < size;) {
        if (session.watch != nullptr) {
            session.watch->at(CartridgeTable.rom_base + offset);
        }
        if (!fetch_chunk(session, plan, read, reader, offset, chunk, state.result.verify)) {
            progress.clear();
            console.error(why_stopped() + " at " + hex_address(CartridgeTable.rom_base + offset) +
                          " after " + how_far(offset, size) + removed(output));
            return std::nullopt;
        }
        take_chunk(session, plan, offset, chunk, state);
        if (!store_chunk(session, plan, offset, chunk, output, state, progress)) {
            return std::nullopt;
        }
        offset += static_cast<std::uint32_t>(chunk.size());
        progress.update(offset, host().now_ms());
    }
    progress.clear();
    const std::optional<rom::Digests> sums = state.digests.finish();
    const std::optional<rom::Digests> bus_sums =
        state.bus_digests ? state.bus_digests->finish() : std::optional<rom::Digests>(sums);
    if (!sums || !bus_sums) {
        console.error("the hash functions failed");
        return std::nullopt;
    }
    state.result.sums = *sums;
    state.result.bus_sums = *bus_sums;
    state.result.chunk = reader.chunk();
    state.result.chunk_line = chunk_line(session, choice, checked_at, reader.halvings());
    return std::move(state.result);
}

// The finished file kept: under the DAT's name when the DAT knows the ROM and -o gave none,
// moved aside when that name is taken. Result: the name it is kept as; nullopt: said.
std::optional<std::string> keep_dump(const Session& session, const DumpPlan& plan,
                                     const DumpRead& read, const DumpChecks& checks,
                                     OutputFile& output) {
    std::string name = read.name;
    if (session.options.output.empty() && checks.match &&
        checks.match->verdict == rom::DatVerdict::match) {
        const std::string extension =
            checks.header.extension.empty() ? plan.format : checks.header.extension;
        name = in_folder(session.options.output_folder,
                         file_name_from(checks.match->game->name, extension));
    }
    std::string error;
    if (!output.commit(name, session.options.force, error)) {
        session.console.error(error);
        return std::nullopt;
    }
    if (output.moved_aside()) {
        session.console.line(shown_path(name) + " is taken: kept as " + output.shown_path());
    }
    return output.path();
}

}  // namespace

RomRead metered_read(const CartridgeModel& model, const RomMap& map, ReadMeter& meter) {
    return [&model, &map, &meter](std::uint32_t offset, std::span<std::uint8_t> buffer) {
        if (host().interrupted()) {
            return false;
        }
        const std::uint64_t started_ms = host().now_ms();
        const bool read = model.read(map, offset, buffer);
        meter.ms += host().now_ms() - started_ms;
        meter.bytes += read ? buffer.size() : 0;
        return read;
    };
}

int run_dump(const Session& session) {
    DumpPlan plan;
    ReadMeter meter;
    const RomRead read = metered_read(session.model, plan.map, meter);
    if (const std::optional<int> stopped = plan_dump(session, read, plan)) {
        return *stopped;
    }
    OutputFile output;
    const std::optional<DumpRead> dumped = read_dump(session, plan, read, output);
    if (!dumped) {
        return kExitFailed;
    }
    const DumpChecks checks = check_dump(session, plan, *dumped);
    const std::optional<std::string> name = keep_dump(session, plan, *dumped, checks, output);
    if (!name) {
        return kExitFailed;
    }
    return report_dump(session, plan, *dumped, checks, *name, meter);
}

}  // namespace cartflash::cartdump
