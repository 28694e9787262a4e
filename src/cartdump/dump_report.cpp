// The report of cartdump dump, after the read: the header check, the DAT, the bus that floated,
// the chunk and --verify's counts, as the --report file (or backup's part), as text or as one
// line of JSON.
#include <algorithm>
#include <string>

#include "cartdump/backup_report.h"
#include "cartdump/dump.h"
#include "cartdump/report.h"
#include "cartdump/save_commands.h"

namespace cartflash::cartdump {

namespace {

// Builds the whole object first and sends it through console.raw in a single call. The digests
// come from read.sums, while the DAT verdict was reached with read.bus_sums. The keys dat, verify
// and bus_floats_from are left out when they don't apply, so a consumer must test for them.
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
        // One null check covers both pointers: rom is dereferenced on the strength of game being
        // set, so a match that names a game must carry its rom too.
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
    // Agrees with the exit status: ok is false exactly when report_dump goes on to return
    // kExitCheckFailed.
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
        // The lookup used the sums in bus order, so with another byte order the digests printed
        // above are not the ones that were looked up; the suffix tells the reader so.
        const std::string line = dat_summary(*checks.match, read.bus_sums, plan.map.size) +
                                 (plan.bus_order ? "" : " (looked up as the bus's byte order)");
        (checks.match->verdict == rom::DatVerdict::match ? console.line(line)
                                                         : console.error(line));
    }
    if (session.options.verify) {
        const ReadCount& verify = read.verify;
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
    // A read that recorded no chunk length leaves 0 here, and the length the plan started with is
    // reported instead.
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

// Prints nothing: it gathers the verdicts that report_dump later shows and turns into the exit
// status. `failed` is derived last because it depends on the header and DAT results set before it.
DumpChecks check_dump(const Session& session, const DumpPlan& plan, const DumpRead& read) {
    DumpChecks checks;
    checks.header = session.model.check_header(read.header, plan.map);
    if (session.dat != nullptr) {
        // Matching by the bus-order sums keeps the verdict independent of the --byte-order chosen
        // for the file.
        checks.match = rom::match_dat(*session.dat, plan.map.size, read.bus_sums);
    }
    if (read.floats_from) {
        checks.floated = "the bus floats from " + hex_address(*read.floats_from) +
                         " on: the ROM ends there, the file holds --size bytes as asked";
    }
    // A check that did not run does not fail the dump: without a DAT, match stays empty, and only
    // a header verdict of failed counts. Once a DAT was consulted, any verdict but match fails.
    checks.failed = checks.header.verdict == CheckVerdict::failed ||
                    (checks.match && checks.match->verdict != rom::DatVerdict::match) ||
                    read.verify.never_agreed > 0 || read.floats_from.has_value();
    return checks;
}

// The report is stored or written before anything is printed, so a report file that can't be
// written returns kExitFailed with neither JSON nor text output. A caller's session.report takes
// precedence over the --report path, which is then not written here.
int report_dump(const Session& session, const DumpPlan& plan, const DumpRead& read,
                const DumpChecks& checks, const std::string& name, const ReadMeter& meter) {
    if (!session.options.report.empty() || session.report != nullptr) {
        const Report written = dump_report(session, plan, read, checks, name, meter);
        std::string error;
        if (session.report != nullptr) {
            *session.report = written;
        } else if (!write_report(session.options.report, written, session.options.force, error)) {
            session.console.error("--report: " + error);
            return kExitFailed;
        }
    }
    if (session.options.json) {
        report_json(session, plan, read, checks, name);
    } else {
        // Integer arithmetic that drops a partial KiB first: 4194304 bytes in 8000 ms give 4096 *
        // 1000 / 8000 = 512. The max avoids a division by zero when the meter shows 0 ms.
        const std::uint64_t kib_per_s =
            meter.bytes / kKiB * kMillisecondsPerSecond / std::max<std::uint64_t>(meter.ms, 1);
        report_text(session, plan, read, checks, name, kib_per_s);
    }
    // A disagreeing check has its own status, so scripts can tell a finished dump with doubts from
    // one that stopped with kExitFailed.
    return checks.failed ? kExitCheckFailed : kExitDone;
}

}  // namespace cartflash::cartdump
