// Fuzzes the DAT reader (with the XML backend of this build, pugixml) and the match.
//
// Input: the DAT's text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "rom/dat.h"

namespace cartflash::fuzz {
namespace {

using namespace cartflash::rom;

// What a dump of this rom would have: its listed hashes, zeros where it lists none.
Digests digests_of(const DatRom& rom) {
    Digests digests;
    digests.crc32 = rom.crc32.value_or(0);
    if (rom.md5) {
        digests.md5 = *rom.md5;
    }
    if (rom.sha1) {
        digests.sha1 = *rom.sha1;
    }
    if (rom.sha256) {
        digests.sha256 = *rom.sha256;
    }
    return digests;
}

std::string_view strongest(const DatRom& rom) {
    return rom.sha1 ? "SHA-1" : rom.sha256 ? "SHA-256" : rom.md5 ? "MD5" : "";
}

std::string_view named(const char* text) {
    return text == nullptr ? "" : text;
}

}  // namespace
}  // namespace cartflash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cartflash::rom;
    using namespace cartflash::fuzz;
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<DatFile> dat = parse_dat(xml, error);
    if (!dat) {
        require(error.rfind("malformed DAT", 0) == 0, "a refused DAT says it is malformed");
        require(error.find('\n') == std::string::npos, "the error is one line");
        return 0;
    }
    for (const DatGame& game : dat->games) {
        for (const DatRom& rom : game.roms) {
            if (!rom.crc32) {
                continue;
            }
            // A dump with exactly a listed rom's hashes matches it, or another rom that
            // agrees with it on every hash they both list.
            const Digests digests = digests_of(rom);
            const DatMatch match = match_dat(*dat, rom.size, digests);
            require(match.verdict == DatVerdict::match, "a listed rom is found");
            require(match.game != nullptr && match.rom != nullptr, "a match names its rom");
            require(match.rom->size == rom.size && match.rom->crc32 == rom.crc32,
                    "a match has the dump's size and CRC32");
            require(named(match.confirmed_by) == strongest(*match.rom),
                    "a match is confirmed by the strongest hash its rom lists");
            require(strongest(rom).empty() || match.confirmed_by != nullptr,
                    "a confirmed match wins over one by CRC32 alone");
        }
    }
    return 0;
}
