// The output file's .part, flush and rename.
#include "cartdump/output_file.h"

namespace cartflash::cartdump {

bool OutputFile::open(const std::string& name) {
    discard();
    const std::string part = name + std::string(kPartSuffix);
    handle_ = host().create_output(part);
    if (handle_ == kNoOutput) {
        return false;
    }
    part_path_ = part;
    return true;
}

WriteOutcome OutputFile::write(std::span<const std::uint8_t> data) {
    return handle_ == kNoOutput ? WriteOutcome::failed : host().write_output(handle_, data);
}

bool OutputFile::commit(const std::string& name, bool replace, std::string& error) {
    const bool flushed = host().finish_output(handle_);
    handle_ = kNoOutput;
    if (!flushed) {
        error = "the file could not be flushed to the disk";
        discard();
        return false;
    }
    if (!host().rename_output(part_path_, name, replace)) {
        error = host().exists(name) ? name + " exists (--force replaces it)"
                                    : part_path_ + " could not be renamed to " + name;
        discard();
        return false;
    }
    part_path_.clear();
    return true;
}

void OutputFile::discard() {
    host().abandon_output(handle_);
    handle_ = kNoOutput;
    if (!part_path_.empty()) {
        host().remove_file(part_path_);
        part_path_.clear();
    }
}

}  // namespace cartflash::cartdump
