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

int usage_error(const std::string& what) {
    std::fprintf(stderr, "make_family_rom: %s (see --help)\n", what.c_str());
    return kExitUsage;
}

// The largest SFC save: 256 KiB, as much as a HiROM board's window holds.
constexpr std::uint64_t kLargestRamCode = 8;

}  // namespace

int main(int argc, char** argv) {
    std::string model;
    std::optional<std::uint64_t> size;
    std::string output;
    std::string layout = "lorom";
    std::string title = "MADE UP";
    std::string cgb = "none";
    std::uint64_t seed = 1;
    std::uint64_t ram = 0;
    std::optional<std::uint64_t> corrupt;
    std::string dat_path;
    std::optional<std::string> dat_name;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            return usage_error(std::string(arg).rfind("-", 0) == 0
                                   ? std::string(arg) + " needs a value"
                                   : "unknown argument '" + std::string(arg) + "'");
        }
        const char* value = argv[++i];
        if (arg == "--model") {
            model = value;
        } else if (arg == "--size") {
            size = makerom::parse_number(value);
            if (!size || *size > UINT32_MAX) {
                return usage_error("--size takes a whole number of bytes");
            }
        } else if (arg == "-o") {
            output = value;
        } else if (arg == "--layout") {
            layout = value;
        } else if (arg == "--title") {
            title = value;
        } else if (arg == "--ram") {
            const auto parsed = makerom::parse_number(value);
            if (!parsed || *parsed > kLargestRamCode) {
                return usage_error("--ram takes a RAM-size byte from 0 to 8");
            }
            ram = *parsed;
        } else if (arg == "--cgb") {
            cgb = value;
        } else if (arg == "--seed") {
            const auto parsed = makerom::parse_number(value);
            if (!parsed) {
                return usage_error("--seed takes a non-negative whole number");
            }
            seed = *parsed;
        } else if (arg == "--corrupt") {
            corrupt = makerom::parse_number(value);
            if (!corrupt) {
                return usage_error("--corrupt takes a byte offset");
            }
        } else if (arg == "--dat") {
            dat_path = value;
        } else if (arg == "--dat-name") {
            dat_name = value;
        } else {
            return usage_error("unknown argument '" + std::string(arg) + "'");
        }
    }
    if (model.empty() || !size || output.empty()) {
        return usage_error("--model, --size and -o are needed");
    }
    const auto bytes = static_cast<std::uint32_t>(*size);
    std::string error;
    std::optional<Image> image;
    if (model == "gbx") {
        GbxImageOptions options;
        options.size = bytes;
        options.title = title;
        options.seed = seed;
        if (cgb == "compatible") {
            options.cgb_flag = 0x80;
        } else if (cgb == "only") {
            options.cgb_flag = 0xC0;
        } else if (cgb != "none") {
            return usage_error("--cgb takes none, compatible or only");
        }
        image = make_gbx_image(options, error);
    } else if (model == "sfc") {
        SfcImageOptions options;
        options.size = bytes;
        options.title = title;
        options.seed = seed;
        options.ram_size_code = static_cast<std::uint8_t>(ram);
        if (layout == "lorom") {
            options.layout = rom::SfcLayout::lorom;
        } else if (layout == "hirom") {
            options.layout = rom::SfcLayout::hirom;
        } else if (layout == "exhirom") {
            options.layout = rom::SfcLayout::exhirom;
        } else {
            return usage_error("--layout takes lorom, hirom or exhirom");
        }
        image = make_sfc_image(options, error);
    } else if (model == "pce") {
        image = make_pce_image(bytes, seed, error);
    } else {
        return usage_error("--model takes gbx, sfc or pce");
    }
    if (!image) {
        return usage_error(error);
    }
    if (!dat_path.empty()) {
        const std::string file_name = std::filesystem::path(output).filename().string();
        const auto dat = makerom::dat_for(*image, dat_name.value_or(title), file_name, "verified");
        if (!dat || !makerom::write_file(kProgram, dat_path, dat->data(), dat->size())) {
            if (!dat) {
                std::fprintf(stderr,
                             "make_family_rom: the digests for the DAT could not be made\n");
            }
            return kExitFailed;
        }
    }
    if (corrupt) {
        if (*corrupt >= image->size()) {
            return usage_error("--corrupt " + std::to_string(*corrupt) + " is past the image's " +
                               std::to_string(image->size()) + " bytes");
        }
        (*image)[*corrupt] ^= 0xFF;
    }
    return makerom::write_file(kProgram, output, image->data(), image->size()) ? 0 : kExitFailed;
}
