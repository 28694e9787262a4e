// Logiqx XML DATs as No-Intro publishes them: reading one (pugixml on Linux, XmlLite on
// Windows, one backend file per OS, both giving the same result) and matching a dump against
// it by size and CRC32, confirmed by the stronger hashes the DAT has.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rom/digests.h"

namespace cartflash::rom {

struct DatRom {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc32;
    std::optional<std::array<std::uint8_t, 16>> md5;
    std::optional<std::array<std::uint8_t, 20>> sha1;
    std::optional<std::array<std::uint8_t, 32>> sha256;
    std::string status;  // "" | "verified" | "baddump" | "nodump" ...
};

struct DatGame {
    std::string name;
    std::vector<DatRom> roms;
};

struct DatFile {
    std::string name;     // <header><name>
    std::string version;  // <header><version>
    std::vector<DatGame> games;
};

// nullopt and `error` set to one line (with the XML line where known) for a malformed DAT:
// not well-formed XML, a root other than <datafile>, a game without a name, a rom without a
// name or size, a size or hash that is not a number of the right form.
std::optional<DatFile> parse_dat(std::string_view xml, std::string& error);

// hash_mismatch: a rom of that size and CRC32 is listed, but a stronger hash it has differs.
enum class DatVerdict { match, not_in_dat, hash_mismatch };

struct DatMatch {
    DatVerdict verdict = DatVerdict::not_in_dat;
    const DatGame* game = nullptr;  // match, hash_mismatch: the game and rom concerned
    const DatRom* rom = nullptr;
    // match: the strongest hash that agreed, "SHA-1" | "SHA-256" | "MD5"; nullptr when the
    // DAT lists only the size and CRC32.
    const char* confirmed_by = nullptr;
};

// A rom matches when its size and CRC32 equal the dump's and every other hash it lists
// agrees. A confirmed match wins over one by CRC32 alone; the first in DAT order wins a tie.
DatMatch match_dat(const DatFile& dat, std::uint64_t size, const Digests& digests);

}  // namespace cartflash::rom
