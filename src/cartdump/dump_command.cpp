// cartdump dump: the plan (dump_plan.cpp), then the whole ROM read chunk by chunk through the
// model (one read command and one dump-file read per chunk, the chunk checked again at the
// ROM's middle and long reads confirmed as chunk_reader.h says), optionally read twice, hashed
// and written to a file that appears only when it is complete, then the report: the header
// check, the DAT, the bus that floated, the chunk, as text or JSON.
#include <algorithm>
#include <array>
#include <vector>

#include "cartdump/backup_report.h"
#include "cartdump/dump.h"
#include "cartdump/output_file.h"
#include "cartdump/report.h"
#include "cartdump/save_commands.h"

namespace cartflash::cartdump {

namespace {

// --verify: a chunk is read at most this often in all, until two of the reads agree.
constexpr int kMostReadsPerChunk = 5;

struct VerifyCount {
    std::uint32_t chunks = 0;        // read twice
    std::uint32_t read_again = 0;    // needed a third read or more, then agreed
    std::uint32_t never_agreed = 0;  // five reads, no two alike
};

enum class ChunkOutcome { read, device_gone, interrupted };

// Reads one chunk; with `verify`, until two reads agree (at most kMostReadsPerChunk reads).
// `earlier` holds the chunk's bytes when the size probe read them already: they count as its
// first read. Stops before a command when Ctrl+C came.
ChunkOutcome read_chunk(const RomRead& read, std::uint32_t offset, std::span<std::uint8_t> chunk,
                        std::span<const std::uint8_t> earlier, bool verify, VerifyCount& count) {
    if (host().interrupted()) {
        return ChunkOutcome::interrupted;
    }
    if (!earlier.empty()) {
        std::copy(earlier.begin(), earlier.end(), chunk.begin());
    } else if (!read(offset, chunk)) {
        return ChunkOutcome::device_gone;
    }
    if (!verify) {
        return ChunkOutcome::read;
    }
    ++count.chunks;
    std::vector<std::vector<std::uint8_t>> reads{{chunk.begin(), chunk.end()}};
    std::vector<std::uint8_t> again(chunk.size());
    while (static_cast<int>(reads.size()) < kMostReadsPerChunk) {
        if (host().interrupted()) {
            return ChunkOutcome::interrupted;
        }
        if (!read(offset, again)) {
            return ChunkOutcome::device_gone;
        }
        if (std::find(reads.begin(), reads.end(), again) != reads.end()) {
            std::copy(again.begin(), again.end(), chunk.begin());
            if (reads.size() > 1) {
                ++count.read_again;
            }
            return ChunkOutcome::read;
        }
        reads.push_back(again);
    }
    ++count.never_agreed;
    std::copy(again.begin(), again.end(), chunk.begin());  // the last read, for what it's worth
    return ChunkOutcome::read;
}

std::string how_far(std::uint64_t done, std::uint64_t total) {
    return std::to_string(done) + " of " + std::to_string(total) + " bytes (" +
           std::to_string(total == 0 ? 0 : done * kPercent / total) + "%)";
}

// What the read found, for the report.
struct DumpRead {
    std::string name;                  // the file's name as opened (the DAT may rename it)
    std::vector<std::uint8_t> header;  // the ROM's first bytes in bus order, for the check
    rom::Digests sums;                 // of the file
    rom::Digests bus_sums;             // of the bytes in the bus's order, for the DAT
    VerifyCount verify;
    // Where the bus floated from to the end of a --size past the ROM; nothing when it did not.
    std::optional<std::uint32_t> floats_from;
    std::uint32_t chunk = 0;  // the chunk the read ended with
    std::string chunk_line;   // the chunk and why: "chunk 65536, checked at ..."
};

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

// The file's name from the header, once the bytes that name it are in; false: said.
bool name_from_header(const Session& session, const DumpPlan& plan,
                      std::span<const std::uint8_t> header, std::string& name) {
    const HeaderReport titled = session.model.check_header(header, plan.map);
    name = in_folder(
        session.options.output_folder,
        file_name_from(titled.title, titled.extension.empty() ? plan.format : titled.extension));
    return true;
}

// The ROM into `output`, chunk by chunk; nullopt: said (the part file is removed with
// `output`).
std::optional<DumpRead> read_dump(const Session& session, const DumpPlan& plan, const RomRead& read,
                                  OutputFile& output) {
    const Options& options = session.options;
    const CartridgeModel& model = session.model;
    const Console& console = session.console;
    const std::uint32_t size = plan.map.size;
    const HeaderSpans spans = model.header_spans(plan.map);
    const std::uint32_t checked = std::min(size, spans.dump);
    const std::uint32_t named = std::min(size, spans.title);
    DumpRead result;
    result.name = options.output;
    result.header.reserve(checked);
    rom::DigestBuilder digests;
    // DATs list a ROM in the bus's order (No-Intro's N64 DAT is the big-endian one): a file in
    // another layout is looked up by the hashes of the bytes as the bus gave them.
    std::optional<rom::DigestBuilder> bus_digests;
    if (session.dat != nullptr && !plan.bus_order) {
        bus_digests.emplace();
    }
    if (!digests.ok() || (bus_digests && !bus_digests->ok())) {
        console.error("the hash functions could not be set up");
        return std::nullopt;
    }

    // The chunk at the ROM's middle too: the first length that shows whole at both places.
    ChunkChoice choice = plan.chunk;
    std::vector<std::uint32_t> checked_at;
    if (choice.search && choice.length > kDefaultChunk) {
        const std::uint32_t middle = size / 2 / kDefaultChunk * kDefaultChunk;
        checked_at = {0, middle};
        const std::optional<std::uint32_t> at_both =
            search_chunk(checked_at, choice.length, read, choice.short_chunks, choice.length);
        if (!at_both) {
            console.error("the cartridge reader stopped answering; nothing written");
            return std::nullopt;
        }
        choice.length = *at_both;
    }
    // Each read the chunk reader makes: with --verify, read until two reads agree.
    const RomRead verified = [&](std::uint32_t offset, std::span<std::uint8_t> buffer) {
        return read_chunk(read, offset, buffer, {}, options.verify, result.verify) ==
               ChunkOutcome::read;
    };
    ChunkReader reader(verified, choice.length, choice.search);

    std::vector<std::uint8_t> chunk;
    std::vector<std::uint8_t> waiting;  // file bytes read before the title that names the file
    Progress progress(!console.quiet() && host().output_is_terminal(), size);
    for (std::uint32_t offset = 0, next = 0; offset < size; offset = next) {
        const std::uint32_t length = std::min(reader.chunk(), size - offset);
        if (session.watch != nullptr) {
            session.watch->at(CartridgeTable.rom_base + offset);
        }
        ChunkOutcome outcome = ChunkOutcome::read;
        if (std::uint64_t{offset} + length <= plan.probed.size()) {
            chunk.resize(length);
            outcome = read_chunk(read, offset, chunk,
                                 std::span<const std::uint8_t>(plan.probed.data() + offset, length),
                                 options.verify, result.verify);
        } else if (host().interrupted()) {
            outcome = ChunkOutcome::interrupted;
        } else if (const auto got = reader.next(offset, size)) {
            chunk.assign(got->begin(), got->end());
        } else {
            outcome = host().interrupted() ? ChunkOutcome::interrupted : ChunkOutcome::device_gone;
        }
        const std::span<std::uint8_t> piece(chunk);
        if (outcome != ChunkOutcome::read) {
            progress.clear();
            console.error(std::string(outcome == ChunkOutcome::interrupted
                                          ? "interrupted"
                                          : "the cartridge reader stopped answering") +
                          " at " + hex_address(CartridgeTable.rom_base + offset) + " after " +
                          how_far(offset, size) + removed(output));
            return std::nullopt;
        }
        next = offset + static_cast<std::uint32_t>(piece.size());
        note_floating(model, offset, piece, result.floats_from);
        if (result.header.size() < checked) {
            const std::size_t take =
                std::min<std::size_t>(piece.size(), checked - result.header.size());
            result.header.insert(result.header.end(), piece.begin(),
                                 piece.begin() + static_cast<std::ptrdiff_t>(take));
        }
        if (bus_digests) {
            bus_digests->update(piece);
        }
        model.to_file_format(piece, plan.format);
        digests.update(piece);
        std::span<const std::uint8_t> to_write = piece;
        if (output.part_path().empty()) {
            waiting.insert(waiting.end(), piece.begin(), piece.end());
            if (result.header.size() < named) {
                progress.update(next, host().now_ms());
                continue;
            }
            progress.clear();
            if (result.name.empty() &&
                !name_from_header(session, plan, result.header, result.name)) {
                return std::nullopt;
            }
            if (!output.open(result.name)) {
                console.error(output.error());
                return std::nullopt;
            }
            to_write = waiting;
        }
        const WriteOutcome written = output.write(to_write);
        waiting.clear();
        if (written != WriteOutcome::written) {
            progress.clear();
            console.error(
                (written == WriteOutcome::disk_full ? "the disk is full" : output.error()) +
                " after " + how_far(offset, size) + removed(output));
            return std::nullopt;
        }
        progress.update(next, host().now_ms());
    }
    progress.clear();
    const std::optional<rom::Digests> sums = digests.finish();
    const std::optional<rom::Digests> bus_sums =
        bus_digests ? bus_digests->finish() : std::optional<rom::Digests>(sums);
    if (!sums || !bus_sums) {
        console.error("the hash functions failed");
        return std::nullopt;
    }
    result.sums = *sums;
    result.bus_sums = *bus_sums;
    result.chunk = reader.chunk();
    result.chunk_line = chunk_line(session, choice, checked_at, reader.halvings());
    return result;
}

// What the report says after the read.
struct DumpChecks {
    HeaderReport header;
    std::optional<rom::DatMatch> match;
    std::string floated;  // the line about a bus that floated; empty when it did not
    bool failed = false;
};

DumpChecks check_dump(const Session& session, const DumpPlan& plan, const DumpRead& read) {
    DumpChecks checks;
    checks.header = session.model.check_header(read.header, plan.map);
    if (session.dat != nullptr) {
        checks.match = rom::match_dat(*session.dat, plan.map.size, read.bus_sums);
    }
    if (read.floats_from) {
        checks.floated = "the bus floats from " + hex_address(*read.floats_from) +
                         " on: the ROM ends there, the file holds --size bytes as asked";
    }
    checks.failed = checks.header.verdict == CheckVerdict::failed ||
                    (checks.match && checks.match->verdict != rom::DatVerdict::match) ||
                    read.verify.never_agreed > 0 || read.floats_from.has_value();
    return checks;
}

void report_json(const Session& session, const DumpPlan& plan, const DumpRead& read,
                 const DumpChecks& checks, const std::string& name) {
    Json json = {{"file", name}, {"size", plan.map.size}, {"byte_order", plan.format}};
    json["header"] = header_json(checks.header, false);
    json["crc32"] = rom::crc32_hex(read.sums.crc32);
    json["md5"] = rom::to_hex(read.sums.md5);
    json["sha1"] = rom::to_hex(read.sums.sha1);
    json["sha256"] = rom::to_hex(read.sums.sha256);
    if (checks.match) {
        Json dat = {{"verdict", dat_verdict_name(checks.match->verdict)}};
        if (checks.match->game != nullptr) {
            dat["game"] = checks.match->game->name;
            dat["status"] = checks.match->rom->status;
        }
        json["dat"] = dat;
    }
    if (session.options.verify) {
        json["verify"] = {{"chunks", read.verify.chunks},
                          {"read_again", read.verify.read_again},
                          {"never_agreed", read.verify.never_agreed}};
    }
    if (read.floats_from) {
        json["bus_floats_from"] = hex_address(*read.floats_from);
    }
    json["chunk"] = {{"length", read.chunk}, {"reason", read.chunk_line}};
    json["ok"] = !checks.failed;
    session.console.raw(json_line(json));
}

void report_text(const Session& session, const DumpPlan& plan, const DumpRead& read,
                 const DumpChecks& checks, const std::string& name, std::uint64_t kib_per_s) {
    const Console& console = session.console;
    for (const std::string& line : header_lines(checks.header, FieldLayout::one_line)) {
        console.line(line);
    }
    (checks.header.verdict == CheckVerdict::failed ? console.error(checks.header.summary)
                                                   : console.line(checks.header.summary));
    if (!checks.floated.empty()) {
        console.error(checks.floated);
    }
    console.line("Chunk: " + read.chunk_line);
    console.line("CRC32:   " + rom::crc32_hex(read.sums.crc32));
    console.line("MD5:     " + rom::to_hex(read.sums.md5));
    console.line("SHA-1:   " + rom::to_hex(read.sums.sha1));
    console.line("SHA-256: " + rom::to_hex(read.sums.sha256));
    if (checks.match) {
        const std::string line = dat_summary(*checks.match, read.bus_sums, plan.map.size) +
                                 (plan.bus_order ? "" : " (looked up as the bus's byte order)");
        (checks.match->verdict == rom::DatVerdict::match ? console.line(line)
                                                         : console.error(line));
    }
    if (session.options.verify) {
        const VerifyCount& verify = read.verify;
        std::string line = "verify: " + std::to_string(verify.chunks) + " chunks read twice, " +
                           std::to_string(verify.read_again) + " read again until two reads agreed";
        if (verify.never_agreed > 0) {
            console.error(line + ", " + std::to_string(verify.never_agreed) +
                          " never agreed in five reads");
        } else {
            console.line(line);
        }
    }
    console.line("Wrote " +
                 (name == kStandardOutputName ? std::string("standard output") : shown_path(name)) +
                 " (" + std::to_string(plan.map.size) + " bytes, " + plan.format + ", " +
                 std::to_string(kib_per_s) + " KiB/s)");
}

// The report's lines of the dump: the header and its check, and the ROM's part.
Report dump_report(const Session& session, const DumpPlan& plan, const DumpRead& read,
                   const DumpChecks& checks, const std::string& name, const ReadMeter& meter) {
    Report report = rom_report(session, checks.header);
    ReportPart part;
    part.title = "ROM";
    part.file = name;
    part.size = plan.map.size;
    part.size_found = plan.size_given ? "as given" : "probed";
    part.chunk = read.chunk != 0 ? read.chunk : plan.chunk.length;
    part.verified = session.options.verify;
    part.chunks = read.verify.chunks;
    part.read_again = read.verify.read_again;
    part.never_agreed = read.verify.never_agreed;
    part.elapsed_ms = meter.ms;
    part.digests = read.sums;
    if (checks.match) {
        part.dat = dat_summary(*checks.match, read.bus_sums, plan.map.size);
    }
    report.parts.push_back(part);
    report.outcome =
        checks.failed ? "a check disagreed (see the program's output)" : "every check passed";
    return report;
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
    std::string name = dumped->name;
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
        return kExitFailed;
    }
    if (output.moved_aside()) {
        session.console.line(shown_path(name) + " is taken: kept as " + output.shown_path());
    }
    name = output.path();
    if (!session.options.report.empty() || session.report != nullptr) {
        const Report written = dump_report(session, plan, *dumped, checks, name, meter);
        if (session.report != nullptr) {
            *session.report = written;
        } else if (!write_report(session.options.report, written, session.options.force, error)) {
            session.console.error("--report: " + error);
            return kExitFailed;
        }
    }
    if (session.options.json) {
        report_json(session, plan, *dumped, checks, name);
    } else {
        const std::uint64_t kib_per_s =
            meter.bytes / kKiB * kMillisecondsPerSecond / std::max<std::uint64_t>(meter.ms, 1);
        report_text(session, plan, *dumped, checks, name, kib_per_s);
    }
    return checks.failed ? kExitCheckFailed : kExitDone;
}

}  // namespace cartflash::cartdump
