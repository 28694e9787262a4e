// A page of 6502 code whose ten trace lines need no other memory (no operand shows a value),
// those lines, the FC2/NES PRG ROM that holds it, and the trace lines picked out of a console's
// text: the trace cases in-process and end to end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace cartflash::testing {

inline const std::vector<std::uint8_t> kKnownPage = {0x78, 0xD8, 0xA9, 0x10, 0xA2, 0xFF,
                                                     0x9A, 0x20, 0x00, 0x90, 0xD0, 0xFE,
                                                     0xE8, 0xC8, 0x4C, 0x00, 0x80};

// Its ten lines at 0x8000, trailing spaces cut.
inline const std::vector<std::string> kKnownLines = {
    "8000  78        SEI",       "8001  D8        CLD", "8002  A9 10     LDA #$10",
    "8004  A2 FF     LDX #$FF",  "8006  9A        TXS", "8007  20 00 90  JSR $9000",
    "800A  D0 FE     BNE $800A", "800C  E8        INX", "800D  C8        INY",
    "800E  4C 00 80  JMP $8000",
};

constexpr std::uint32_t kKnownPrgSize = 0x8000;      // the PRG ROM fills the CPU window
constexpr std::uint8_t kKnownPrgFill = 0xEA;         // NOP
constexpr std::uint32_t kKnownResetVector = 0x7FFC;  // 0xFFFC in the window

// The PRG ROM with the known page at 0x8000 and the reset vector pointing there.
inline std::vector<std::uint8_t> known_page_prg() {
    std::vector<std::uint8_t> prg(kKnownPrgSize, kKnownPrgFill);
    std::copy(kKnownPage.begin(), kKnownPage.end(), prg.begin());
    prg[kKnownResetVector] = 0x00;  // 0x8000, little-endian
    prg[kKnownResetVector + 1] = 0x80;
    return prg;
}

// The lines of a console's `text` that look like trace lines (four hex digits, two spaces),
// trailing spaces cut; the CR of a Windows console's line ends too.
inline std::vector<std::string> trace_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();  // Wine's console ends lines with CR LF
        }
        if (line.size() > 6 && line.substr(4, 2) == "  " &&
            line.find_first_not_of("0123456789ABCDEF") == 4) {
            line.erase(line.find_last_not_of(' ') + 1);
            lines.push_back(line);
        }
        at = end + 1;
    }
    return lines;
}

}  // namespace cartflash::testing
