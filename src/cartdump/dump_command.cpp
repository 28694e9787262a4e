// cartdump dump: the whole ROM, read chunk by chunk through the model (one read command and one
// dump-file read per chunk), optionally read twice, checked, hashed, looked up in a DAT, and
// written to a file that appears only when it is complete.
#include <algorithm>
#include <vector>

#include "cartdump/commands.h"
#include "cartdump/output_file.h"
#include "rom/rom.h"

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
ChunkOutcome read_chunk(const CartridgeModel& model, const RomMap& map, std::uint32_t offset,
                        std::span<std::uint8_t> chunk, std::span<const std::uint8_t> earlier,
                        bool verify, VerifyCount& count) {
    if (host().interrupted()) {
        return ChunkOutcome::interrupted;
    }
    if (!earlier.empty()) {
        std::copy(earlier.begin(), earlier.end(), chunk.begin());
    } else if (!model.read(map, offset, chunk)) {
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
        if (!model.read(map, offset, again)) {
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

std::string dat_summary(const rom::DatMatch& match, const rom::Digests& digests,
                        std::uint64_t size) {
    switch (match.verdict) {
        case rom::DatVerdict::match: {
            std::string line = "DAT: \"" + shown_text(match.game->name) + "\"";
            if (!match.rom->status.empty()) {
                line += " (" + shown_text(match.rom->status) + ")";
            }
            line += match.confirmed_by != nullptr
                        ? std::string(", size and CRC32 confirmed by ") + match.confirmed_by
                        : std::string(", size and CRC32 (the DAT has no stronger hash)");
            return line;
        }
        case rom::DatVerdict::hash_mismatch:
            return "DAT: size and CRC32 are those of \"" + shown_text(match.game->name) +
                   "\", but a stronger hash differs: a bad dump or another ROM";
        case rom::DatVerdict::not_in_dat:
            break;
    }
    return "DAT: not in the DAT (" + std::to_string(size) + " bytes, CRC32 " +
           rom::crc32_hex(digests.crc32) + ")";
}

const char* dat_verdict_name(rom::DatVerdict verdict) {
    switch (verdict) {
        case rom::DatVerdict::match:
            return "match";
        case rom::DatVerdict::hash_mismatch:
            return "hash mismatch";
        case rom::DatVerdict::not_in_dat:
            break;
    }
    return "not in the DAT";
}

}  // namespace

int run_dump(const Session& session) {
    const Options& options = session.options;
    const CartridgeModel& model = session.model;
    const Console& console = session.console;
    if (const char* why = model.slots().no_dump) {
        console.error(why);
        return kExitFailed;
    }
    const std::vector<std::string> formats = model.file_formats();
    if (!options.byte_order.empty() &&
        std::find(formats.begin(), formats.end(), options.byte_order) == formats.end()) {
        console.error("--byte-order " + options.byte_order + ": a " + std::string(model.name()) +
                      " ROM has one layout, " + formats.front() + " (see cartdump --help)");
        return kExitUsage;
    }
    const std::string format = options.byte_order.empty() ? formats.front() : options.byte_order;
    const std::uint32_t chunk_length = options.chunk;

    RomMap map;
    const std::optional<int> layout = model.find_layout(chunk_length);
    if (!layout) {
        console.error("the cartridge reader stopped answering; nothing written");
        return kExitFailed;
    }
    map.layout = *layout;
    const RomRead read_rom = interruptible_read(model, map, session.watch);
    // What the size probe read from the ROM's start on, in a row: the dump takes those bytes
    // instead of reading them again (an SNES probe reads up to the header's size).
    std::vector<std::uint8_t> probed;
    const RomRead probe_read = [&read_rom, &probed](std::uint32_t offset,
                                                    std::span<std::uint8_t> buffer) {
        if (!read_rom(offset, buffer)) {
            return false;
        }
        if (offset == probed.size()) {
            probed.insert(probed.end(), buffer.begin(), buffer.end());
        }
        return true;
    };
    const ChunkCheck fits = check_chunk(chunk_length, 0, read_rom);
    if (fits != ChunkCheck::fits) {
        console.error(fits == ChunkCheck::too_long
                          ? chunk_too_long(chunk_length)
                          : "the cartridge reader stopped answering; nothing written");
        return kExitFailed;
    }

    // ---- Size ------------------------------------------------------------------------------
    std::uint32_t size = 0;
    if (options.size) {
        size = *options.size;
    } else {
        const std::optional<std::uint32_t> found = model.probe_size(map, chunk_length, probe_read);
        if (!found) {
            console.error(host().interrupted()
                              ? "interrupted while the ROM's size was probed; nothing written"
                              : "the cartridge reader stopped answering while the ROM's size was "
                                "probed; nothing written");
            return kExitFailed;
        }
        size = *found;
        if (size == 0) {
            console.error("no cartridge in the reader: the bus floats from the ROM's start");
            return kExitFailed;
        }
    }
    if (size % model.size_unit() != 0) {
        console.error("--size: give a multiple of " + std::to_string(model.size_unit()) + " bytes");
        return kExitUsage;
    }
    map.size = size;
    if (!model.probe_reads_the_rom()) {
        probed.clear();  // the probe's reads are no part of the dump's
    }
    console.line("Size: " + size_text(size) + " (" + std::to_string(size) + " bytes" +
                 (options.size ? ", as given" : ", probed") + ")");

    // ---- Reading ---------------------------------------------------------------------------
    const std::uint64_t started_ms = host().now_ms();
    const HeaderSpans spans = model.header_spans(map);
    const std::uint32_t checked = std::min(size, spans.dump);
    const std::uint32_t named = std::min(size, spans.title);
    std::vector<std::uint8_t> header;  // the ROM's first bytes in bus order, for the check
    header.reserve(checked);
    std::vector<std::uint8_t> chunk(chunk_length);
    rom::DigestBuilder digests;
    // DATs list a ROM in the bus's order (No-Intro's N64 DAT is the big-endian one): a file in
    // another layout is looked up by the hashes of the bytes as the bus gave them.
    const bool bus_order = format == formats.front();
    std::optional<rom::DigestBuilder> bus_digests;
    if (session.dat != nullptr && !bus_order) {
        bus_digests.emplace();
    }
    if (!digests.ok() || (bus_digests && !bus_digests->ok())) {
        console.error("the hash functions could not be set up");
        return kExitFailed;
    }
    OutputFile output;
    bool opened = false;
    std::vector<std::uint8_t> waiting;  // file bytes read before the title that names the file
    std::string name = options.output;
    VerifyCount verify;
    Progress progress(
        !console.quiet() && !console.to_standard_error() && host().output_is_terminal(), size);

    for (std::uint32_t offset = 0; offset < size; offset += chunk_length) {
        const std::span<std::uint8_t> piece(chunk.data(), std::min(chunk_length, size - offset));
        const std::span<const std::uint8_t> earlier =
            std::uint64_t{offset} + piece.size() <= probed.size()
                ? std::span<const std::uint8_t>(probed.data() + offset, piece.size())
                : std::span<const std::uint8_t>();
        if (session.watch != nullptr) {
            session.watch->at(CartridgeTable.rom_base + offset);
        }
        const ChunkOutcome outcome =
            read_chunk(model, map, offset, piece, earlier, options.verify, verify);
        if (outcome != ChunkOutcome::read) {
            progress.clear();
            const std::string what = outcome == ChunkOutcome::interrupted
                                         ? "interrupted"
                                         : "the cartridge reader stopped answering";
            console.error(what + " at " + hex_address(CartridgeTable.rom_base + offset) +
                          " after " + how_far(offset, size) + removed(output));
            return kExitFailed;
        }
        if (header.size() < checked) {
            const std::size_t take = std::min<std::size_t>(piece.size(), checked - header.size());
            header.insert(header.end(), piece.begin(),
                          piece.begin() + static_cast<std::ptrdiff_t>(take));
        }
        if (bus_digests) {
            bus_digests->update(piece);
        }
        model.to_file_format(piece, format);
        digests.update(piece);
        std::span<const std::uint8_t> to_write = piece;
        if (!opened) {
            waiting.insert(waiting.end(), piece.begin(), piece.end());
            if (header.size() < named) {
                progress.update(std::uint64_t{offset} + piece.size(), host().now_ms());
                continue;
            }
            // The name comes from the header; the file is opened once it is known.
            if (name.empty()) {
                const HeaderReport titled = model.check_header(header, map);
                name = file_name_from(titled.title,
                                      titled.extension.empty() ? format : titled.extension);
            }
            if (!output.open(name)) {
                progress.clear();
                console.error(output.error());
                return kExitFailed;
            }
            opened = true;
            to_write = waiting;
        }
        const WriteOutcome written = output.write(to_write);
        waiting.clear();
        if (written != WriteOutcome::written) {
            progress.clear();
            console.error(
                (written == WriteOutcome::disk_full ? "the disk is full" : output.error()) +
                " after " + how_far(offset, size) + removed(output));
            return kExitFailed;
        }
        progress.update(std::uint64_t{offset} + piece.size(), host().now_ms());
    }
    progress.clear();

    // ---- Checks ----------------------------------------------------------------------------
    const std::optional<rom::Digests> sums = digests.finish();
    const std::optional<rom::Digests> bus_sums =
        bus_digests ? bus_digests->finish() : std::optional<rom::Digests>(sums);
    if (!sums || !bus_sums) {
        console.error("the hash functions failed");
        return kExitFailed;
    }
    const HeaderReport report = model.check_header(header, map);
    const std::string extension = report.extension.empty() ? format : report.extension;
    std::optional<rom::DatMatch> match;
    if (session.dat != nullptr) {
        match = rom::match_dat(*session.dat, size, *bus_sums);
        if (options.output.empty() && match->verdict == rom::DatVerdict::match) {
            name = file_name_from(match->game->name, extension);
        }
    }
    std::string error;
    if (!output.commit(name, options.force, error)) {
        console.error(error);
        return kExitFailed;
    }
    const std::string wanted = name;
    name = output.path();
    const std::uint64_t elapsed_ms = std::max<std::uint64_t>(host().now_ms() - started_ms, 1);
    const auto kib_per_s =
        static_cast<std::uint64_t>(size / kKiB * kMillisecondsPerSecond / elapsed_ms);

    const bool failed = report.verdict == CheckVerdict::failed ||
                        (match && match->verdict != rom::DatVerdict::match) ||
                        verify.never_agreed > 0;

    if (options.json) {
        std::string json = "{\"file\":" + json_string(name) + ",\"size\":" + std::to_string(size) +
                           ",\"byte_order\":" + json_string(format) + ",\"header\":{";
        for (const HeaderField& field : report.fields) {
            json += json_string(field.key) + ":" +
                    (field.quoted ? json_string(field.value) : field.value) + ",";
        }
        json += "\"check\":" + json_string(verdict_name(report.verdict)) + "}";
        json += ",\"crc32\":" + json_string(rom::crc32_hex(sums->crc32)) +
                ",\"md5\":" + json_string(rom::to_hex(sums->md5)) +
                ",\"sha1\":" + json_string(rom::to_hex(sums->sha1)) +
                ",\"sha256\":" + json_string(rom::to_hex(sums->sha256));
        if (match) {
            json += ",\"dat\":{\"verdict\":" + json_string(dat_verdict_name(match->verdict));
            if (match->game != nullptr) {
                json += ",\"game\":" + json_string(match->game->name) +
                        ",\"status\":" + json_string(match->rom->status);
            }
            json += "}";
        }
        if (options.verify) {
            json += ",\"verify\":{\"chunks\":" + std::to_string(verify.chunks) +
                    ",\"read_again\":" + std::to_string(verify.read_again) +
                    ",\"never_agreed\":" + std::to_string(verify.never_agreed) + "}";
        }
        json += ",\"ok\":" + std::string(failed ? "false" : "true") + "}\n";
        console.raw(json);
        return failed ? kExitCheckFailed : kExitDone;
    }

    std::string fields;
    for (const HeaderField& field : report.fields) {
        if (field.key.starts_with("computed_")) {
            continue;  // the summary line names them where they matter
        }
        fields += (fields.empty() ? "" : "  ") + field.label + ": " + shown_text(field.value);
    }
    if (!fields.empty()) {
        console.line(fields);
    }
    (report.verdict == CheckVerdict::failed ? console.error(shown_text(report.summary))
                                            : console.line(shown_text(report.summary)));
    console.line("CRC32:   " + rom::crc32_hex(sums->crc32));
    console.line("MD5:     " + rom::to_hex(sums->md5));
    console.line("SHA-1:   " + rom::to_hex(sums->sha1));
    console.line("SHA-256: " + rom::to_hex(sums->sha256));
    if (match) {
        const std::string line = dat_summary(*match, *bus_sums, size) +
                                 (bus_order ? "" : " (looked up as the bus's byte order)");
        (match->verdict == rom::DatVerdict::match ? console.line(line) : console.error(line));
    }
    if (options.verify) {
        std::string line = "verify: " + std::to_string(verify.chunks) + " chunks read twice, " +
                           std::to_string(verify.read_again) + " read again until two reads agreed";
        if (verify.never_agreed > 0) {
            console.error(line + ", " + std::to_string(verify.never_agreed) +
                          " never agreed in five reads");
        } else {
            console.line(line);
        }
    }
    if (output.moved_aside()) {
        console.line(shown_text(wanted) + " is taken: kept as " + output.shown_path());
    }
    console.line("Wrote " + output.shown_path() + " (" + std::to_string(size) + " bytes, " +
                 format + ", " + std::to_string(kib_per_s) + " KiB/s)");
    return failed ? kExitCheckFailed : kExitDone;
}

}  // namespace cartflash::cartdump
