// The Windows host: output files with CreateFileA, FlushFileBuffers before MoveFileExA (which
// refuses an existing target unless asked to replace it), Ctrl+C and Ctrl+Break noted by a
// console control handler, GetTickCount64 and GetLocalTime, the console's processes counted
// with GetConsoleProcessList, Documents from the shell, and drive letters as given.
#include <windows.h>
// windows.h first: shlobj.h builds on it.
#include <shlobj.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cartdump/host.h"

namespace cartflash::cartdump {

namespace {

// GetConsoleProcessList needs room for two to tell "alone" from "shared".
constexpr DWORD kConsoleProcessesAsked = 4;
// Under Documents: where a double-click's backups go.
constexpr const char* kBackupFolderName = "cartdump";
constexpr std::size_t kLongestFullPath = 32768;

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

    LocalTime local_time() override {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    }

    // A console made for this process alone lists one process; a console that a shell (or
    // Wine's console host) started it in lists that one too.
    bool owns_console() override {
        std::array<DWORD, kConsoleProcessesAsked> processes{};
        const DWORD count =
            GetConsoleProcessList(processes.data(), static_cast<DWORD>(processes.size()));
        return count == 1;
    }

    std::string default_backup_folder() override {
        std::array<char, MAX_PATH> documents{};
        if (SHGetFolderPathA(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT,
                             documents.data()) != S_OK) {
            return ".";
        }
        return std::string(documents.data()) + "\\" + kBackupFolderName;
    }

    bool create_folder(const std::string& path) override {
        std::error_code code;
        std::filesystem::create_directories(path, code);
        return std::filesystem::is_directory(path, code);
    }

    std::string full_path(const std::string& path) override {
        std::array<char, kLongestFullPath> full{};
        const DWORD length =
            GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        return length == 0 || length >= full.size() ? path : std::string(full.data(), length);
    }

    // The version Windows reports to programs without a manifest that names newer ones: enough
    // for a report to tell Windows apart from Wine's.
    std::string system_name() override {
        OSVERSIONINFOA version{};
        version.dwOSVersionInfoSize = sizeof version;
        if (!GetVersionExA(&version)) {
            return "Windows";
        }
        return "Windows " + std::to_string(version.dwMajorVersion) + "." +
               std::to_string(version.dwMinorVersion) + "." + std::to_string(version.dwBuildNumber);
    }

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
