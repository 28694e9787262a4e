// cartdump info (the reader and the cartridge header) and cartdump read (raw bytes from a
// cartridge address through the read slot).
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "cartdump/dump.h"
#include "cartdump/output_file.h"
#include "cartdump/report.h"
#include "device/device_link.h"
#include "rom/rom.h"

namespace cartflash::cartdump {

// Carries out two commands that look at a cartridge: one reads the header, has the model judge it
// and prints it as text or JSON, the other copies an address range into a file. Both first let
// check_chunk compare a long read with short ones, because the loops after it rely on the reader
// showing a whole chunk at a time. run_info reads by ROM offset through the model, run_read by
// cartridge address. Their loops look for Ctrl+C before each read and then end the command with
// kExitFailed.
std::string hex_address(std::uint32_t address) {
    return hex_text(address, 8);
}

namespace {

// A long chunk is read this often at most to see whether a disagreement comes back.
constexpr int kChunkCheckAttempts = 3;

}  // namespace

// Called after a read has failed, since a failed read doesn't tell which of the two it was. Ctrl+C
// wins when both happened.
std::string why_stopped() {
    return host().interrupted() ? "interrupted" : "the cartridge reader stopped answering";
}

// The returned function keeps references to `model` and `map`, so both must outlive it; `watch`
// may be null. False means either Ctrl+C or a failed read.
RomRead interruptible_read(const CartridgeModel& model, const RomMap& map, StallWatch* watch) {
    return [&model, &map, watch](std::uint32_t offset, std::span<std::uint8_t> buffer) {
        if (watch != nullptr) {
            // Noted before the read starts, so that the watch already has the address if the read
            // hangs.
            watch->at(CartridgeTable.rom_base + offset);
        }
        return !host().interrupted() && model.read(map, offset, buffer);
    };
}

// Reads the chunk once in one go, then again in pieces of kDefaultChunk, and compares. Chunks up
// to kDefaultChunk pass without a read. too_long needs the same disagreement in two attempts
// running: A, A or A, B, B gives too_long, while A, B, A ends as fits.
ChunkCheck check_chunk(std::uint32_t chunk, std::uint32_t offset, const RomRead& read) {
    if (chunk <= kDefaultChunk) {
        return ChunkCheck::fits;
    }
    std::vector<std::uint8_t> whole(chunk);
    std::vector<std::uint8_t> piece(kDefaultChunk);
    // A disagreement counts only when it comes back the same: a flaky read is no short window.
    std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> seen;
    for (int attempt = 0; attempt < kChunkCheckAttempts; ++attempt) {
        if (!read(offset, whole)) {
            return ChunkCheck::device_gone;
        }
        bool agreed = true;
        // Starts at the second piece: the first is within the length taken for granted. With
        // pieces of 512, a chunk of 1300 is compared at 512 (512 bytes) and at 1024 (276 bytes).
        for (std::uint32_t at = kDefaultChunk; at < chunk && agreed; at += kDefaultChunk) {
            const std::uint32_t length = std::min(kDefaultChunk, chunk - at);
            const std::span<std::uint8_t> part(piece.data(), length);
            if (!read(offset + at, part)) {
                return ChunkCheck::device_gone;
            }
            const auto from = whole.begin() + at;
            if (!std::equal(part.begin(), part.end(), from)) {
                std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> disagreement{
                    {from, from + length}, {part.begin(), part.end()}};
                // `seen` is empty in the first attempt and then equals no pair, so one
                // disagreement alone can't return too_long.
                if (seen == disagreement) {
                    return ChunkCheck::too_long;
                }
                seen = std::move(disagreement);
                agreed = false;
            }
        }
        if (agreed) {
            return ChunkCheck::fits;
        }
    }
    return ChunkCheck::fits;  // never the same twice: flaky reads, which --verify is for
}

std::string removed(const OutputFile& output) {
    return output.part_path().empty() ? "; nothing written"
                                      : "; " + shown_path(output.part_path()) + " removed";
}

std::string chunk_too_long(std::uint32_t chunk) {
    return "--chunk " + std::to_string(chunk) +
           ": this reader shows less of the cartridge after a read command (one long read and "
           "short reads of the same bytes differ); use a smaller --chunk, or the default 512";
}

namespace {

// The FC2/NES cartridge information as values: the same command as the show_cart_info slot.
// nullopt: the reply could not be read.
std::optional<Json> cart_info_json() {
    const std::optional<std::uint8_t> misc = read_fc_misc_byte();
    if (!misc) {
        return std::nullopt;
    }
    // A null name means a value without a known mirroring; its hex digits are then shown, with
    // substr(2) cutting off what hex_text puts before them.
    const char* mirroring = fc_mirroring(*misc);
    return Json{
        {"misc", *misc},
        {"irq", fc_misc_bit(*misc, kMiscIrqBit)},
        {"vram_cs", fc_misc_bit(*misc, kMiscVramCsBit)},
        {"mirroring", mirroring != nullptr
                          ? std::string(mirroring)
                          : "Unknow(" + hex_text(*misc & kMiscMirroringMask, 1).substr(2) + ")"}};
}

// Passes `status` through, so a failed header check still prints its JSON. The text goes out in
// one piece at the end: when the cartridge information can't be read, no JSON is printed at all.
int print_info_json(const Session& session, const HeaderReport& report, int status) {
    Json device = {{"identity", DeviceIdentity.data()},
                   {"drive", std::string(1, DeviceDrive)},
                   {"model", session.model.name()},
                   {"rom_base", hex_address(CartridgeTable.rom_base)}};
    if (session.model.vector_is_reset()) {
        device["vector_address"] = hex_address(CartridgeTable.vector_address);
    }
    Json json = {{"device", device}, {"header", header_json(report, true)}};
    if (session.slots.show_cart_info) {
        const std::optional<Json> cartridge = cart_info_json();
        if (!cartridge) {
            session.console.error("the cartridge information could not be read");
            return kExitFailed;
        }
        json["cartridge"] = *cartridge;
    }
    session.console.raw(json_line(json));
    return status;
}

}  // namespace

int run_info(const Session& session) {
    const CartridgeModel& model = session.model;
    const Console& console = session.console;
    const std::uint32_t chunk_length = session.options.chunk;

    // Starts as a failure, so the return below reports one even if choose_layout leaves it alone.
    int failed = kExitFailed;
    const std::optional<LayoutChoice> layout = choose_layout(session, failed);
    if (!layout) {
        return failed;
    }
    // Size 0 says that the ROM's size is not known here; a model such as GbxModel then leaves out
    // the checks that need the whole ROM.
    const RomMap map{layout->layout, layout->source, 0};
    const RomRead read = interruptible_read(model, map, session.watch);
    // Empty for a model that asks for no header bytes; the chunk check and the loop are then
    // skipped, and check_header gets an empty span.
    std::vector<std::uint8_t> header(model.header_spans(map).info);
    if (!header.empty()) {
        const ChunkCheck fits = check_chunk(chunk_length, 0, read);
        if (fits != ChunkCheck::fits) {
            console.error(fits == ChunkCheck::too_long ? chunk_too_long(chunk_length)
                                                       : "the cartridge reader stopped answering");
            return kExitFailed;
        }
    }
    for (std::uint32_t offset = 0; offset < header.size(); offset += chunk_length) {
        // The last read is cut to what is left of the header: 336 bytes in chunks of 128 are read
        // as 128, 128 and 80.
        const std::uint32_t length = std::min<std::uint32_t>(
            chunk_length, static_cast<std::uint32_t>(header.size()) - offset);
        if (!read(offset, {header.data() + offset, length})) {
            console.error(host().interrupted() ? "interrupted"
                                               : "the cartridge reader stopped answering at " +
                                                     hex_address(CartridgeTable.rom_base + offset));
            return kExitFailed;
        }
    }
    const HeaderReport report = model.check_header(header, map);
    // Only a failed verdict changes the exit status; any other counts as done.
    const int status = report.verdict == CheckVerdict::failed ? kExitCheckFailed : kExitDone;
    if (session.options.json) {
        return print_info_json(session, report, status);
    }
    console.line("Device:        " + shown_text(DeviceIdentity.data()) + " on drive " +
                 std::string(1, DeviceDrive) + ":");
    console.line("Model:         " + std::string(model.name()));
    console.line("rom_base:      " + hex_address(CartridgeTable.rom_base));
    if (model.vector_is_reset()) {
        console.line("vector_address: " + hex_address(CartridgeTable.vector_address));
    }
    for (const std::string& line : header_lines(report, FieldLayout::one_per_line)) {
        console.line(line);
    }
    (report.verdict == CheckVerdict::failed ? console.error(shown_text(report.summary))
                                            : console.line(shown_text(report.summary)));
    if (session.slots.show_cart_info) {
        // The reader's own lines, as the show_cart_info slot prints them.
        CartridgeTable.show_cart_info();
    }
    return status;
}

int run_read(const Session& session) {
    const Options& options = session.options;
    const Console& console = session.console;
    // --chunk auto: the longest pieces where the dump file is the address space; on a reader
    // that shows a window the 512 bytes it promises (a range is no ROM to search in).
    const std::uint32_t chunk_length =
        !options.chunk_auto ? options.chunk
                            : (session.model.shows_a_window() ? kDefaultChunk : kLargestChunk);
    // Capped at the requested length, so the check doesn't read past the end of a short range. It
    // runs before the output is opened: a chunk that is too long leaves no file behind.
    const ChunkCheck fits =
        check_chunk(std::min(chunk_length, options.length), options.address, read_bus);
    if (fits != ChunkCheck::fits) {
        console.error(fits == ChunkCheck::too_long ? chunk_too_long(chunk_length)
                                                   : "the cartridge reader stopped answering");
        return kExitFailed;
    }
    OutputFile output;
    if (!output.open(options.output)) {
        console.error(output.error());
        return kExitFailed;
    }
    // One buffer serves all reads; the last piece may fill only its start, hence the span of
    // `length` bytes below.
    std::vector<std::uint8_t> chunk(chunk_length);
    rom::DigestBuilder digests;
    Progress progress(
        !console.quiet() && !console.to_standard_error() && host().output_is_terminal(),
        options.length);
    for (std::uint32_t done = 0; done < options.length; done += chunk_length) {
        const std::uint32_t length = std::min(chunk_length, options.length - done);
        const std::uint32_t address = options.address + done;
        if (session.watch != nullptr) {
            session.watch->at(address);
        }
        // This loop calls the reader directly, not through interruptible_read, so it does the
        // watch and Ctrl+C steps itself. Ctrl+C is tested first, so no further command is sent
        // after it. A short count is a failure too.
        if (host().interrupted() || CartridgeTable.read(address, chunk.data(), length) != length) {
            progress.clear();
            console.error(why_stopped() + " at " + hex_address(address) + " after " +
                          std::to_string(done) + " of " + std::to_string(options.length) +
                          " bytes" + removed(output));
            return kExitFailed;
        }
        const std::span<const std::uint8_t> piece(chunk.data(), length);
        // Taken from the bytes as the reader gave them, in address order; the CRC32 printed at the
        // end is not read back from the file.
        digests.update(piece);
        const WriteOutcome written = output.write(piece);
        if (written != WriteOutcome::written) {
            progress.clear();
            console.error(
                (written == WriteOutcome::disk_full ? "the disk is full" : output.error()) +
                " after " + std::to_string(done) + " bytes" + removed(output));
            return kExitFailed;
        }
        // Widened before the addition, so the sum can't wrap at 32 bits.
        progress.update(std::uint64_t{done} + length, host().now_ms());
    }
    progress.clear();
    std::string error;
    // Comes after the last piece is written, so the output gets its final name only when the whole
    // range is in it.
    if (!output.commit(options.output, options.force, error)) {
        console.error(error);
        return kExitFailed;
    }
    const std::optional<rom::Digests> sums = digests.finish();
    // The name asked for may have been taken; the messages therefore use the output's own name for
    // where the bytes went.
    if (output.moved_aside()) {
        console.line(shown_path(options.output) + " is taken: kept as " + output.shown_path());
    }
    console.line("Wrote " + output.shown_path() + " (" + std::to_string(options.length) +
                 " bytes from " + hex_address(options.address) + ", CRC32 " +
                 (sums ? rom::crc32_hex(sums->crc32) : std::string("unknown")) + ")");
    return kExitDone;
}

}  // namespace cartflash::cartdump
