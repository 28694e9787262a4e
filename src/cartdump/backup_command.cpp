// cartdump backup: everything on the cartridge in one go, into a folder of its own named after
// the header's title: info, the ROM as `dump --verify` reads it, the save where the cartridge
// keeps one, and the report TITLE.txt that records them. Never over an earlier backup: a
// folder that exists already gets a number, "TITLE (2)".
#include <algorithm>
#include <filesystem>
#include <optional>

#include "cartdump/backup_report.h"
#include "cartdump/commands.h"
#include "cartdump/dump.h"
#include "cartdump/file_names.h"
#include "cartdump/save_commands.h"
#include "platform/host.h"
#include "rom/rom.h"

namespace cartflash::cartdump {

namespace {

// Between a folder and a name: the system's own ('/' works as well on every OS).
constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

}  // namespace

// Paths are taken apart and joined as text: std::filesystem would read their UTF-8 in the ANSI
// code page on Windows (and write it back as UTF-8), so an e-acute (C3 A9) came out as
// C3 83 C2 A9.
std::string in_folder(const std::string& folder, const std::string& name) {
    if (folder.empty() || folder.back() == '/' || folder.back() == kSeparator) {
        return folder + name;
    }
    return folder + kSeparator + name;
}

std::string folder_of(const std::string& path) {
    const std::size_t last = path.find_last_of(std::string{'/', kSeparator});
    if (last == std::string::npos) {
        return {};
    }
    const bool root = last == 0 || path[last - 1] == ':';
    return path.substr(0, root ? last + 1 : last);
}

namespace {

// "TITLE", "TITLE (2)", ... "TITLE (99)": a backup folder is always a new one.
constexpr int kMostFolders = 99;

// The worse of two exit statuses: a failure over a check that disagreed over success.
int worse(int a, int b) {
    const auto rank = [](int status) {
        return status == kExitDone ? 0 : status == kExitCheckFailed ? 1 : 2;
    };
    return rank(a) >= rank(b) ? a : b;
}

std::optional<std::string> new_folder(const std::string& parent, const std::string& base) {
    for (int number = 1; number <= kMostFolders; ++number) {
        const std::string name = number == 1 ? base : base + " (" + std::to_string(number) + ")";
        const std::string folder = in_folder(parent, name);
        if (!host().exists(folder)) {
            return host().create_folder(folder) ? std::optional<std::string>(folder) : std::nullopt;
        }
    }
    return std::nullopt;
}

// Where the backup goes, found before anything is read but the header's title.
struct BackupPlace {
    SaveFacts facts;     // the save's facts, which carry the title
    std::string base;    // the files' name before the extension
    std::string folder;  // the new folder, "TITLE" or "TITLE (2)" ...
};

// The title, then a new folder named after it. Result: kExitDone, or the exit status after the
// error line.
int make_place(const Session& session, BackupPlace& place) {
    const Console& console = session.console;
    const std::string parent =
        session.options.folder.empty() ? host().default_backup_folder() : session.options.folder;
    // The title names the folder: the save's facts read it without reading the ROM.
    int layout_status = kExitFailed;
    const std::optional<LayoutChoice> layout = choose_layout(session, layout_status);
    if (!layout) {
        return layout_status;
    }
    RomMap map;
    map.layout = layout->layout;
    map.source = layout->source;
    const std::optional<SaveFacts> facts = session.model.save_facts(map);
    if (!facts) {
        console.error("the cartridge reader stopped answering; nothing written");
        return kExitFailed;
    }
    place.facts = *facts;
    place.base = file_base_from(facts->title);
    if (!host().create_folder(parent)) {
        console.error(parent + ": the folder can't be created; nothing written");
        return kExitFailed;
    }
    const std::optional<std::string> folder = new_folder(parent, place.base);
    if (!folder) {
        console.error(in_folder(parent, place.base) +
                      ": no new folder can be made there; nothing written");
        return kExitFailed;
    }
    place.folder = *folder;
    console.line("Backing up into " + host().full_path(place.folder));
    return kExitDone;
}

// The ROM as dump --verify reads it, into the folder; its part goes into `report`. Result: the
// dump's exit status (kExitDone for a model whose ROM the reader does not show whole).
int back_up_rom(const Session& session, const BackupPlace& place, Report& report) {
    const Console& console = session.console;
    Options rom_options = session.options;
    rom_options.command = Command::dump;
    rom_options.verify = true;
    rom_options.json = false;
    rom_options.output_folder = place.folder;
    const Session dumping{rom_options, session.model, session.slots, console,
                          session.dat, session.input, &report,       session.watch};
    const char* const no_dump = session.model.no_dump();
    if (no_dump != nullptr) {
        console.line(std::string("no ROM: ") + no_dump);
        report.header_check = "no ROM was read: the reader shows no whole ROM of this model";
        return kExitDone;
    }
    const int status = run_dump(dumping);
    if (status != kExitFailed) {
        for (const ReportPart& part : report.parts) {
            console.line("ROM:    " + host().full_path(part.file));
        }
    }
    return status;
}

// The save read whole into `name`, its part into `report`. Result: the exit status.
int write_save_file(const Session& session, const SavePlan& plan, const SaveRead& read,
                    const std::string& name, Report& report) {
    const Console& console = session.console;
    rom::DigestBuilder digests;
    digests.update(read.bytes);
    const std::optional<rom::Digests> sums = digests.finish();
    std::string error;
    if (!sums || !write_whole(name, read.bytes, false, error)) {
        console.error(sums ? error : "the hash functions failed; no save file written");
        return kExitFailed;
    }
    report.parts.push_back(save_part(plan, read, name, session.options.chunk, *sums));
    console.line("Save:   " + host().full_path(name) + " (" + std::to_string(plan.size) +
                 " bytes, " + plan.where + ")");
    if (read.count.never_agreed > 0) {
        console.error(std::to_string(read.count.never_agreed) +
                      " chunks of the save never agreed in five reads");
        return kExitCheckFailed;
    }
    return kExitDone;
}

// The save, where the cartridge keeps one, into the folder; `save_line` says why there is none.
// Result: the exit status (kExitDone without a save).
int back_up_save(const Session& session, const BackupPlace& place, Report& report,
                 std::string& save_line) {
    const SaveFacts& facts = place.facts;
    const rom::SaveWindow& window = rom::save_window(facts.board);
    const rom::SaveSize size =
        window.size_rule == rom::SaveSizeRule::none
            ? rom::SaveSize{rom::SaveSize::Kind::none, 0, window.no_save}
            : rom::find_save_size(facts.board, facts.header, session.options.size);
    if (size.kind != rom::SaveSize::Kind::found) {
        save_line = "no save: " + size.why;
        session.console.line(save_line);
        return kExitDone;
    }
    SavePlan plan;
    if (const int planned = plan_save(session, false, plan); planned != kExitDone) {
        return planned;
    }
    SaveRead read;
    const int read_status = read_whole_save(session, plan, read, "; no save file written");
    if (read_status != kExitDone) {
        return read_status;
    }
    if (read.absent) {
        save_line = "no save: " + std::string(plan.window->no_save);
        session.console.line(save_line);
        return kExitDone;
    }
    const std::string name =
        in_folder(place.folder, rom::save_file_name(plan.base, plan.facts.board));
    return write_save_file(session, plan, read, name, report);
}

}  // namespace

int run_backup(const Session& session) {
    const Console& console = session.console;
    BackupPlace place;
    if (const int status = make_place(session, place); status != kExitDone) {
        return status;
    }
    int status = run_info(session);
    if (status == kExitFailed) {
        return status;
    }
    Report report = report_start(session);
    const int rom_status = back_up_rom(session, place, report);
    status = worse(status, rom_status);
    if (rom_status == kExitFailed) {
        return status;
    }
    std::string save_line;
    status = worse(status, back_up_save(session, place, report, save_line));

    report.outcome = status == kExitDone          ? "every check passed"
                     : status == kExitCheckFailed ? "a check disagreed (see above)"
                                                  : "a part failed (see the program's output)";
    if (!save_line.empty()) {
        report.outcome += "; " + save_line;
    }
    const std::string report_name = in_folder(place.folder, place.base + ".txt");
    std::string error;
    if (!write_report(report_name, report, false, error)) {
        console.error("the report: " + error);
        return worse(status, kExitFailed);
    }
    console.line("Report: " + host().full_path(report_name));
    return status;
}

}  // namespace cartflash::cartdump
