// The recording file on Linux: open(2) with O_CREAT | O_EXCL | O_NOFOLLOW, one write(2) a line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/descriptor.h"
#include "platform/record_file.h"

namespace cartflash {

namespace {

// Opens a new file and wraps its descriptor as the record layer's sink, which turns each line into
// a loop of write(2) calls, while errno serves both as the reason a creation failed and as the
// error number recorded for device operations.
constexpr mode_t kRecordMode = 0644;

class RecordFile final : public RecordSink {
public:
    explicit RecordFile(Descriptor file) : file_(std::move(file)) {}

    bool write_line(std::string_view line) override {
        std::string text(line);
        text += '\n';
        std::string_view rest = text;
        // write(2) may take only a part: of 100 bytes with 60 taken, the next round sends the last
        // 40.
        while (!rest.empty()) {
            const ssize_t written = ::write(file_.get(), rest.data(), rest.size());
            // A signal that arrived before anything was written is no failure: the same rest is
            // tried again.
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return false;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

private:
    Descriptor file_;
};

}  // namespace

std::unique_ptr<RecordSink> create_record_file(const std::string& path, std::string& error) {
    Descriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRecordMode));
    if (!file.ok()) {
        error = errno == EEXIST ? "exists already: give a new file" : std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<RecordFile>(std::move(file));
}

int last_system_error() {
    return errno;
}

void clear_system_error() {
    errno = 0;
}

std::string_view recording_os() {
    return recording::kLinux;
}

}  // namespace cartflash
