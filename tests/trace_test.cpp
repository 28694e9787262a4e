// The 6502 trace disassembler: one trace line per addressing mode and the special opcodes,
// and the page dump as it prints to the console.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/null_platform.h"
#include "trace/trace_line.h"

namespace cartflash {
namespace {

// Stands in for the host: keeps what is written to the console, and whether any of it was
// coloured, and offers nothing else.
class ConsoleRecorder final : public testing::NullPlatform {
public:
    bool all_plain = true;

    void write_console(std::string_view written, TextColour colour) override {
        NullPlatform::write_console(written, colour);
        all_plain = all_plain && colour == TextColour::plain;
    }
};

// Every test starts and ends with a zeroed memory image, as the program does, and with the
// console recorded.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override { reset_trace_records(); }
    void TearDown() override { reset_trace_records(); }

    ConsoleRecorder console_;
    const ScopedPlatform chosen_{console_};
};

// A line as the console shows it: its text and the trailing spaces up to its mode's width.
std::string padded(const std::string& shown, std::size_t width) {
    return shown + std::string(width - shown.size(), ' ');
}

void load(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t byte : bytes) {
        TraceMemory[address++ & 0xFFFF] = byte;
    }
}

// ---- One trace line ------------------------------------------------------------------------

constexpr std::uint8_t kAtFFFF = 0xA5;  // the byte the placeholder address shows

struct LineCase {
    const char* name;
    std::uint32_t pc;
    std::vector<std::uint8_t> code;                              // loaded at pc
    std::vector<std::pair<std::uint32_t, std::uint8_t>> memory;  // other bytes of the image
    std::string shown;                                           // line without its padding
    std::size_t width;
    std::uint32_t length;
};

// Columns: name, pc, code, other memory, line text, line width, instruction length.
const LineCase kLineCases[] = {
    {"Implied", 0xC000, {0xEA}, {}, "C000  EA        NOP", 46, 1},
    {"Accumulator", 0xC000, {0x0A}, {}, "C000  0A        ASL A", 46, 1},
    {"Immediate", 0xC000, {0xA9, 0x10}, {}, "C000  A9 10     LDA #$10", 42, 2},
    {"BrkIsImmediate", 0xC000, {0x00, 0x12}, {}, "C000  00 12     BRK #$12", 42, 2},
    {"UndocumentedNop80", 0xC000, {0x80, 0x34}, {}, "C000  80 34    *NOP #$34", 42, 2},
    {"UndocumentedNop82", 0xC000, {0x82, 0x34}, {}, "C000  82 34    *NOP #$34", 42, 2},
    {"UndocumentedNop89", 0xC000, {0x89, 0x34}, {}, "C000  89 34    *NOP #$34", 42, 2},
    {"UndocumentedNopC2", 0xC000, {0xC2, 0x34}, {}, "C000  C2 34    *NOP #$34", 42, 2},
    {"UndocumentedNopE2", 0xC000, {0xE2, 0x34}, {}, "C000  E2 34    *NOP #$34", 42, 2},
    {"UnnamedOpcode", 0xC000, {0x0B, 0x12}, {}, "C000  0B 12     ??? #$12", 42, 2},
    {"AbsoluteJump",
     0xC000,
     {0x20, 0x34, 0x12},
     {{0x1234, 0x5A}},
     "C000  20 34 12  JSR $1234",
     46,
     3},
    {"Absolute",
     0xC000,
     {0xAD, 0x34, 0x12},
     {{0x1234, 0x5A}},
     "C000  AD 34 12  LDA $1234 = 5A",
     44,
     3},
    {"IndirectShowsOnlyThePlaceholder",
     0xC000,
     {0x6C, 0xFC, 0xFF},
     {{0xFFFC, 0x11}, {0xFFFD, 0x22}, {0xFFFF, kAtFFFF}},
     "C000  6C FC FF  JMP ($FFFC) = FFFF",
     46,
     3},
    {"BranchToItself", 0xC000, {0xD0, 0xFE}, {}, "C000  D0 FE     BNE $C000", 44, 2},
    {"BranchForward", 0xC000, {0x10, 0x05}, {}, "C000  10 05     BPL $C007", 44, 2},
    {"BranchWrapsPastFFFF", 0xFFF0, {0xF0, 0x7F}, {}, "FFF0  F0 7F     BEQ $0071", 44, 2},
    {"BranchWrapsBelowZero", 0x0000, {0x30, 0x80}, {}, "0000  30 80     BMI $FF82", 44, 2},
    {"AbsoluteX",
     0xC000,
     {0xBD, 0x00, 0x80},
     {{0x8000, 0x11}, {0xFFFF, kAtFFFF}},
     "C000  BD 00 80  LDA $8000,X @ FFFF = A5",
     44,
     3},
    {"AbsoluteY",
     0xC000,
     {0xB9, 0x00, 0x80},
     {{0x8000, 0x11}, {0xFFFF, kAtFFFF}},
     "C000  B9 00 80  LDA $8000,Y @ FFFF = A5",
     44,
     3},
    {"ZeroPage", 0xC000, {0xA5, 0x44}, {{0x0044, 0x77}}, "C000  A5 44     LDA $44 = 77", 40, 2},
    {"ZeroPageX",
     0xC000,
     {0xB5, 0x44},
     {{0x0044, 0x77}, {0xFFFF, kAtFFFF}},
     "C000  B5 44     LDA $44,X @ FFFF = A5",
     40,
     2},
    {"ZeroPageY",
     0xC000,
     {0xB6, 0x44},
     {{0x0044, 0x77}, {0xFFFF, kAtFFFF}},
     "C000  B6 44     LDX $44,Y @ FFFF = A5",
     40,
     2},
    {"IndexedIndirect",
     0xC000,
     {0xA1, 0x44},
     {{0x0044, 0x77}, {0xFFFF, kAtFFFF}},
     "C000  A1 44     LDA ($44,X) @ 00 = FFFF = A5",
     44,
     2},
    {"IndirectIndexed",
     0xC000,
     {0xB1, 0x44},
     {{0x0044, 0x77}, {0xFFFF, kAtFFFF}},
     "C000  B1 44     LDA ($44),Y = 0000 @ FFFF = A5",
     46,
     2},
    {"HaltIsOneBytePrintedAsImplied", 0xC000, {0x02, 0xEA}, {}, "C000  02       *HLT", 46, 1},
    {"OperandBytesWrapToZero",
     0xFFFF,
     {0xAD, 0x34, 0x12},
     {{0x1234, 0x5A}},
     "FFFF  AD 34 12  LDA $1234 = 5A",
     44,
     3},
    {"OnlyTheLow16BitsOfThePcCount",
     0x0001C000,
     {0xA9, 0x10},
     {},
     "C000  A9 10     LDA #$10",
     42,
     2},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.name;
}

class TraceLineTest : public TraceTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(TraceLineTest, FormatsTheInstructionPaddedToItsModeWidth) {
    const LineCase& c = GetParam();
    load(c.pc, c.code);
    for (const auto& [address, value] : c.memory) {
        TraceMemory[address] = value;
    }
    // A buffer of exactly the documented size, filled so that a missing terminator shows.
    std::array<char, kTraceLineCapacity> line;
    line.fill('#');

    EXPECT_EQ(format_trace_line(c.pc, line.data()), c.length);
    const std::size_t size = strnlen(line.data(), line.size());
    ASSERT_LT(size, line.size()) << "line not terminated";
    EXPECT_EQ(std::string(line.data(), size), padded(c.shown, c.width));
}

TEST_P(TraceLineTest, WithoutALineBufferReturnsTheLengthOnly) {
    const LineCase& c = GetParam();
    load(c.pc, c.code);
    EXPECT_EQ(format_trace_line(c.pc, nullptr), c.length);
}

INSTANTIATE_TEST_SUITE_P(Modes, TraceLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// ---- The page dump -------------------------------------------------------------------------

using Page = std::array<std::uint8_t, kTracePageSize>;

Page page_of(const std::vector<std::uint8_t>& code) {
    Page page{};
    std::copy(code.begin(), code.end(), page.begin());
    return page;
}

// Ten instructions of every length, then one more that must not be printed.
const Page kCodePage = page_of({
    0xA9, 0x10,        // LDA #$10
    0xA5, 0x44,        // LDA $44
    0xAD, 0x44, 0x00,  // LDA $0044
    0xBD, 0x00, 0x80,  // LDA $8000,X
    0xEA,              // NOP
    0x0A,              // ASL A
    0xD0, 0xFE,        // BNE to itself
    0x20, 0x00, 0xC0,  // JSR $C000
    0x6C, 0xFC, 0xFF,  // JMP ($FFFC)
    0x02,              // *HLT
    0xEA,              // NOP, the eleventh
});

// What kCodePage prints at 0xC000, given the bytes at 0x0044 and 0xFFFF.
std::string code_page_lines(const std::string& at0044, const std::string& atFFFF) {
    const std::vector<std::pair<std::string, std::size_t>> lines = {
        {"C000  A9 10     LDA #$10", 42},
        {"C002  A5 44     LDA $44 = " + at0044, 40},
        {"C004  AD 44 00  LDA $0044 = " + at0044, 44},
        {"C007  BD 00 80  LDA $8000,X @ FFFF = " + atFFFF, 44},
        {"C00A  EA        NOP", 46},
        {"C00B  0A        ASL A", 46},
        {"C00C  D0 FE     BNE $C00C", 44},
        {"C00E  20 00 C0  JSR $C000", 46},
        {"C011  6C FC FF  JMP ($FFFC) = FFFF", 46},
        {"C014  02       *HLT", 46},
    };
    std::string text;
    for (const auto& [shown, width] : lines) {
        text += padded(shown, width) + "\n";
    }
    return text;
}

class TraceDumpTest : public TraceTest {
protected:
    // Dumps `page` at `position` and returns what that dump alone printed.
    std::string dump(const Page& page, std::uint32_t position, std::uint32_t* result = nullptr) {
        const std::size_t before = console_.console().size();
        const std::uint32_t count = dump_page(page.data(), position);
        if (result != nullptr) {
            *result = count;
        }
        return console_.console().substr(before);
    }
};

TEST_F(TraceDumpTest, PrintsTenPlainLinesAndReturnsTheLineCount) {
    TraceLineCount = 3;  // whatever an earlier caller left, a dump starts again at ten
    std::uint32_t result = 0;

    EXPECT_EQ(dump(kCodePage, 0xC000, &result), code_page_lines("00", "00"));
    EXPECT_EQ(result, 10u);
    EXPECT_EQ(TraceLineCount, 10u);
    EXPECT_TRUE(std::equal(kCodePage.begin(), kCodePage.end(), TraceMemory.begin() + 0xC000));
    EXPECT_TRUE(console_.all_plain);
}

TEST_F(TraceDumpTest, ValuesComeFromWhatEarlierDumpsLeftInMemory) {
    Page zero_page{};
    zero_page[0x44] = 0x77;
    Page top_page{};
    top_page[0xFF] = 0xA5;
    dump(zero_page, 0x0000);
    dump(top_page, 0xFF00);

    EXPECT_EQ(dump(kCodePage, 0xC000), code_page_lines("77", "A5"));
}

TEST_F(TraceDumpTest, APageRunningPastFFFFContinuesAtZero) {
    Page page;
    for (std::uint32_t i = 0; i < page.size(); ++i) {
        page[i] = static_cast<std::uint8_t>(0xEA ^ i);
    }
    TraceMemory[0xFF7F] = 0x99;
    TraceMemory[0x0080] = 0x99;

    const std::string text = dump(page, 0xFF80);

    EXPECT_EQ(text.substr(0, 4), "FF80");
    EXPECT_TRUE(std::equal(page.begin(), page.begin() + 0x80, TraceMemory.begin() + 0xFF80));
    EXPECT_TRUE(std::equal(page.begin() + 0x80, page.end(), TraceMemory.begin()));
    EXPECT_EQ(TraceMemory[0xFF7F], 0x99);  // the bytes either side are left alone
    EXPECT_EQ(TraceMemory[0x0080], 0x99);
}

TEST_F(TraceDumpTest, InstructionsRunAcrossFFFFIntoZero) {
    const Page page =
        page_of({0xEA, 0xEA, 0xEA, 0xEA, 0xAD, 0x34, 0x12, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA});
    std::string expected;
    for (const char* address : {"FFFA", "FFFB", "FFFC", "FFFD"}) {
        expected += padded(std::string(address) + "  EA        NOP", 46) + "\n";
    }
    expected += padded("FFFE  AD 34 12  LDA $1234 = 00", 44) + "\n";
    for (const char* address : {"0001", "0002", "0003", "0004", "0005"}) {
        expected += padded(std::string(address) + "  EA        NOP", 46) + "\n";
    }

    EXPECT_EQ(dump(page, 0xFFFA), expected);
}

TEST_F(TraceDumpTest, APositionAbove65535CountsByItsLow16Bits) {
    std::uint32_t result = 0;

    EXPECT_EQ(dump(kCodePage, 0x7654C000, &result), code_page_lines("00", "00"));
    EXPECT_EQ(result, 10u);
    // The page landed at 0xC000 and nowhere else.
    EXPECT_TRUE(std::equal(kCodePage.begin(), kCodePage.end(), TraceMemory.begin() + 0xC000));
    const auto loaded = std::count_if(kCodePage.begin(), kCodePage.end(),
                                      [](std::uint8_t byte) { return byte != 0; });
    const auto in_memory = std::count_if(TraceMemory.begin(), TraceMemory.end(),
                                         [](std::uint8_t byte) { return byte != 0; });
    EXPECT_EQ(in_memory, loaded);
}

}  // namespace
}  // namespace cartflash
