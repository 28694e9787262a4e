// The in-process host of cartdump's tests.
#include "support/emulated_host.h"

namespace cartflash::testing {

// Succeeds without a record for "." and for a folder that is already there; only a newly made one
// adds a "folder" line. A path held by a file or by another kind of node gives false. Parent
// folders are neither checked nor made.
bool EmulatedHost::create_folder(const std::string& path) {
    if (path == "." || files.count(path) != 0) {
        return path == ".";
    }
    if (nodes.emplace(path, cartdump::PathKind::directory).second) {
        calls_.push_back("folder " + path);
    }
    return nodes.at(path) == cartdump::PathKind::directory;
}

// Added up afresh from `files` on each call, so files a test puts there directly count against
// `free_bytes` too.
std::uint64_t EmulatedHost::used_bytes() const {
    std::uint64_t used = 0;
    for (const auto& [path, bytes] : files) {
        used += bytes.size();
    }
    return used;
}

// Truncates a file that is already there, and consults neither `nodes` nor `refused`, unlike
// create_new. Handles come from one rising counter shared with standard_output, so the two kinds
// can't be confused.
cartdump::OutputHandle EmulatedHost::create_output(const std::string& path) {
    files[path].clear();
    open_[next_handle_] = path;
    calls_.push_back("create " + path);
    return next_handle_++;
}

// `files` is asked first, so a path present in both maps counts as a regular file.
cartdump::PathKind EmulatedHost::kind_at(const std::string& path) const {
    if (files.count(path) != 0) {
        return cartdump::PathKind::regular_file;
    }
    const auto node = nodes.find(path);
    return node == nodes.end() ? cartdump::PathKind::missing : node->second;
}

cartdump::FileResult EmulatedHost::create_new(const std::string& path,
                                              cartdump::OutputHandle& file) {
    // Set before the checks, so that both failure returns leave the caller without a handle.
    file = cartdump::kNoOutput;
    // Tested before `refused`: a path that is both occupied and refused reports taken, not failed.
    if (kind_at(path) != cartdump::PathKind::missing) {
        calls_.push_back("create new " + path + " taken");
        return {cartdump::FileStatus::taken, "File exists"};
    }
    if (const auto reason = refused.find(path); reason != refused.end()) {
        calls_.push_back("create new " + path + " failed");
        return {cartdump::FileStatus::failed, reason->second};
    }
    files[path].clear();
    open_[next_handle_] = path;
    calls_.push_back("create new " + path);
    file = next_handle_++;
    return {};
}

cartdump::OutputHandle EmulatedHost::standard_output() {
    standard_output_ = next_handle_++;
    return standard_output_;
}

cartdump::FileResult EmulatedHost::write_to(cartdump::OutputHandle file,
                                            std::span<const std::uint8_t> data) {
    // `standard_output_` equals kNoOutput until standard_output is called and again after finish,
    // so without the first test a write to kNoOutput would pass as standard output. These bytes
    // don't count against `free_bytes`.
    if (file != cartdump::kNoOutput && file == standard_output_) {
        standard_output_bytes.insert(standard_output_bytes.end(), data.begin(), data.end());
        return {};
    }
    const auto found = open_.find(file);
    if (found == open_.end()) {
        return {cartdump::FileStatus::failed, "Bad file descriptor"};
    }
    // A handle leads to a path, not to the bytes, so the data goes to whatever file is at that
    // path now.
    std::vector<std::uint8_t>& bytes = files[found->second];
    // Filling the disk exactly still succeeds. With 10 bytes allowed, 7 used and 5 to write, 12 >
    // 10, so 3 land and the result is disk_full. The min keeps the unsigned subtraction from
    // wrapping when the files already exceed the limit: room is then 0.
    if (free_bytes && used_bytes() + data.size() > *free_bytes) {
        // What fits lands, as on a real disk; the write still fails.
        const std::uint64_t room = *free_bytes - std::min(*free_bytes, used_bytes());
        bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
        return {cartdump::FileStatus::disk_full, "No space left on device"};
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
}

cartdump::FileResult EmulatedHost::finish(cartdump::OutputHandle file) {
    if (file != cartdump::kNoOutput && file == standard_output_) {
        // Forgetting the handle makes a second finish of it fail as a bad descriptor.
        standard_output_ = cartdump::kNoOutput;
        calls_.push_back("finish -");
        return {};
    }
    const auto found = open_.find(file);
    if (found == open_.end()) {
        calls_.push_back("finish failed");
        return {cartdump::FileStatus::failed, "Bad file descriptor"};
    }
    // Recorded before the erase, which invalidates `found` and the path it refers to.
    calls_.push_back("finish " + found->second);
    open_.erase(found);
    return {};
}

// Checks the source, then the target, then `refused`, and each failure returns before anything has
// moved, so both paths keep what they had.
cartdump::FileResult EmulatedHost::rename(const std::string& from, const std::string& to,
                                          bool replace) {
    const std::string call =
        std::string(replace ? "rename over " : "rename new ") + from + " " + to;
    const auto found = files.find(from);
    if (found == files.end()) {
        calls_.push_back(call + " failed");
        return {cartdump::FileStatus::failed, "No such file or directory"};
    }
    if (!replace && kind_at(to) != cartdump::PathKind::missing) {
        calls_.push_back(call + " taken");
        return {cartdump::FileStatus::taken, "File exists"};
    }
    if (const auto reason = refused.find(to); reason != refused.end()) {
        calls_.push_back(call + " failed");
        return {cartdump::FileStatus::failed, reason->second};
    }
    // The bytes are taken out before the old entry goes and the new one is made, so renaming a
    // file over itself keeps its content.
    std::vector<std::uint8_t> bytes = std::move(found->second);
    files.erase(found);
    nodes.erase(to);  // a link at `to` goes, as a link
    files[to] = std::move(bytes);
    calls_.push_back(call);
    return {};
}

cartdump::FileResult EmulatedHost::rename_new(const std::string& from, const std::string& to) {
    return rename(from, to, false);
}

cartdump::FileResult EmulatedHost::rename_over(const std::string& from, const std::string& to) {
    return rename(from, to, true);
}

// The counter runs on across calls: a first call for 4 bytes gives 0, 1, 2, 3 and the next starts
// at 4, wrapping after 255.
bool EmulatedHost::random_bytes(std::span<std::uint8_t> bytes) {
    for (std::uint8_t& byte : bytes) {
        byte = next_random_++;  // predictable, so that tests know the names
    }
    return true;
}

// Drops only the handle: what was written stays in `files`, and no call is recorded.
void EmulatedHost::abandon_output(cartdump::OutputHandle file) {
    open_.erase(file);
}

// Looks only at `files`: neither `nodes` nor `refused` can make this rename fail, as they can in
// rename_new.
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

// Removes entries of `files` only; a path found just in `nodes` counts as a failure and stays.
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
    // A file of exactly `limit` bytes is still read. `error` is written only on failure.
    if (found->second.size() > limit) {
        error = path + " is larger than " + std::to_string(limit) + " bytes";
        return std::nullopt;
    }
    return std::string(found->second.begin(), found->second.end());
}

}  // namespace cartflash::testing
