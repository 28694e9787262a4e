// The report of a backup: what a preservation database asks for with a dump, as plain text.
// `backup` writes it as DIR/TITLE/TITLE.txt, `dump` and `backup-save` with --report FILE.
// Everything that came from outside (the reader's identity, the header's text, the DAT's
// names) is escaped: bytes outside printable ASCII show as \xNN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cartdump/cartridge_model.h"
#include "common/local_time.h"
#include "rom/digests.h"

namespace cartflash::cartdump {

// One file the backup wrote, and how it was read.
struct ReportPart {
    std::string title;        // "ROM", "Save"
    std::string file;         // its name as written
    std::uint64_t size = 0;   // bytes
    std::string size_found;   // how the size was found ("probed", "the header's RAM-size byte")
    std::string where;        // where it was read, when that says more than the model
    std::uint32_t chunk = 0;  // bytes per read command
    bool verified = false;    // every chunk read until two reads agreed
    std::uint32_t chunks = 0;
    std::uint32_t read_again = 0;
    std::uint32_t never_agreed = 0;
    std::uint64_t elapsed_ms = 0;
    rom::Digests digests;
    std::string dat;  // the DAT's verdict; empty: no DAT was given
};

struct Report {
    LocalTime date;
    std::string program;   // "cartdump 1.4.0"
    std::string system;    // the host's name and version
    std::string identity;  // the reader's, as it reported it
    std::string model;     // "SFC"
    char drive = 0;
    std::vector<HeaderField> header;
    std::string header_check;  // the check's summary line
    std::vector<ReportPart> parts;
    std::string outcome;  // the last line: what went wrong, or that everything checked
};

// `text` with every byte outside printable ASCII (and the backslash) as \xNN.
std::string escaped(std::string_view text);

// KiB/s of `bytes` in `elapsed_ms` (at least one millisecond).
std::uint64_t kib_per_second(std::uint64_t bytes, std::uint64_t elapsed_ms);

// The report as text, lines ending in '\n'.
std::string report_text(const Report& report);

}  // namespace cartflash::cartdump
