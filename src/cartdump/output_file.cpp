// The output file's temporary name, flush and rename, and what an output path may be.
#include "cartdump/output_file.h"

#include <array>

#include "common/outside_text.h"

namespace cartflash::cartdump {

namespace {

// Temporary names tried before giving up: each is new unless someone races for the same
// unpredictable name.
constexpr int kTemporaryAttempts = 16;
// Numbered names tried for a finished dump whose name is taken: "NAME (2).ext" on.
constexpr unsigned kFirstNumber = 2;
// Bounds the search in rename_to(): with 2 as the first number, 9998 numbered names are tried
// after the plain one.
constexpr unsigned kLastNumber = 9999;
constexpr unsigned kBitsPerByte = 8;

// What a path holds that is no file, as the refusal names it.
const char* what_is_there(PathKind kind) {
    // The caller has dealt with missing paths, regular files and links before it asks, so of the
    // last group just `other` gets here from output_refusal(). They are listed, with no default,
    // so that the compiler can point out a new PathKind.
    switch (kind) {
        case PathKind::directory:
            return "a directory";
        case PathKind::character_device:
            return "a character device";
        case PathKind::block_device:
            return "a block device";
        case PathKind::fifo:
            return "a FIFO";
        case PathKind::socket:
            return "a socket";
        case PathKind::missing:
        case PathKind::regular_file:
        case PathKind::symbolic_link:
        case PathKind::other:
            break;
    }
    return "no file cartdump can look at";
}

// The seed of a temporary name: unpredictable bytes, else the clock and the attempt.
std::uint64_t temporary_seed(int attempt) {
    std::array<std::uint8_t, sizeof(std::uint64_t)> bytes{};
    if (!host().random_bytes(bytes)) {
        // Adding the attempt makes the seed differ between tries that fall in the same
        // millisecond; otherwise open() could repeat a name it has just found taken.
        return host().now_ms() + static_cast<std::uint64_t>(attempt);
    }
    std::uint64_t seed = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The first byte goes to the lowest bits: 01 02 followed by zeros gives 0x0201. The byte
        // is widened to 64 bits before the shift, as a shift by 32 or more would be undefined on
        // an int.
        seed |= std::uint64_t{bytes[i]} << (kBitsPerByte * i);
    }
    return seed;
}

// Asked both by output_refusal() before the work and by rename_to() at the end, so that the two
// agree on what `replace` covers.
bool may_be_replaced(PathKind kind) {
    return kind == PathKind::regular_file || kind == PathKind::symbolic_link;
}

}  // namespace

std::optional<OutputRefusal> output_refusal(const std::string& path, bool replace) {
    // "-" is not looked up as a path, so a file that happens to be called "-" doesn't matter here.
    if (path == kStandardOutputName) {
        return std::nullopt;
    }
    // This is a look ahead, not a reservation: the path can change before commit(), which is why
    // rename_to() looks again.
    const PathKind kind = host().path_kind(path);
    if (kind == PathKind::missing || (replace && may_be_replaced(kind))) {
        return std::nullopt;
    }
    const std::string shown = cartflash::shown_path(path);
    if (kind == PathKind::regular_file) {
        return OutputRefusal{shown + " exists (--force replaces it)", kExitFailed};
    }
    if (kind == PathKind::symbolic_link) {
        return OutputRefusal{
            shown + " is a symbolic link (--force replaces the link, never what it names)",
            kExitFailed};
    }
    // `replace` makes no difference for these kinds: a directory or a device is refused as a usage
    // error, whereas a file or link in the way is kExitFailed and can be overcome with --force.
    return OutputRefusal{shown + " is " + what_is_there(kind) + ", not a file", kExitUsage};
}

std::string OutputFile::shown_path() const {
    return path_ == kStandardOutputName ? std::string("standard output")
                                        : cartflash::shown_path(path_);
}

// Starts from a clean state, so one object can serve several files in turn: an uncommitted
// temporary file of the previous one is removed first.
bool OutputFile::open(const std::string& name) {
    discard();
    error_.clear();
    path_.clear();
    moved_aside_ = false;
    if (name == kStandardOutputName) {
        handle_ = host().standard_output();
        standard_output_ = handle_ != kNoOutput;
        if (!standard_output_) {
            error_ = "standard output can't be written";
        }
        return standard_output_;
    }
    // Only a name that is taken leads to another try with a new seed. Another reason, such as a
    // missing folder, would be the same for the next name, so it ends the loop at once.
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        const std::string part = temporary_path(name, temporary_tag(temporary_seed(attempt)));
        const FileResult created = host().create_new(part, handle_);
        if (created.ok()) {
            // Set only after the file was created here; discard() deletes whatever this names, so
            // it must not hold the name of somebody else's file.
            part_path_ = part;
            return true;
        }
        if (created.status != FileStatus::taken) {
            error_ = cartflash::shown_path(part) + " can't be created: " + created.reason;
            return false;
        }
    }
    error_ = "no temporary name beside " + cartflash::shown_path(name) + " is free";
    return false;
}

WriteOutcome OutputFile::write(std::span<const std::uint8_t> data) {
    if (handle_ == kNoOutput) {
        return WriteOutcome::failed;
    }
    const FileResult written = host().write_to(handle_, data);
    if (written.ok()) {
        return WriteOutcome::written;
    }
    error_ =
        (standard_output_ ? std::string("standard output") : cartflash::shown_path(part_path_)) +
        " can't be written: " + written.reason;
    // A full disk is kept apart from other failures for the caller. The temporary file stays in
    // place until discard() or the destructor removes it.
    return written.status == FileStatus::disk_full ? WriteOutcome::disk_full : WriteOutcome::failed;
}

// Flush first, rename second: the final name must not appear while bytes could still be lost.
// Failures go to `error`, not to error_.
bool OutputFile::commit(const std::string& name, bool replace, std::string& error) {
    const FileResult flushed = host().finish(handle_);
    // The handle is finished whether or not the flush worked, so it is forgotten now; otherwise
    // discard() would pass it to the host a second time.
    handle_ = kNoOutput;
    if (standard_output_) {
        standard_output_ = false;
        if (!flushed.ok()) {
            error = "standard output can't be written: " + flushed.reason;
            return false;
        }
        path_ = kStandardOutputName;
        return true;
    }
    if (!flushed.ok()) {
        // The message is built before discard(), which clears part_path_.
        error = cartflash::shown_path(part_path_) + " can't be written: " + flushed.reason;
        discard();
        return false;
    }
    if (!rename_to(name, replace, error)) {
        error += "; the dump is kept as " + cartflash::shown_path(part_path_);
        part_path_.clear();  // never thrown away: it holds every byte
        return false;
    }
    part_path_.clear();
    return true;
}

bool OutputFile::rename_to(const std::string& name, bool replace, std::string& error) {
    // When nothing is at `name`, or something that may not be replaced, `replace` has no effect
    // and the numbered search below is used.
    if (replace && may_be_replaced(host().path_kind(name))) {
        const FileResult over = host().rename_over(part_path_, name);
        if (over.ok()) {
            path_ = name;
            return true;
        }
        error = cartflash::shown_path(part_path_) + " can't be renamed to " +
                cartflash::shown_path(name) + ": " + over.reason;
        return false;
    }
    // Starts at 1, which stands for the plain name; 2 gives the first numbered one. Each try is
    // the rename itself, not a check followed by a rename, so a name that gets taken meanwhile
    // simply counts as taken.
    for (unsigned number = kFirstNumber - 1; number <= kLastNumber; ++number) {
        const std::string candidate = number < kFirstNumber ? name : numbered_path(name, number);
        const FileResult renamed = host().rename_new(part_path_, candidate);
        if (renamed.ok()) {
            path_ = candidate;
            moved_aside_ = number >= kFirstNumber;
            return true;
        }
        if (renamed.status != FileStatus::taken) {
            error = cartflash::shown_path(part_path_) + " can't be renamed to " +
                    cartflash::shown_path(candidate) + ": " + renamed.reason;
            return false;
        }
    }
    error = "every name from " + cartflash::shown_path(numbered_path(name, kFirstNumber)) + " to " +
            cartflash::shown_path(numbered_path(name, kLastNumber)) + " is taken";
    return false;
}

// May be called repeatedly: after the first call the handle and part_path_ are empty, and after a
// commit part_path_ is empty too, so the finished file is not removed.
void OutputFile::discard() {
    if (standard_output_) {
        host().finish(handle_);  // what was written is out already
        standard_output_ = false;
    } else {
        host().abandon_output(handle_);
    }
    handle_ = kNoOutput;
    if (!part_path_.empty()) {
        host().remove_file(part_path_);
        part_path_.clear();
    }
}

}  // namespace cartflash::cartdump
