// The program's command line as UTF-8, the text every path and name in the programs is, on
// every OS. On Linux the arguments are the bytes given. On Windows the C runtime's argv is in
// the ANSI code page, which has no room for most characters (a folder named in kanji arrives
// as "??"), so the system's wide command line is read and converted instead.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace cartflash {

class ProgramArguments {
public:
    // From `argc` and `argv` as main() was given them.
    ProgramArguments(int argc, char** argv);
    ProgramArguments(const ProgramArguments&) = delete;
    ProgramArguments& operator=(const ProgramArguments&) = delete;

    // As main()'s argc and argv, in UTF-8 (argv[count()] is null).
    int count() const { return static_cast<int>(texts_.size()); }
    const char* const* values() const { return pointers_.data(); }
    // The same, without the null at the end.
    std::span<const char* const> all() const { return {pointers_.data(), texts_.size()}; }

private:
    std::vector<std::string> texts_;
    std::vector<const char*> pointers_;
};

// The arguments in UTF-8; defined once per OS, beside native_platform(). Failure: `argv` as
// it is (the system's command line could not be read).
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace cartflash
