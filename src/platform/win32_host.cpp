// The Windows host: output files with CreateFileA, FlushFileBuffers before MoveFileExA (which
// refuses an existing target unless asked to replace it), Ctrl+C and Ctrl+Break noted by a
// console control handler, GetTickCount64, and drive letters as given.
#include <windows.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "platform/host.h"

namespace cartflash::cartdump {

namespace {

// Set by the console control handler, which Windows runs on a thread of its own.
std::atomic<bool> InterruptSeen{false};

BOOL WINAPI note_interrupt(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        InterruptSeen = true;
        return TRUE;  // handled: the process goes on to its next check
    }
    return FALSE;
}

HANDLE handle_of(OutputHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

class WindowsHost final : public Host {
public:
    bool exists(const std::string& path) override {
        return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    OutputHandle create_output(const std::string& path) override {
        const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        return file == INVALID_HANDLE_VALUE ? kNoOutput : reinterpret_cast<OutputHandle>(file);
    }

    WriteOutcome write_output(OutputHandle file, std::span<const std::uint8_t> data) override {
        std::size_t done = 0;
        while (done < data.size()) {
            DWORD written = 0;
            const DWORD length = static_cast<DWORD>(data.size() - done);
            if (!WriteFile(handle_of(file), data.data() + done, length, &written, nullptr) ||
                written == 0) {
                const DWORD error = GetLastError();
                return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL
                           ? WriteOutcome::disk_full
                           : WriteOutcome::failed;
            }
            done += written;
        }
        return WriteOutcome::written;
    }

    bool finish_output(OutputHandle file) override {
        const bool flushed = FlushFileBuffers(handle_of(file)) != 0;
        const bool closed = CloseHandle(handle_of(file)) != 0;
        return flushed && closed;
    }

    void abandon_output(OutputHandle file) override {
        if (file != kNoOutput) {
            CloseHandle(handle_of(file));
        }
    }

    bool rename_output(const std::string& from, const std::string& to, bool replace) override {
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
        return MoveFileExA(from.c_str(), to.c_str(), flags) != 0;
    }

    bool remove_file(const std::string& path) override { return DeleteFileA(path.c_str()) != 0; }

    std::optional<std::string> read_file(const std::string& path, std::size_t limit,
                                         std::string& error) override {
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        if (!file) {
            error = path + ": no such file, or it can't be opened";
            return std::nullopt;
        }
        const auto size = static_cast<std::size_t>(file.tellg());
        if (size > limit) {
            error = path + " is larger than " + std::to_string(limit) + " bytes";
            return std::nullopt;
        }
        file.seekg(0);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return text;
    }

    bool output_is_terminal() override {
        DWORD mode = 0;
        return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    }

    void catch_interrupt() override { SetConsoleCtrlHandler(note_interrupt, TRUE); }

    bool interrupted() override { return InterruptSeen; }

    std::uint64_t now_ms() override { return GetTickCount64(); }

    std::optional<char> drive_letter(const std::string& given) override {
        return plain_drive_letter(given);
    }
};

}  // namespace

Host& native_host() {
    static WindowsHost instance;
    return instance;
}

}  // namespace cartflash::cartdump
