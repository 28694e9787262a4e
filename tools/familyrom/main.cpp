// make_family_rom: writes a made-up GBX, SFC or PCE cartridge image with a header that passes
// its check, for tests and for the emulated cartridges. No real game data.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "family_rom_images.h"
#include "make_rom.h"
#include "tool_io.h"

namespace {

using namespace cartflash;
using namespace cartflash::testing;

// Turns a command line into one cartridge image file, and into a DAT that lists it when --dat
// names a path. parse_arguments walks argv and hands each option with its value to take_value,
// which checks numbers at once and stores texts as they come. make_image then checks the texts its
// model uses and calls the matching image maker. main writes the DAT, flips the --corrupt byte and
// writes the image, in that order. Argument errors travel back as an exit status or an empty
// image, with their line already printed.
constexpr const char* kProgram = "make_family_rom";
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: make_family_rom --model gbx|sfc|pce --size BYTES -o FILE [options]\n"
    "\n"
    "Writes a made-up cartridge image: random bytes from the seed under a header that passes\n"
    "its check (GBX: logo CRC, header and global checksums; SFC: checksum pair at the layout's\n"
    "place; PCE: no header). The same options give the same bytes.\n"
    "\n"
    "  --model NAME     gbx, sfc or pce\n"
    "  --size BYTES     gbx: 32768 << n, n 0..8; sfc: a multiple of 32768 (any, so 3145728\n"
    "                   gives a 3 MiB ROM that is not a power of two); pce: 131072, 262144,\n"
    "                   393216, 524288, 786432 or 1048576\n"
    "  -o FILE          where to write the image\n"
    "  --layout NAME    sfc: lorom (default), hirom or exhirom\n"
    "  --title TEXT     gbx, sfc: the header's title (default MADE UP)\n"
    "  --ram N          sfc: the header's RAM-size byte, 0 (default, no save) to 8: a save of\n"
    "                   1 KiB << N\n"
    "  --cgb FLAG       gbx: none (default), compatible (0x80) or only (0xC0): .gbc\n"
    "  --seed N         the random bytes' seed (default 1)\n"
    "  --corrupt OFFSET after the header is made, flip every bit of the byte at OFFSET\n"
    "  --dat FILE       also write a Logiqx DAT listing the image as made, before --corrupt\n"
    "  --dat-name NAME  the game's name in the DAT (default: the title)\n"
    "  --help           this text\n"
    "\n"
    "Exits 1 when the file can't be written, 2 on bad arguments.\n";

// Returns the status as well as printing, so that a caller can report and leave in one return
// statement. make_image drops the result, because main turns its empty image into the same status.
int usage_error(const std::string& what) {
    std::fprintf(stderr, "make_family_rom: %s (see --help)\n", what.c_str());
    return kExitUsage;
}

// The largest SFC save: 256 KiB, as much as a HiROM board's window holds.
constexpr std::uint64_t kLargestRamCode = 8;

// The header's CGB flag for --cgb: none, compatible, only.
constexpr std::uint8_t kCgbCompatible = 0x80;
constexpr std::uint8_t kCgbOnly = 0xC0;

constexpr std::uint8_t kCorruptMask = 0xFF;  // --corrupt flips every bit of the byte

// The command line, as taken.
struct Arguments {
    std::string model;
    // Empty until --size is given, which is how parse_arguments tells that it is missing.
    std::optional<std::uint64_t> size;
    std::string output;
    std::string layout = "lorom";
    std::string title = "MADE UP";
    std::string cgb = "none";
    std::uint64_t seed = 1;
    std::uint64_t ram = 0;
    // Offset 0 is a valid target, so "not asked for" needs the empty optional and not a zero.
    std::optional<std::uint64_t> corrupt;
    std::string dat_path;
    // Left empty, the DAT uses the title. A name given as an empty string still counts as given.
    std::optional<std::string> dat_name;
};

// Takes `arg`'s `value` into `arguments`. Result: nullopt, or the exit status after the error
// line.
std::optional<int> take_value(std::string_view arg, const char* value, Arguments& arguments) {
    if (arg == "--model") {
        arguments.model = value;
    } else if (arg == "--size") {
        arguments.size = makerom::parse_number(value);
        // The limit makes the narrowing to 32 bits in make_image lossless.
        if (!arguments.size || *arguments.size > UINT32_MAX) {
            return usage_error("--size takes a whole number of bytes");
        }
    } else if (arg == "-o") {
        arguments.output = value;
    } else if (arg == "--layout") {
        // Stored unchecked: make_image compares it with the known names, and does so for the sfc
        // model alone. The --cgb text is treated the same way for gbx.
        arguments.layout = value;
    } else if (arg == "--title") {
        arguments.title = value;
    } else if (arg == "--ram") {
        const auto parsed = makerom::parse_number(value);
        // The cap also lets make_image narrow the code to one byte. At the top, code 8 stands for
        // 1 KiB << 8, or 256 KiB.
        if (!parsed || *parsed > kLargestRamCode) {
            return usage_error("--ram takes a RAM-size byte from 0 to 8");
        }
        arguments.ram = *parsed;
    } else if (arg == "--cgb") {
        arguments.cgb = value;
    } else if (arg == "--seed") {
        const auto parsed = makerom::parse_number(value);
        if (!parsed) {
            return usage_error("--seed takes a non-negative whole number");
        }
        arguments.seed = *parsed;
    } else if (arg == "--corrupt") {
        arguments.corrupt = makerom::parse_number(value);
        if (!arguments.corrupt) {
            return usage_error("--corrupt takes a byte offset");
        }
    } else if (arg == "--dat") {
        arguments.dat_path = value;
    } else if (arg == "--dat-name") {
        arguments.dat_name = value;
    } else {
        return usage_error("unknown argument '" + std::string(arg) + "'");
    }
    return std::nullopt;
}

// The command line into `arguments`. Result: nullopt: go on; else the exit status, after the
// usage text (--help) or the error line.
std::optional<int> parse_arguments(int argc, char** argv, Arguments& arguments) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Tested before a value is looked for, since help takes none. Options before it have
        // already been checked, so an error in one of them ends the run first.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            // rfind with position 0 matches at the start alone, so this asks whether the last
            // argument begins with a dash.
            return usage_error(std::string(arg).rfind("-", 0) == 0
                                   ? std::string(arg) + " needs a value"
                                   : "unknown argument '" + std::string(arg) + "'");
        }
        // The increment consumes the value, whatever it looks like: after -o, the text --help is a
        // file name. When an option is repeated, the later value replaces the earlier one.
        if (const std::optional<int> wrong = take_value(arg, argv[++i], arguments)) {
            return wrong;
        }
    }
    // Checked after the loop, so the options may come in any order.
    if (arguments.model.empty() || !arguments.size || arguments.output.empty()) {
        return usage_error("--model, --size and -o are needed");
    }
    return std::nullopt;
}

// The image the arguments describe. nullopt: a bad argument, said.
std::optional<Image> make_image(const Arguments& arguments) {
    // Needs a size that has passed parse_arguments: the optional is read without a test here.
    const auto bytes = static_cast<std::uint32_t>(*arguments.size);
    std::string error;
    std::optional<Image> image;
    if (arguments.model == "gbx") {
        // Fields not set here keep the defaults of GbxImageOptions, so the cartridge type stays
        // 0x01 and the RAM code 0; --ram has no effect on this model.
        GbxImageOptions options;
        options.size = bytes;
        options.title = arguments.title;
        options.seed = arguments.seed;
        if (arguments.cgb == "compatible") {
            options.cgb_flag = kCgbCompatible;
        } else if (arguments.cgb == "only") {
            options.cgb_flag = kCgbOnly;
        } else if (arguments.cgb != "none") {
            usage_error("--cgb takes none, compatible or only");
            return std::nullopt;
        }
        image = make_gbx_image(options, error);
    } else if (arguments.model == "sfc") {
        SfcImageOptions options;
        options.size = bytes;
        options.title = arguments.title;
        options.seed = arguments.seed;
        options.ram_size_code = static_cast<std::uint8_t>(arguments.ram);
        if (arguments.layout == "lorom") {
            options.layout = rom::SfcLayout::lorom;
        } else if (arguments.layout == "hirom") {
            options.layout = rom::SfcLayout::hirom;
        } else if (arguments.layout == "exhirom") {
            options.layout = rom::SfcLayout::exhirom;
        } else {
            usage_error("--layout takes lorom, hirom or exhirom");
            return std::nullopt;
        }
        image = make_sfc_image(options, error);
    } else if (arguments.model == "pce") {
        image = make_pce_image(bytes, arguments.seed, error);
    } else {
        usage_error("--model takes gbx, sfc or pce");
        return std::nullopt;
    }
    // Reached with no image when a maker refused its options, and error then holds its reason. The
    // bad names above return early with their own message, so one error gives one line.
    if (!image) {
        usage_error(error);
    }
    return image;
}

}  // namespace

// Exits with 0 after the image is written or help is shown, 1 when a file can't be written and 2
// for bad arguments.
int main(int argc, char** argv) {
    Arguments arguments;
    if (const std::optional<int> status = parse_arguments(argc, argv, arguments)) {
        return *status;
    }
    std::optional<Image> image = make_image(arguments);
    if (!image) {
        return kExitUsage;
    }
    // The DAT lists the image as made, before --corrupt.
    if (!arguments.dat_path.empty() &&
        !makerom::write_dat(
            kProgram, arguments.dat_path, *image, arguments.dat_name.value_or(arguments.title),
            std::filesystem::path(arguments.output).filename().string(), "verified")) {
        // A failed DAT ends the run before the image file is written.
        return kExitFailed;
    }
    if (arguments.corrupt) {
        // Valid offsets run from 0 to the size less one; this test keeps the flip below inside the
        // image. Flipping turns 0x3C into 0xC3, so the byte is sure to differ.
        if (*arguments.corrupt >= image->size()) {
            return usage_error("--corrupt " + std::to_string(*arguments.corrupt) +
                               " is past the image's " + std::to_string(image->size()) + " bytes");
        }
        (*image)[*arguments.corrupt] ^= kCorruptMask;
    }
    return makerom::write_file(kProgram, arguments.output, image->data(), image->size())
               ? 0
               : kExitFailed;
}
