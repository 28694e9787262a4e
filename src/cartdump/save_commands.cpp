// cartdump backup-save, and the steps the save commands share: the save in the cartridge's
// battery-backed RAM, where the model's board keeps it (rom/save_ram.h), read until two reads
// of every piece agree; its file and its part of the report.
#include <optional>
#include <vector>

#include "cartdump/backup_report.h"
#include "cartdump/commands.h"
#include "cartdump/dump.h"
#include "cartdump/file_names.h"
#include "cartdump/output_file.h"
#include "cartdump/report.h"
#include "cartdump/save_commands.h"
#include "cartdump/save_transfer.h"
#include "device/device_link.h"
#include "rom/rom.h"

namespace cartflash::cartdump {

namespace {

// "0x00700000-0x00701FFF" (or two such ranges where the save spans runs that do not follow).
std::string bus_range(rom::SaveBoard board, std::uint32_t size) {
    // The last byte sits at offset size - 1, so a save of 0x2000 bytes ends at offset 0x1FFF.
    // `size` must be at least 1, because 0 - 1 would wrap to the largest offset; plan_save calls
    // this only once a size has been found.
    const auto first = rom::save_bus_address(board, 0);
    const auto last = rom::save_bus_address(board, size - 1);
    return first && last ? hex_address(*first) + " to " + hex_address(*last) : std::string("?");
}

}  // namespace

// Every outcome but `interrupted` gets the reader's text, `done` included, so callers test for
// `done` first.
std::string stopped_text(TransferOutcome outcome) {
    return outcome == TransferOutcome::interrupted ? "interrupted"
                                                   : "the cartridge reader stopped answering";
}

bool write_whole(const std::string& name, std::span<const std::uint8_t> bytes, bool replace,
                 std::string& error) {
    // The bytes go to the .part file first, and `name` itself is touched only by the commit at the
    // end. That is also where `replace` counts: an existing `name` does not stop the open or the
    // write.
    OutputFile output;
    if (!output.open(name)) {
        error = name + std::string(kPartSuffix) + " can't be created";
        return false;
    }
    const WriteOutcome written = output.write(bytes);
    // A full disk is told apart from other write failures because it is something the user can put
    // right. Returning here skips the commit, so a partly written file never takes the final name.
    if (written != WriteOutcome::written) {
        error = std::string(written == WriteOutcome::disk_full ? "the disk is full"
                                                               : "the file could not be written") +
                "; " + name + " not written";
        return false;
    }
    return output.commit(name, replace, error);
}

namespace {

// Empty when the hash functions can't be set up, which the caller has to tell from a digest of no
// bytes.
std::optional<rom::Digests> digests_of(std::span<const std::uint8_t> bytes) {
    rom::DigestBuilder builder;
    if (!builder.ok()) {
        return std::nullopt;
    }
    builder.update(bytes);
    return builder.finish();
}

}  // namespace

// Fills `plan` from the cheapest knowledge to the dearest: layout, board window, the facts read
// from the cartridge, the size, then the names built from them. Later steps use the fields set by
// earlier ones, so the order matters. After a failure `plan` may be half filled and must not be
// used.
int plan_save(const Session& session, bool writing, SavePlan& plan) {
    const Console& console = session.console;
    const CartridgeModel& model = session.model;
    const char* const nothing = writing ? "; nothing sent" : "; nothing written";
    int status = kExitFailed;
    const std::optional<LayoutChoice> layout = choose_layout(session, status);
    if (!layout) {
        return status;
    }
    // The map has to be complete before the model is asked for the board or the facts, since both
    // follow from the layout.
    plan.map.layout = layout->layout;
    plan.map.source = layout->source;
    // The board is known from the model and the layout alone: a model without a save the
    // reader reaches, or (for a restore) without a write command, is refused unread.
    plan.window = &rom::save_window(model.save_board(plan.map));
    if (plan.window->size_rule == rom::SaveSizeRule::none) {
        console.error(std::string(plan.window->no_save) + nothing);
        return kExitFailed;
    }
    // Only a restore needs a writable window; a backup of the same board goes on.
    if (writing && !plan.window->writable) {
        console.error("restore-save: the reader has no write command that reaches the " +
                      std::string(plan.window->name) + " " + plan.window->what + nothing);
        return kExitFailed;
    }
    const std::optional<SaveFacts> facts = model.save_facts(plan.map);
    if (!facts) {
        console.error(std::string("the cartridge reader stopped answering") + nothing);
        return kExitFailed;
    }
    plan.facts = *facts;
    const rom::SaveSize size =
        rom::find_save_size(facts->board, facts->header, session.options.size);
    if (size.kind != rom::SaveSize::Kind::found) {
        console.error(size.why + nothing);
        // A wrong size is a usage error only if --size was given. Without it the user typed
        // nothing wrong, so the same finding ends in kExitFailed.
        return size.kind == rom::SaveSize::Kind::wrong && session.options.size ? kExitUsage
                                                                               : kExitFailed;
    }
    plan.size = size.bytes;
    // Tested in order of precedence: a given --size is named as the source even when the cartridge
    // has a header with a RAM-size byte of its own.
    if (session.options.size) {
        plan.size_found = "as given";
    } else if (facts->header) {
        plan.size_found = "the header's RAM-size byte " + hex_text(facts->header->ram_size_code, 2);
    } else {
        plan.size_found = "the " + std::string(plan.window->name) + " window's size";
    }
    plan.base = file_base_from(facts->title);
    // Needs plan.size, as the bus range runs to the save's last byte.
    plan.where = std::string(plan.window->name) + " " + plan.window->what + ", bus " +
                 bus_range(facts->board, plan.size);
    return kExitDone;
}

int read_whole_save(const Session& session, const SavePlan& plan, SaveRead& read,
                    const char* nothing) {
    const Console& console = session.console;
    const std::uint32_t chunk = session.options.chunk;
    const rom::SaveBoard board = plan.facts.board;
    // A long chunk must be one the reader shows whole: checked on the first piece.
    const std::uint32_t first = rom::save_pieces(board, plan.size, chunk).front().length;
    // Tests run left to right: an offset without a bus address is never dereferenced, and after
    // Ctrl+C no further read is started. All three failures look the same to check_chunk, so the
    // reason is asked for afterwards.
    const RomRead at_save = [board](std::uint32_t offset, std::span<std::uint8_t> buffer) {
        const auto bus = rom::save_bus_address(board, offset);
        return bus && !host().interrupted() && read_bus(*bus, buffer);
    };
    const ChunkCheck fits = check_chunk(first, 0, at_save);
    if (fits != ChunkCheck::fits) {
        console.error((fits == ChunkCheck::too_long ? chunk_too_long(chunk) : why_stopped()) +
                      nothing);
        return kExitFailed;
    }
    // The buffer gets its full size before the transfer, which fills it in place; bytes from an
    // earlier use of `read` are dropped.
    read.bytes.assign(plan.size, 0);
    // Started after the chunk check, so the reported time covers the transfer alone.
    const std::uint64_t started = host().now_ms();
    Progress progress(!console.quiet() && host().output_is_terminal(), plan.size);
    const Transfer transfer =
        read_save(board, read.bytes, chunk, read.count,
                  [&progress](std::uint64_t done) { progress.update(done, host().now_ms()); });
    // The progress display is cleared before anything else is printed, on failure as well as on
    // success.
    progress.clear();
    read.elapsed_ms = host().now_ms() - started;
    if (transfer.outcome != TransferOutcome::done) {
        console.error(stopped_text(transfer.outcome) + " at " + hex_address(transfer.address) +
                      " after " + std::to_string(transfer.done) + " of " +
                      std::to_string(plan.size) + " bytes of the save" + nothing);
        return kExitFailed;
    }
    // Judged from the whole save, so only after a complete transfer. It is noted here and not
    // refused, and chunks that never agreed are no failure here either: each caller decides what
    // they mean.
    read.absent = rom::save_absent(board, read.bytes);
    return kExitDone;
}

// Chunks that never agreed still pass. backup-save writes the file and ends with kExitCheckFailed,
// while restore-save writes its backup and then refuses to touch the cartridge.
int read_save_to_keep(const Session& session, const SavePlan& plan, SaveRead& read) {
    const char* const nothing = "; nothing written";
    if (const int status = read_whole_save(session, plan, read, nothing); status != kExitDone) {
        return status;
    }
    if (read.absent) {
        session.console.error(plan.window->no_save + std::string(nothing));
        return kExitFailed;
    }
    return kExitDone;
}

// Takes the identity and the drive from the attached device's globals, so the reader must be
// attached. The header lines, the parts and the outcome are left to the callers.
Report report_start(const Session& session) {
    Report report;
    report.date = host().local_time();
    report.program = std::string("cartdump ") + CARTFLASH_VERSION;
    report.system = host().system_name();
    report.identity = DeviceIdentity.data();
    report.model = std::string(session.model.name());
    report.drive = DeviceDrive;
    return report;
}

Report rom_report(const Session& session, const HeaderReport& header) {
    Report report = report_start(session);
    report.header = header.fields;
    report.header_check = header.summary;
    return report;
}

// `text` is a local that outlives the write, which matters because write_whole gets a view of its
// bytes and not a copy. The length is text.size(), so no terminating zero lands in the file.
bool write_report(const std::string& name, const Report& report, bool replace, std::string& error) {
    const std::string text = report_text(report);
    return write_whole(name, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                       replace, error);
}

Report save_report(const Session& session, const SavePlan& plan) {
    Report report = report_start(session);
    report.header.push_back({"title", "Title", plan.facts.title.empty() ? "-" : plan.facts.title});
    // Boards without a header give a report with the title line alone. The header_check is left
    // for the caller to set.
    if (plan.facts.header) {
        report.header.push_back(
            {"layout", "Layout", rom::sfc_layout_name(plan.facts.header->place)});
        report.header.push_back(
            {"ram_size", "RAM-size byte", hex_text(plan.facts.header->ram_size_code, 2)});
    }
    return report;
}

ReportPart save_part(const SavePlan& plan, const SaveRead& read, const std::string& file,
                     std::uint32_t chunk, const rom::Digests& digests) {
    ReportPart part;
    part.title = "Save";
    part.file = file;
    part.size = plan.size;
    part.size_found = plan.size_found;
    part.where = plan.where;
    part.chunk = chunk;
    // Set for every save, because the transfer always compares reads. Whether they agreed is told
    // by never_agreed, so the two belong together.
    part.verified = true;
    part.chunks = read.count.chunks;
    part.read_again = read.count.read_again;
    part.never_agreed = read.count.never_agreed;
    part.elapsed_ms = read.elapsed_ms;
    part.digests = digests;
    return part;
}

int run_backup_save(const Session& session) {
    const Options& options = session.options;
    const Console& console = session.console;
    SavePlan plan;
    if (const int status = plan_save(session, false, plan); status != kExitDone) {
        return status;
    }
    const std::string name =
        options.output.empty() ? rom::save_file_name(plan.base, plan.facts.board) : options.output;
    // Asked before the read, so that a long transfer isn't spent on a file that would be refused.
    // The force option goes to write_whole as well, which covers a file that appears in the
    // meantime.
    if (!options.force && host().exists(name)) {
        console.error(name + " exists (--force replaces it, -o names another); nothing written");
        return kExitFailed;
    }
    SaveRead read;
    if (const int status = read_save_to_keep(session, plan, read); status != kExitDone) {
        return status;
    }
    // Hashed before the file is written, so that a hash failure leaves no file behind.
    const std::optional<rom::Digests> sums = digests_of(read.bytes);
    if (!sums) {
        console.error("the hash functions failed; nothing written");
        return kExitFailed;
    }
    std::string error;
    if (!write_whole(name, read.bytes, options.force, error)) {
        console.error(error);
        return kExitFailed;
    }
    // Disagreeing chunks don't discard the save: the file is kept with their last read, and the
    // exit status becomes kExitCheckFailed.
    const bool agreed = read.count.never_agreed == 0;
    const std::string disagreement = std::to_string(read.count.never_agreed) +
                                     " chunks never agreed in five reads: their last read is in " +
                                     name;
    // Written after the save, so the report never describes a file that failed to be written. If
    // the report fails, the save file stays, but the command ends with kExitFailed and prints no
    // summary.
    if (!options.report.empty()) {
        Report report = save_report(session, plan);
        report.header_check = "a save has no check of its own";
        report.parts.push_back(save_part(plan, read, name, options.chunk, *sums));
        report.outcome = agreed ? "every chunk read the same twice" : disagreement;
        if (!write_report(options.report, report, options.force, error)) {
            console.error("--report: " + error);
            return kExitFailed;
        }
    }
    if (options.json) {
        Json json = {{"file", name},
                     {"size", plan.size},
                     {"where", plan.where},
                     {"crc32", rom::crc32_hex(sums->crc32)},
                     {"sha1", rom::to_hex(sums->sha1)}};
        json["verify"] = {{"chunks", read.count.chunks},
                          {"read_again", read.count.read_again},
                          {"never_agreed", read.count.never_agreed}};
        // `ok` and the exit status come from the same value, so a script may test either. The
        // disagreement is not printed as a line here; its count is in verify.never_agreed.
        json["ok"] = agreed;
        console.raw(json_line(json));
        return agreed ? kExitDone : kExitCheckFailed;
    }
    console.line("Save: " + size_text(plan.size) + " (" + std::to_string(plan.size) + " bytes, " +
                 plan.size_found + "), " + plan.where);
    console.line("CRC32:   " + rom::crc32_hex(sums->crc32));
    console.line("SHA-1:   " + rom::to_hex(sums->sha1));
    // The re-read note appears only when all chunks agreed in the end: with 3 read again and 1
    // never agreed, just the disagreement is said.
    if (!agreed) {
        console.error(disagreement);
    } else if (read.count.read_again > 0) {
        console.line("verify: " + std::to_string(read.count.read_again) +
                     " chunks read again until two reads agreed");
    }
    console.line("Wrote " + name);
    return agreed ? kExitDone : kExitCheckFailed;
}

}  // namespace cartflash::cartdump
