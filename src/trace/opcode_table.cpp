// The 6502 opcode table: two parallel 256-entry tables, laid out as the opcode grid (one row
// per high nibble, one column per low nibble), so that each cell can be checked by eye.
#include "trace/opcode_table.h"

#include <array>
#include <string_view>

namespace cartflash {

namespace {

// Mnemonic field of each opcode. Row: high nibble; column: low nibble.
// clang-format off
constexpr std::array<const char*, kOpcodeCount> kMnemonicFields = {
//   x0      x1      x2      x3      x4      x5      x6      x7      x8      x9      xA      xB      xC      xD      xE      xF
    " BRK", " ORA", "*HLT", "*SLO", "*NOP", " ORA", " ASL", "*SLO", " PHP", " ORA", " ASL", " ???", "*NOP", " ORA", " ASL", "*SLO",  // 0x
    " BPL", " ORA", "*HLT", "*SLO", "*NOP", " ORA", " ASL", "*SLO", " CLC", " ORA", "*NOP", "*SLO", "*NOP", " ORA", " ASL", "*SLO",  // 1x
    " JSR", " AND", "*HLT", "*RLA", " BIT", " AND", " ROL", "*RLA", " PLP", " AND", " ROL", " ???", " BIT", " AND", " ROL", "*RLA",  // 2x
    " BMI", " AND", "*HLT", "*RLA", "*NOP", " AND", " ROL", "*RLA", " SEC", " AND", "*NOP", "*RLA", "*NOP", " AND", " ROL", "*RLA",  // 3x
    " RTI", " EOR", "*HLT", "*SRE", "*NOP", " EOR", " LSR", "*SRE", " PHA", " EOR", " LSR", " ???", " JMP", " EOR", " LSR", "*SRE",  // 4x
    " BVC", " EOR", "*HLT", "*SRE", "*NOP", " EOR", " LSR", "*SRE", " CLI", " EOR", "*NOP", "*SRE", "*NOP", " EOR", " LSR", "*SRE",  // 5x
    " RTS", " ADC", "*HLT", "*RRA", "*NOP", " ADC", " ROR", "*RRA", " PLA", " ADC", " ROR", " ???", " JMP", " ADC", " ROR", "*RRA",  // 6x
    " BVS", " ADC", "*HLT", "*RRA", "*NOP", " ADC", " ROR", "*RRA", " SEI", " ADC", "*NOP", "*RRA", "*NOP", " ADC", " ROR", "*RRA",  // 7x
    "*NOP", " STA", "*NOP", "*SAX", " STY", " STA", " STX", "*SAX", " DEY", "*NOP", " TXA", " ???", " STY", " STA", " STX", "*SAX",  // 8x
    " BCC", " STA", "*HLT", " ???", " STY", " STA", " STX", "*SAX", " TYA", " STA", " TXS", " ???", " ???", " STA", " ???", " ???",  // 9x
    " LDY", " LDA", " LDX", "*LAX", " LDY", " LDA", " LDX", "*LAX", " TAY", " LDA", " TAX", " ???", " LDY", " LDA", " LDX", "*LAX",  // Ax
    " BCS", " LDA", "*HLT", "*LAX", " LDY", " LDA", " LDX", "*LAX", " CLV", " LDA", " TSX", " ???", " LDY", " LDA", " LDX", "*LAX",  // Bx
    " CPY", " CMP", "*NOP", "*DCP", " CPY", " CMP", " DEC", "*DCP", " INY", " CMP", " DEX", " ???", " CPY", " CMP", " DEC", "*DCP",  // Cx
    " BNE", " CMP", "*HLT", "*DCP", "*NOP", " CMP", " DEC", "*DCP", " CLD", " CMP", "*NOP", "*DCP", "*NOP", " CMP", " DEC", "*DCP",  // Dx
    " CPX", " SBC", "*NOP", "*ISB", " CPX", " SBC", " INC", "*ISB", " INX", " SBC", " NOP", "*SBC", " CPX", " SBC", " INC", "*ISB",  // Ex
    " BEQ", " SBC", "*HLT", "*ISB", "*NOP", " SBC", " INC", "*ISB", " SED", " SBC", "*NOP", "*ISB", "*NOP", " SBC", " INC", "*ISB",  // Fx
};
// clang-format on

// Addressing-mode number (AddressingMode) of each opcode. Row: high nibble; column: low nibble.
// clang-format off
constexpr std::array<std::int32_t, kOpcodeCount> kModeNumbers = {
//  x0  x1  x2  x3  x4  x5  x6  x7  x8  x9  xA  xB  xC  xD  xE  xF
     2, 12, 14, 12,  9,  9,  9,  9,  0,  2,  1,  2,  4,  4,  4,  4,  // 0x
     6, 13, 14, 13, 10, 10, 10, 10,  0,  8,  0,  8,  7,  7,  7,  7,  // 1x
     3, 12, 14, 12,  9,  9,  9,  9,  0,  2,  1,  2,  4,  4,  4,  4,  // 2x
     6, 13, 14, 13, 10, 10, 10, 10,  0,  8,  0,  8,  7,  7,  7,  7,  // 3x
     0, 12, 14, 12,  9,  9,  9,  9,  0,  2,  1,  2,  3,  4,  4,  4,  // 4x
     6, 13, 14, 13, 10, 10, 10, 10,  0,  8,  0,  8,  7,  7,  7,  7,  // 5x
     0, 12, 14, 12,  9,  9,  9,  9,  0,  2,  1,  2,  5,  4,  4,  4,  // 6x
     6, 13, 14, 13, 10, 10, 10, 10,  0,  8,  0,  8,  7,  7,  7,  7,  // 7x
     2, 12,  2, 12,  9,  9,  9,  9,  0,  2,  0,  2,  4,  4,  4,  4,  // 8x
     6, 13, 14, 13, 10, 10, 11, 11,  0,  8,  0,  8,  7,  7,  8,  8,  // 9x
     2, 12,  2, 12,  9,  9,  9,  9,  0,  2,  0,  2,  4,  4,  4,  4,  // Ax
     6, 13, 14, 13, 10, 10, 11, 11,  0,  8,  0,  8,  7,  7,  8,  8,  // Bx
     2, 12,  2, 12,  9,  9,  9,  9,  0,  2,  0,  2,  4,  4,  4,  4,  // Cx
     6, 13, 14, 13, 10, 10, 10, 10,  0,  8,  0,  8,  7,  7,  7,  7,  // Dx
     2, 12,  2, 12,  9,  9,  9,  9,  0,  2,  0,  2,  4,  4,  4,  4,  // Ex
     6, 13, 14, 13, 10, 10, 10, 10,  0,  8,  0,  8,  7,  7,  7,  7,  // Fx
};
// clang-format on

// The formatter prints a field as four characters and picks the line format by mode number,
// so a short field or an out-of-range number would show as a broken line: refuse to build.
consteval bool fields_well_formed() {
    for (const char* field : kMnemonicFields) {
        const std::string_view text{field};
        if (text.size() != kMnemonicFieldLength || (text[0] != ' ' && text[0] != '*')) {
            return false;
        }
    }
    return true;
}

consteval bool modes_in_range() {
    for (const std::int32_t mode : kModeNumbers) {
        if (mode < 0 || static_cast<std::uint32_t>(mode) >= kAddressingModeCount) {
            return false;
        }
    }
    return true;
}

static_assert(fields_well_formed());
static_assert(modes_in_range());

}  // namespace

const char* mnemonic_field(std::uint8_t opcode) {
    return kMnemonicFields[opcode];
}

AddressingMode addressing_mode(std::uint8_t opcode) {
    return static_cast<AddressingMode>(kModeNumbers[opcode]);
}

}  // namespace cartflash
