// The in-process host of cartdump's tests.
#include "support/emulated_host.h"

namespace cartflash::testing {

std::uint64_t EmulatedHost::used_bytes() const {
    std::uint64_t used = 0;
    for (const auto& [path, bytes] : files) {
        used += bytes.size();
    }
    return used;
}

cartdump::OutputHandle EmulatedHost::create_output(const std::string& path) {
    files[path].clear();
    open_[next_handle_] = path;
    calls_.push_back("create " + path);
    return next_handle_++;
}

cartdump::WriteOutcome EmulatedHost::write_output(cartdump::OutputHandle file,
                                                  std::span<const std::uint8_t> data) {
    const auto found = open_.find(file);
    if (found == open_.end()) {
        return cartdump::WriteOutcome::failed;
    }
    std::vector<std::uint8_t>& bytes = files[found->second];
    if (free_bytes && used_bytes() + data.size() > *free_bytes) {
        // What fits lands, as on a real disk; the write still fails.
        const std::uint64_t room = *free_bytes - std::min(*free_bytes, used_bytes());
        bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
        return cartdump::WriteOutcome::disk_full;
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    return cartdump::WriteOutcome::written;
}

bool EmulatedHost::finish_output(cartdump::OutputHandle file) {
    const auto found = open_.find(file);
    if (found == open_.end()) {
        calls_.push_back("finish failed");
        return false;
    }
    calls_.push_back("finish " + found->second);
    open_.erase(found);
    return true;
}

void EmulatedHost::abandon_output(cartdump::OutputHandle file) {
    open_.erase(file);
}

bool EmulatedHost::rename_output(const std::string& from, const std::string& to, bool replace) {
    const auto found = files.find(from);
    if (found == files.end() || (!replace && files.count(to) != 0)) {
        calls_.push_back("rename " + from + " " + to + " failed");
        return false;
    }
    std::vector<std::uint8_t> bytes = std::move(found->second);
    files.erase(found);
    files[to] = std::move(bytes);
    calls_.push_back("rename " + from + " " + to);
    return true;
}

bool EmulatedHost::remove_file(const std::string& path) {
    const bool removed = files.erase(path) != 0;
    calls_.push_back("remove " + path + (removed ? "" : " failed"));
    return removed;
}

std::optional<std::string> EmulatedHost::read_file(const std::string& path, std::size_t limit,
                                                   std::string& error) {
    const auto found = files.find(path);
    if (found == files.end()) {
        error = path + ": No such file or directory";
        return std::nullopt;
    }
    if (found->second.size() > limit) {
        error = path + " is larger than " + std::to_string(limit) + " bytes";
        return std::nullopt;
    }
    return std::string(found->second.begin(), found->second.end());
}

}  // namespace cartflash::testing
