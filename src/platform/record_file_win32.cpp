// The recording file on Windows: CreateFileW with CREATE_NEW (which refuses anything already
// there, a link included, and follows no reparse point) on the UTF-8 path made wide, one
// WriteFile a line.
#include <string>

#include "platform/record_file.h"
#include "platform/win32_parts.h"

namespace cartflash {

namespace {

// Gives the record layer a sink on a Win32 handle. create_record_file() converts the path, creates
// the file and, only on success, passes the handle to a RecordFile, which owns it from then on and
// closes it when destroyed. The remaining functions supply the calling thread's last-error value
// and the OS name.
class RecordFile final : public RecordSink {
public:
    explicit RecordFile(HANDLE file) : file_(file) {}
    ~RecordFile() override { CloseHandle(file_); }
    // A copy would close the same handle a second time.
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    bool write_line(std::string_view line) override {
        std::string text(line);
        text += '\n';
        std::size_t done = 0;
        while (done < text.size()) {
            DWORD written = 0;
            // A call that succeeds but writes nothing also ends the loop, which could otherwise
            // repeat without advancing.
            if (!WriteFile(file_, text.data() + done, static_cast<DWORD>(text.size() - done),
                           &written, nullptr) ||
                written == 0) {
                return false;
            }
            done += written;
        }
        return true;
    }

private:
    HANDLE file_;
};

}  // namespace

std::unique_ptr<RecordSink> create_record_file(const std::string& path, std::string& error) {
    const std::optional<std::wstring> wide = wide_text(path);
    if (!wide) {
        error = "cannot be created: the name is not valid UTF-8";
        return nullptr;
    }
    const HANDLE file =
        CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Read before the message is built, since later calls may overwrite it.
        const DWORD why = GetLastError();
        error = why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS
                    ? "exists already: give a new file"
                    : "cannot be created (Windows error " + std::to_string(why) + ")";
        return nullptr;
    }
    return std::make_unique<RecordFile>(file);
}

int last_system_error() {
    // A value above INT_MAX turns negative here; the record layer's cast to 32 unsigned bits
    // restores it.
    return static_cast<int>(GetLastError());
}

void clear_system_error() {
    SetLastError(0);
}

std::string_view recording_os() {
    return recording::kWindows;
}

}  // namespace cartflash
