// The drive-letter forms of --drive that every platform takes, on the OS the tests run on
// (Linux, or Windows under Wine): the plain forms name their letter, drive present or not.
#include <gtest/gtest.h>

#include <optional>

#include "platform/platform.h"

namespace cartflash {
namespace {

TEST(DriveLetter, ThePlainFormsEveryPlatformTakes) {
    struct Case {
        const char* given;
        std::optional<char> letter;
    };
    const Case cases[] = {
        {"E", 'E'},
        {"e", 'E'},
        {"E:", 'E'},
        {"e:\\", 'E'},
        {"Z:/", 'Z'},
        {"a", 'A'},
        {"", std::nullopt},
        {"EE", std::nullopt},
        {"1:", std::nullopt},
        {"@:", std::nullopt},
        {"[", std::nullopt},
        {"E:x", std::nullopt},
        {"E:\\\\", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plain_drive_letter(c.given), c.letter) << c.given;
        EXPECT_EQ(native_platform().drive_letter_of(c.given), c.letter) << c.given;
    }
}

}  // namespace
}  // namespace cartflash
