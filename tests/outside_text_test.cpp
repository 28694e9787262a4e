// The escapes of outside text (a reader's identity, header titles, DAT names) on the terminal
// and in JSON, and the UTF-8 reading both rest on.
#include <gtest/gtest.h>

#include <string>

#include "common/outside_text.h"

namespace cartflash {
namespace {

struct EscapeCase {
    const char* what;
    // A std::string keeps its length, so a row can hold a NUL byte that a plain C string would end
    // at.
    std::string text;
    std::string shown;  // on the terminal and in the report
    std::string json;   // the JSON string, quotes included
};

class OutsideTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(OutsideTextTest, IsShownEscaped) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(shown_text(c.text), c.shown) << c.what;
    EXPECT_EQ(json_string(c.text), c.json) << c.what;
}

// Some literals are split because a \x escape takes in every hex digit after it: "\x9B2J" would
// read the 2 as part of the escape. Malformed input is escaped byte by byte, so 83 7D 83 8A keeps
// 7D as the } it is in ASCII. In JSON the backslash of such a byte escape is itself doubled.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideTextTest,
    ::testing::Values(
        EscapeCase{"plain ASCII", "SUPER MARIO 64", "SUPER MARIO 64", "\"SUPER MARIO 64\""},
        EscapeCase{"an ANSI colour sequence", "GBX\x1B[31mRED", "GBX\\x1B[31mRED",
                   "\"GBX\\u001b[31mRED\""},
        EscapeCase{"a carriage return and a bell", "A\rB\a", "A\\x0DB\\x07",
                   "\"A\\u000dB\\u0007\""},
        EscapeCase{"DEL", "A\x7F", "A\\x7F", "\"A\\u007f\""},
        EscapeCase{"a C1 control (CSI) as UTF-8",
                   "A\xC2\x9B"
                   "2J",
                   "A\\u009B2J", "\"A\\u009b2J\""},
        EscapeCase{"the right-to-left override", "gpj\xE2\x80\xAE.exe", "gpj\\u202E.exe",
                   "\"gpj\\u202e.exe\""},
        EscapeCase{"a zero-width space and an isolate",
                   "A\xE2\x80\x8B"
                   "B\xE2\x81\xA6",
                   "A\\u200BB\\u2066", "\"A\\u200bB\\u2066\""},
        EscapeCase{"the byte-order mark", "\xEF\xBB\xBFX", "\\uFEFFX", "\"\\ufeffX\""},
        EscapeCase{"Japanese text stays", "\xE3\x83\x9E\xE3\x83\xAA\xE3\x82\xAA",
                   "\xE3\x83\x9E\xE3\x83\xAA\xE3\x82\xAA",
                   "\"\xE3\x83\x9E\xE3\x83\xAA\xE3\x82\xAA\""},
        EscapeCase{"bytes that are no UTF-8 (Shift JIS)", "\x83\x7D\x83\x8A", "\\x83}\\x83\\x8A",
                   "\"\\\\x83}\\\\x83\\\\x8A\""},
        EscapeCase{"an overlong slash", "\xC0\xAF", "\\xC0\\xAF", "\"\\\\xC0\\\\xAF\""},
        EscapeCase{"a sequence cut short", "A\xE2\x80", "A\\xE2\\x80", "\"A\\\\xE2\\\\x80\""},
        EscapeCase{"a backslash and a quote", "a\\x1B\"", "a\\\\x1B\"", "\"a\\\\x1B\\\"\""},
        EscapeCase{"a NUL byte", std::string("A\0B", 3), "A\\x00B", "\"A\\u0000B\""}));

TEST(OutsideTextTest, APathKeepsItsBackslashesAndHasItsOtherCharactersEscaped) {
    EXPECT_EQ(shown_path("C:\\roms\\Game.z64"), "C:\\roms\\Game.z64") << "Windows' separator";
    EXPECT_EQ(shown_path("roms/\x1B[2J\u202Egame.z64"), "roms/\\x1B[2J\\u202Egame.z64");
    // Doubling keeps a typed \x1B, four plain characters, apart from the escape shown for a real
    // ESC byte.
    EXPECT_EQ(shown_text("C:\\roms"), "C:\\\\roms") << "in other text, no escape can be faked";
}

TEST(Utf8Test, CharactersAreReadWholeAndMalformedOnesRefused) {
    // The payload bits 000, 011111, 011000 and 000000 join to 0x1F600.
    EXPECT_EQ(utf8_character_at("\xF0\x9F\x98\x80", 0)->code_point, 0x1F600U);
    EXPECT_EQ(utf8_character_at("\xF0\x9F\x98\x80", 0)->length, 4U);
    // These bytes would decode to 0xD800, the first surrogate.
    EXPECT_FALSE(utf8_character_at("\xED\xA0\x80", 0)) << "a surrogate";
    // This would decode to 0x110000, one past the last code point.
    EXPECT_FALSE(utf8_character_at("\xF4\x90\x80\x80", 0)) << "past U+10FFFF";
    EXPECT_FALSE(utf8_character_at("\x80", 0)) << "a stray continuation byte";
    EXPECT_FALSE(utf8_character_at("A", 1)) << "past the end";
}

}  // namespace
}  // namespace cartflash
