// cartdump restore-save: a file written into the cartridge's save, where the model's board
// keeps it (rom/save_ram.h), only once the save it replaces has been backed up beside the file,
// then read back until two reads of every piece agree and compared.
#include <algorithm>
#include <string>
#include <vector>

#include "cartdump/commands.h"
#include "cartdump/save_commands.h"
#include "cartdump/save_transfer.h"
#include "platform/host.h"
#include "rom/rom.h"

namespace cartflash::cartdump {

namespace {

// The save on the cartridge, kept in a backup beside FILE before it is replaced. Result:
// kExitDone with `kept` the words that name the backup for every later line, or the exit
// status after the error line.
int keep_old_save(const Session& session, const SavePlan& plan, std::string& kept) {
    const Options& options = session.options;
    const Console& console = session.console;
    SaveRead old;
    if (const int status = read_save_to_keep(session, plan, old); status != kExitDone) {
        return status;
    }
    const std::string name =
        in_folder(folder_of(options.input),
                  rom::before_restore_name(plan.base, plan.facts.board, host().local_time()));
    std::string error;
    if (!write_whole(name, old.bytes, false, error)) {
        console.error("the save on the cartridge could not be backed up: " + error +
                      "; nothing written to the cartridge");
        return kExitFailed;
    }
    if (old.count.never_agreed > 0) {
        console.error("the save on the cartridge reads differently each time (" +
                      std::to_string(old.count.never_agreed) +
                      " chunks never agreed in five reads), so its backup " + name +
                      " can't be trusted; nothing written to the cartridge");
        return kExitFailed;
    }
    console.line("Backed up the save on the cartridge to " + name);
    kept = "the old save is in " + name;
    return kExitDone;
}

// FILE's bytes read back from the cartridge and compared. Result: the exit status, the line
// said (each failure's ends in `kept`).
int compare_read_back(const Session& session, const SavePlan& plan, const std::string& kept) {
    const Options& options = session.options;
    const Console& console = session.console;
    const std::vector<std::uint8_t>& file = *session.input;
    SaveRead back;
    const std::string failed_back = "; " + kept;
    if (const int status = read_whole_save(session, plan, back, failed_back.c_str());
        status != kExitDone) {
        return status;
    }
    const auto differs = std::mismatch(file.begin(), file.end(), back.bytes.begin());
    if (differs.first != file.end()) {
        const auto offset = static_cast<std::uint32_t>(differs.first - file.begin());
        console.error("read back, the save differs from " + options.input + " first at offset " +
                      hex_text(offset, 4) + " (written " + hex_text(*differs.first, 2) + ", read " +
                      hex_text(*differs.second, 2) + "); " + kept);
        return kExitCheckFailed;
    }
    if (back.count.never_agreed > 0) {
        console.error("read back, " + std::to_string(back.count.never_agreed) +
                      " chunks never agreed in five reads; " + kept);
        return kExitCheckFailed;
    }
    return kExitDone;
}

}  // namespace

int run_restore_save(const Session& session) {
    const Options& options = session.options;
    const Console& console = session.console;
    const std::vector<std::uint8_t>& file = *session.input;
    SavePlan plan;
    if (const int status = plan_save(session, true, plan); status != kExitDone) {
        return status;
    }
    if (file.size() != plan.size) {
        console.error("FILE: " + options.input + " holds " + std::to_string(file.size()) +
                      " bytes; the cartridge's save is " + std::to_string(plan.size) + " bytes (" +
                      plan.size_found + "; --size gives another); nothing sent");
        return kExitUsage;
    }
    std::string kept = "no backup was made (--no-backup)";
    if (options.no_backup) {
        console.line("--no-backup: the save on the cartridge is not backed up first");
    } else if (const int status = keep_old_save(session, plan, kept); status != kExitDone) {
        return status;
    }
    const std::uint32_t batch = session.model.write_reach().batch;
    Progress progress(!console.quiet() && host().output_is_terminal(), plan.size);
    const Transfer written =
        write_save(plan.facts.board, file, batch,
                   [&progress](std::uint64_t done) { progress.update(done, host().now_ms()); });
    progress.clear();
    if (written.outcome != TransferOutcome::done) {
        console.error(stopped_text(written.outcome) + " at " + hex_address(written.address) +
                      " after " + std::to_string(written.done) + " of " +
                      std::to_string(plan.size) + " bytes written; " + kept);
        return kExitFailed;
    }
    if (const int status = compare_read_back(session, plan, kept); status != kExitDone) {
        return status;
    }
    console.line("Restored " + options.input + " (" + std::to_string(plan.size) +
                 " bytes) to the " + plan.where + " in sends of at most " + std::to_string(batch) +
                 " bytes; read back, the same");
    return kExitDone;
}

}  // namespace cartflash::cartdump
