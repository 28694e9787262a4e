// The steps of the save commands (save_commands.cpp; restore-save in restore_save_command.cpp),
// which `backup` takes too: what the save is and where (plan_save), reading it whole
// (read_whole_save), and its part of the report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cartdump/backup_report.h"
#include "cartdump/commands.h"
#include "cartdump/save_transfer.h"

namespace cartflash::cartdump {

struct SavePlan {
    RomMap map;  // the layout the save's board follows
    SaveFacts facts;
    const rom::SaveWindow* window = nullptr;
    std::uint32_t size = 0;
    std::string size_found;  // how: "as given", "the header's RAM-size byte 0x03", ...
    std::string base;        // the files' name before the extension
    std::string where;       // the window and its bus addresses, for the lines and the report
};

struct SaveRead {
    std::vector<std::uint8_t> bytes;
    ReadCount count;
    std::uint64_t elapsed_ms = 0;
    bool absent = false;  // the window shows a board without RAM (floating bus, open bus)
};

// Finds the save's board, size and name; `writing`: for restore-save (a board the reader can't
// write to is refused). Result: kExitDone, or the exit status after the error line.
int plan_save(const Session& session, bool writing, SavePlan& plan);

// Reads the whole save, every piece until two reads agree, and says in `read.absent` whether
// the window shows a board without RAM (floating bus, open bus). `nothing` ends each error line
// ("; nothing written"). Result: kExitDone, or the exit status after the error line.
int read_whole_save(const Session& session, const SavePlan& plan, SaveRead& read,
                    const char* nothing);

// Why a save's transfer stopped: "interrupted" after Ctrl+C, else "the cartridge reader
// stopped answering".
std::string stopped_text(TransferOutcome outcome);

// read_whole_save for a save that is to be kept in a file: a window that shows no RAM is
// refused too. Each error line ends "; nothing written". Result: kExitDone, or the exit status
// after the error line.
int read_save_to_keep(const Session& session, const SavePlan& plan, SaveRead& read);

// Writes `bytes` to `name` as dump writes its file: NAME.part, flushed, renamed (over an
// existing file only with `replace`). Failure: false, with `error` one line; `name` as it was.
bool write_whole(const std::string& name, std::span<const std::uint8_t> bytes, bool replace,
                 std::string& error);

// The report's lines about the date, the program, the system and the reader.
Report report_start(const Session& session);

// report_start with the ROM header's fields and check.
Report rom_report(const Session& session, const HeaderReport& header);

// The report as text into `name`, as write_whole writes.
bool write_report(const std::string& name, const Report& report, bool replace, std::string& error);

// report_start with the save's header lines (title, SFC layout and RAM-size byte).
Report save_report(const Session& session, const SavePlan& plan);

// The report's part for the save, written as `file`.
ReportPart save_part(const SavePlan& plan, const SaveRead& read, const std::string& file,
                     std::uint32_t chunk, const rom::Digests& digests);

}  // namespace cartflash::cartdump
