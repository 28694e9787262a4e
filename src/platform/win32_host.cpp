// The Windows host: output files with CreateFileW (CREATE_NEW for new ones), FlushFileBuffers
// before MoveFileExW (which refuses an existing target unless asked to replace it), paths as
// UTF-8 turned into the system's wide ones (long ones in their long form), reasons
// from the system's messages, Ctrl+C, Ctrl+Break and the console's close, logoff and shutdown
// noted by a console control handler, GetTickCount64 and GetLocalTime, the console's processes
// counted with GetConsoleProcessList, and Documents from the shell.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/host.h"
#include "platform/win32_host.h"
#include "platform/win32_parts.h"

#include <bcrypt.h>  // after windows.h, which it needs
#include <shlobj.h>  // the same

namespace cartflash::cartdump {

namespace {

constexpr std::size_t kMessageRoom = 512;               // the longest system message kept
constexpr std::size_t kLargestConsoleWrite = 1u << 16;  // bytes one WriteFile call is given
// GetConsoleProcessList needs room for two to tell "alone" from "shared".
constexpr DWORD kConsoleProcessesAsked = 4;
// Under Documents: where a double-click's backups go.
constexpr const char* kBackupFolderName = "cartdump";
constexpr std::size_t kLongestFullPath = 32768;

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

// The system's message for `error`, in one line.
std::string system_message(DWORD error) {
    std::array<char, kMessageRoom> text{};
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                       0, text.data(), static_cast<DWORD>(text.size()), nullptr);
    std::string message(text.data(), length);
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

HANDLE handle_of(OutputHandle file) {
    return reinterpret_cast<HANDLE>(file);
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
        const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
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
        const HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
        if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                         MOVEFILE_WRITE_THROUGH)) {
            return failure(GetLastError());
        }
        return {};
    }

    // MoveFileEx replaces a symbolic link at `to` itself, not the file it points to.
    FileResult rename_over(const std::string& from, const std::string& to) override {
        if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                         MOVEFILE_WRITE_THROUGH | MOVEFILE_REPLACE_EXISTING)) {
            return failure(GetLastError());
        }
        return {};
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
        std::ifstream file(std::filesystem::path(system_path(path)),
                           std::ios::binary | std::ios::ate);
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
        const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        std::size_t done = 0;
        while (done < text.size()) {
            DWORD written = 0;
            const auto length =
                static_cast<DWORD>(std::min<std::size_t>(text.size() - done, kLargestConsoleWrite));
            if (WriteFile(error, text.data() + done, length, &written, nullptr) == 0 ||
                written == 0) {
                return;
            }
            done += written;
        }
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
    if (path.empty()) {
        return {};
    }
    // Names from a DAT or a header are UTF-8; those from the command line are in the ANSI code
    // page, which is taken for what is no valid UTF-8 (ASCII is the same in both).
    UINT code_page = CP_UTF8;
    DWORD flags = MB_ERR_INVALID_CHARS;
    int length = MultiByteToWideChar(code_page, flags, path.data(), static_cast<int>(path.size()),
                                     nullptr, 0);
    if (length <= 0) {
        code_page = CP_ACP;
        flags = 0;
        length = MultiByteToWideChar(code_page, flags, path.data(), static_cast<int>(path.size()),
                                     nullptr, 0);
    }
    if (length <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(code_page, flags, path.data(), static_cast<int>(path.size()), wide.data(),
                        length);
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
