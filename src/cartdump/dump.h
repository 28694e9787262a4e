// The dump's three steps, each with its own file: the plan (dump_plan.cpp: what is refused
// before anything is read, the layout, the size, with the probed bytes kept for the read), the
// read (dump_command.cpp: the ROM chunk by chunk into the file, verified, hashed, then the file
// kept under its name) and the report (dump_report.cpp: the checks after the read, --report,
// the text or JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cartdump/agreed_read.h"
#include "cartdump/chunk_reader.h"
#include "cartdump/commands.h"
#include "cartdump/console.h"
#include "platform/host.h"
#include "rom/dat.h"
#include "rom/digests.h"

namespace cartflash::cartdump {

// What the dump read from the reader: bytes, and the milliseconds spent in those reads.
struct ReadMeter {
    std::uint64_t bytes = 0;
    std::uint64_t ms = 0;
};

// `model.read` at `map` as it is at each call, false once Ctrl+C is seen; each read counted in
// `meter`.
RomRead metered_read(const CartridgeModel& model, const RomMap& map, ReadMeter& meter);

// The chunk the read starts with, as the plan found it at the ROM's start.
struct ChunkChoice {
    std::uint32_t length = kDefaultChunk;
    // --chunk auto on a reader that shows a window: the length is searched for (again at the
    // ROM's middle before the read) and every long read confirmed (chunk_reader.h).
    bool search = false;
    std::vector<ShortChunk> short_chunks;  // the lengths that showed less, and where
};

struct DumpPlan {
    RomMap map;
    ChunkChoice chunk;
    std::string format;       // the file's layout (--byte-order), also its default extension
    bool bus_order = true;    // the file keeps the bus's byte order
    bool size_given = false;  // --size
    std::vector<std::uint8_t> probed;  // the ROM's first bytes as the size probe read them
};

// The plan: the refusals, the layout and the size, read through `read` (metered_read over
// `plan.map`); a probe shows its own progress line. nullopt: go on with `plan`; else the exit
// status, the reason said.
std::optional<int> plan_dump(const Session& session, const RomRead& read, DumpPlan& plan);

// The layout --map names, as `model` numbers its layouts; the model's own choice when --map is
// not given. nullopt: the reason said (exit kExitUsage), or the reader stopped answering
// (`status` kExitFailed).
std::optional<LayoutChoice> choose_layout(const Session& session, int& status);

// What the read found, for the report.
struct DumpRead {
    std::string name;                  // the file's name as opened (the DAT may rename it)
    std::vector<std::uint8_t> header;  // the ROM's first bytes in bus order, for the check
    rom::Digests sums;                 // of the file
    rom::Digests bus_sums;             // of the bytes in the bus's order, for the DAT
    ReadCount verify;
    // Where the bus floated from to the end of a --size past the ROM; nothing when it did not.
    std::optional<std::uint32_t> floats_from;
    std::uint32_t chunk = 0;  // the chunk the read ended with
    std::string chunk_line;   // the chunk and why: "chunk 65536, checked at ..."
};

// What the report says after the read.
struct DumpChecks {
    HeaderReport header;
    std::optional<rom::DatMatch> match;
    std::string floated;  // the line about a bus that floated; empty when it did not
    bool failed = false;
};

// The header's check, the DAT's match and the bus that floated, of what `read` found.
DumpChecks check_dump(const Session& session, const DumpPlan& plan, const DumpRead& read);

// The report of a dump kept as `name`: --report (or the session's report, for backup), then
// the text or --json. Result: the exit status (kExitCheckFailed when a check disagreed), after
// the error line when the report could not be written.
int report_dump(const Session& session, const DumpPlan& plan, const DumpRead& read,
                const DumpChecks& checks, const std::string& name, const ReadMeter& meter);

}  // namespace cartflash::cartdump
