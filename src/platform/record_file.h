// The host's side of --record: the recording file, the system's error numbers and the name of
// the OS, for the record layer (recording_platform.h). One file per OS fills it in
// (record_file_linux.cpp, record_file_win32.cpp; CMake picks the file).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/recording_platform.h"

namespace cartflash {

// Creates the recording file at `path` (a host path): exclusively, so that an existing file is
// never touched, and never through a link (a symbolic link at `path` is refused). Each line is
// written through at once. Failure: nullptr, with `error` one line ("... exists already").
std::unique_ptr<RecordSink> create_record_file(const std::string& path, std::string& error);

// The system's error number of the last failed call (errno; GetLastError() on Windows), and
// its clearing before a call.
int last_system_error();
void clear_system_error();

// The header's `os`: recording::kLinux or recording::kWindows.
std::string_view recording_os();

}  // namespace cartflash
