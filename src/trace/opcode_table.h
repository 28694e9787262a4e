// The 6502 opcode table of the trace disassembler: every opcode's mnemonic field and
// addressing mode.
#pragma once

#include <cstdint>

namespace cartflash {

inline constexpr std::uint32_t kOpcodeCount = 256;
inline constexpr std::uint32_t kMnemonicFieldLength = 4;

// The addressing modes; the numbers are the ones the opcode table stores.
enum class AddressingMode : std::int32_t {
    implied = 0,
    accumulator = 1,
    immediate = 2,
    absolute_jump = 3,  // JSR and JMP: the operand is a target, so no memory value is shown
    absolute = 4,
    indirect = 5,  // JMP ($nnnn)
    relative = 6,  // the branches
    absolute_x = 7,
    absolute_y = 8,
    zero_page = 9,
    zero_page_x = 10,
    zero_page_y = 11,
    indexed_indirect = 12,  // ($nn,X)
    indirect_indexed = 13,  // ($nn),Y
    halt = 14,              // the undocumented opcodes that stop the processor
};
inline constexpr std::uint32_t kAddressingModeCount = 15;

// The opcode's mnemonic field: four characters and a terminating zero. A space and three
// letters for a documented instruction (" LDA"), "*" and three letters for an undocumented
// one ("*NOP"), a space and "???" for an opcode without a name.
const char* mnemonic_field(std::uint8_t opcode);

AddressingMode addressing_mode(std::uint8_t opcode);

}  // namespace cartflash
