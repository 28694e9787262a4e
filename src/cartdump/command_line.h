// cartdump's commands and their options as CLI11 takes them (command_line.cpp), for
// parse_options (options.cpp): each command's app, and the numbers as given, which
// parse_options checks once it knows the command.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "cartdump/cartdump.h"

namespace CLI {
class App;
}

namespace cartflash::cartdump {

// The numbers of the command line, as given.
struct NumberTexts {
    std::string chunk;
    std::string size;
    std::string save_size;
    std::string address;
    std::string length;
    std::string value;
};

inline constexpr std::size_t kCommandCount = 9;

// Each command's CLI11 app, with the word it stands for.
using CommandApps = std::array<std::pair<CLI::App*, Command>, kCommandCount>;

// The options that come before the command (and, CLI11 falling through, after it), on `app`.
void add_program_options(CLI::App& app, Options& options);

// The commands and their options, on `app`: the options go into `options`, the numbers into
// `texts`.
CommandApps add_commands(CLI::App& app, Options& options, NumberTexts& texts);

}  // namespace cartflash::cartdump
