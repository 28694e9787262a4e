// The Windows host: output files with CreateFileW (CREATE_NEW for new ones), FlushFileBuffers
// before MoveFileExW (which refuses an existing target unless asked to replace it), folders
// with CreateDirectoryW and full paths with GetFullPathNameW; every path is UTF-8 turned into
// the system's wide text (long ones in their long form; what is no UTF-8 is refused, never
// guessed at), and what comes back (full paths, Documents, the system's messages as reasons)
// is UTF-8 again. Ctrl+C, Ctrl+Break and the console's close, logoff and shutdown are noted by
// a console control handler; GetTickCount64 and GetLocalTime; the console's processes counted
// with GetConsoleProcessList; Documents from the shell (SHGetKnownFolderPath).
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/host.h"
#include "platform/win32_host.h"
#include "platform/win32_parts.h"

#include <bcrypt.h>        // after windows.h, which it needs
#include <knownfolders.h>  // the same
#include <shlobj.h>        // the same

namespace cartflash::cartdump {

namespace {

constexpr std::size_t kMessageRoom = 512;  // the longest system message kept
// GetConsoleProcessList needs room for two to tell "alone" from "shared".
constexpr DWORD kConsoleProcessesAsked = 4;
// Under Documents: where a double-click's backups go.
constexpr const char* kBackupFolderName = "cartdump";
constexpr char kNotUtf8[] = "the name is not valid UTF-8";

// Set by the console control handler, which Windows runs on a thread of its own.
std::atomic<bool> InterruptSeen{false};

BOOL WINAPI note_interrupt(DWORD event) {
    const ConsoleEventAction action = console_event_action(event);
    if (action == ConsoleEventAction::pass_on) {
        return FALSE;
    }
    InterruptSeen = true;
    if (action == ConsoleEventAction::stop_and_wait) {
        // The process ends once this returns: the main thread, which ends the process itself
        // when it is done, gets the time to remove its temporary file first.
        Sleep(kCloseCleanupMs);
    }
    return TRUE;  // handled: the process goes on to its next check
}

// The system's message for `error`, in one line of UTF-8.
std::string system_message(DWORD error) {
    std::array<wchar_t, kMessageRoom> text{};
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text.data(), static_cast<DWORD>(text.size()), nullptr);
    std::string message = utf8_text(std::wstring_view(text.data(), length));
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n' ||
                                message.back() == '.' || message.back() == ' ')) {
        message.pop_back();
    }
    return message.empty() ? "system error " + std::to_string(error) : message;
}

FileResult failure(DWORD error) {
    FileStatus status = FileStatus::failed;
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        status = FileStatus::taken;
    } else if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) {
        status = FileStatus::disk_full;
    }
    return FileResult{status, system_message(error)};
}

// Why `path` could not be handed to the system (system_path gave nothing for it).
FileResult unusable(const std::string& path) {
    if (!wide_text(path)) {
        return FileResult{FileStatus::failed, kNotUtf8};
    }
    return FileResult{FileStatus::failed,
                      path.empty() ? "no name given" : "the system can't make it a full path"};
}

HANDLE handle_of(OutputHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

bool is_folder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates `folder` after the folders above it that are missing. A folder that can't be made
// fails the one below it, so only the end is checked. Result: whether it is a folder.
bool make_folders(const std::wstring& folder) {
    std::vector<std::wstring> missing;  // the deepest first
    for (std::wstring at = folder; !at.empty() && !is_folder(at);) {
        missing.push_back(at);
        const std::size_t separator = at.find_last_of(L"\\/");
        if (separator == std::wstring::npos || separator == 0) {
            break;
        }
        at.resize(separator);
    }
    for (auto next = missing.rbegin(); next != missing.rend(); ++next) {
        CreateDirectoryW(next->c_str(), nullptr);
    }
    return is_folder(folder);
}

class WindowsHost final : public Host {
public:
    bool exists(const std::string& path) override {
        return GetFileAttributesW(system_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    OutputHandle create_output(const std::string& path) override {
        const HANDLE file = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        return file == INVALID_HANDLE_VALUE ? kNoOutput : reinterpret_cast<OutputHandle>(file);
    }

    PathKind path_kind(const std::string& path) override {
        if (is_reserved_device_name(path)) {
            return PathKind::character_device;
        }
        const std::wstring wide = system_path(path);
        if (wide.empty()) {
            return PathKind::other;  // it can't be looked at
        }
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                       ? PathKind::missing
                       : PathKind::other;
        }
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            return PathKind::symbolic_link;
        }
        if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
            return PathKind::character_device;
        }
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::directory
                                                            : PathKind::regular_file;
    }

    FileResult create_new(const std::string& path, OutputHandle& file) override {
        file = kNoOutput;
        if (is_reserved_device_name(path)) {
            return FileResult{FileStatus::taken, system_message(ERROR_FILE_EXISTS)};
        }
        const std::wstring wide = system_path(path);
        if (wide.empty()) {
            return unusable(path);
        }
        const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return failure(GetLastError());
        }
        file = reinterpret_cast<OutputHandle>(handle);
        return {};
    }

    OutputHandle standard_output() override {
        // A handle of its own, so that finish() closes this one and never the process's. The
        // bytes go out with WriteFile as they are: no C runtime text mode stands between.
        HANDLE own = nullptr;
        const HANDLE process = GetCurrentProcess();
        if (!DuplicateHandle(process, GetStdHandle(STD_OUTPUT_HANDLE), process, &own, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            return kNoOutput;
        }
        return reinterpret_cast<OutputHandle>(own);
    }

    FileResult write_to(OutputHandle file, std::span<const std::uint8_t> data) override {
        std::size_t done = 0;
        while (done < data.size()) {
            DWORD written = 0;
            const DWORD length =
                static_cast<DWORD>(std::min<std::size_t>(data.size() - done, MAXDWORD));
            if (!WriteFile(handle_of(file), data.data() + done, length, &written, nullptr)) {
                return failure(GetLastError());
            }
            if (written == 0) {
                return failure(ERROR_WRITE_FAULT);
            }
            done += written;
        }
        return {};
    }

    FileResult finish(OutputHandle file) override {
        FileResult result;
        // Only a disk file has buffers to flush; a pipe's or a console's flush would wait for
        // the reader or fail.
        if (GetFileType(handle_of(file)) == FILE_TYPE_DISK && !FlushFileBuffers(handle_of(file))) {
            result = failure(GetLastError());
        }
        if (!CloseHandle(handle_of(file)) && result.ok()) {
            result = failure(GetLastError());
        }
        return result;
    }

    FileResult rename_new(const std::string& from, const std::string& to) override {
        if (is_reserved_device_name(to)) {
            return FileResult{FileStatus::taken, system_message(ERROR_FILE_EXISTS)};
        }
        return move(from, to, MOVEFILE_WRITE_THROUGH);
    }

    // MoveFileEx replaces a symbolic link at `to` itself, not the file it points to.
    FileResult rename_over(const std::string& from, const std::string& to) override {
        return move(from, to, MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING);
    }

    bool random_bytes(std::span<std::uint8_t> bytes) override {
        return BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
    }

    void abandon_output(OutputHandle file) override {
        if (file != kNoOutput) {
            CloseHandle(handle_of(file));
        }
    }

    bool rename_output(const std::string& from, const std::string& to, bool replace) override {
        return (replace ? rename_over(from, to) : rename_new(from, to)).ok();
    }

    bool remove_file(const std::string& path) override {
        return DeleteFileW(system_path(path).c_str()) != 0;
    }

    std::optional<std::string> read_file(const std::string& path, std::size_t limit,
                                         std::string& error) override {
        const std::wstring wide = system_path(path);
        if (wide.empty()) {
            error = path + ": " + unusable(path).reason;
            return std::nullopt;
        }
        std::ifstream file(std::filesystem::path(wide), std::ios::binary | std::ios::ate);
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

    void write_standard_error(std::string_view text) override {
        write_text(GetStdHandle(STD_ERROR_HANDLE), text);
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
        PWSTR documents = nullptr;
        const HRESULT found =
            SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_DEFAULT, nullptr, &documents);
        std::string folder = ".";
        if (found == S_OK && documents != nullptr) {
            folder = utf8_text(documents) + "\\" + kBackupFolderName;
        }
        CoTaskMemFree(documents);  // also after a failure, and null is ignored
        return folder;
    }

    bool create_folder(const std::string& path) override {
        const std::wstring wide = system_path(path);
        return !wide.empty() && make_folders(wide);
    }

    // Not in the long form: the path is shown as the user would write it.
    std::string full_path(const std::string& path) override {
        const std::optional<std::wstring> wide = wide_text(path);
        if (!wide || wide->empty()) {
            return path;
        }
        const DWORD room = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
        if (room == 0) {
            return path;
        }
        std::wstring full(room, L'\0');
        const DWORD length = GetFullPathNameW(wide->c_str(), room, full.data(), nullptr);
        if (length == 0 || length >= room) {
            return path;
        }
        full.resize(length);
        return utf8_text(full);
    }

    // The version Windows reports to programs without a manifest that names newer ones: enough
    // for a report to tell one system from another.
    std::string system_name() override {
        OSVERSIONINFOA version{};
        version.dwOSVersionInfoSize = sizeof version;
        if (!GetVersionExA(&version)) {
            return "Windows";
        }
        return "Windows " + std::to_string(version.dwMajorVersion) + "." +
               std::to_string(version.dwMinorVersion) + "." + std::to_string(version.dwBuildNumber);
    }

private:
    static FileResult move(const std::string& from, const std::string& to, DWORD flags) {
        const std::wstring wide_from = system_path(from);
        const std::wstring wide_to = system_path(to);
        if (wide_from.empty() || wide_to.empty()) {
            return unusable(wide_from.empty() ? from : to);
        }
        if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags)) {
            return failure(GetLastError());
        }
        return {};
    }
};

}  // namespace

ConsoleEventAction console_event_action(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            return ConsoleEventAction::stop;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return ConsoleEventAction::stop_and_wait;
        default:
            return ConsoleEventAction::pass_on;
    }
}

bool is_reserved_device_name(std::string_view path) {
    const std::size_t slash = path.find_last_of("\\/:");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    name = name.substr(0, name.find('.'));  // any extension: "NUL.txt" is NUL
    while (!name.empty() && name.back() == ' ') {
        name.remove_suffix(1);
    }
    std::string upper;
    for (const char c : name) {
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const std::string_view reserved : kReservedDeviceNames) {
        if (upper == reserved) {
            return true;
        }
    }
    const bool numbered =
        upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"));
    return numbered && upper[3] >= '1' && upper[3] <= '9';
}

std::wstring system_path(const std::string& path) {
    const std::optional<std::wstring> converted = wide_text(path);
    if (!converted || converted->empty()) {
        return {};
    }
    const std::wstring& wide = *converted;
    constexpr std::wstring_view kLongForm = L"\\\\?\\";
    if (wide.size() < kLongPathFrom || wide.starts_with(kLongForm)) {
        return wide;
    }
    // The long form is taken as it is: made absolute first, with its slashes and dots settled.
    const DWORD room = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (room == 0) {
        return {};
    }
    std::wstring full(room, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), room, full.data(), nullptr);
    if (written == 0 || written >= room) {
        return {};
    }
    full.resize(written);
    constexpr std::wstring_view kShare = L"\\\\";
    return full.starts_with(kShare) ? L"\\\\?\\UNC\\" + full.substr(kShare.size())
                                    : std::wstring(kLongForm) + full;
}

Host& native_host() {
    static WindowsHost instance;
    return instance;
}

}  // namespace cartflash::cartdump
