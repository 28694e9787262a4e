// The names cartdump makes: from a header title or a DAT's game name, the temporary name of a
// dump under way, the numbered name a finished dump is kept under when its own is taken, and a
// name put in a folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cartdump/commands.h"
#include "cartdump/file_names.h"

namespace cartflash::cartdump {
namespace {

struct NameCase {
    const char* what;
    std::string text;
    std::string name;  // with the extension "z64"
};

class FileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNameTest, IsSafeOnEveryOs) {
    EXPECT_EQ(file_name_from(GetParam().text, "z64"), GetParam().name) << GetParam().what;
}

const std::string kLongTitle(300, 'A');
// 300 bytes of a three-byte character: a cut at 251 bytes would split the 84th.
const std::string kLongJapanese = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += "\xE3\x83\x9E";
    }
    return text;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, FileNameTest,
    ::testing::Values(
        NameCase{"a title", "SUPER MARIO 64", "SUPER MARIO 64.z64"},
        NameCase{"characters Windows refuses", "A<B>C:D\"E/F\\G|H?I*J", "A_B_C_D_E_F_G_H_I_J.z64"},
        NameCase{"control characters", "A\x1B[31mB\tC", "A_[31mB_C.z64"},
        NameCase{"the right-to-left override goes",
                 "Game\xE2\x80\xAE"
                 "46z.exe",
                 "Game46z.exe.z64"},
        NameCase{"every bidirectional and zero-width control goes",
                 "A\xE2\x80\x8B\xE2\x80\x8F\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9Z", "AZ.z64"},
        NameCase{"bytes that are no UTF-8", "\x83\x7D", "_}.z64"},
        NameCase{"trailing dots and spaces", "Game. . ", "Game.z64"},
        NameCase{"nothing left", " ...", "cartridge.z64"}, NameCase{"empty", "", "cartridge.z64"},
        NameCase{"CON", "CON", "CON_.z64"}, NameCase{"nul in lower case", "nul", "nul_.z64"},
        NameCase{"AUX with an extension of its own", "AUX.v1", "AUX_.v1.z64"},
        NameCase{"COM1", "COM1", "COM1_.z64"},
        NameCase{"LPT9 with a trailing space before the dot", "LPT9 .x", "LPT9 _.x.z64"},
        NameCase{"COM0 is no device", "COM0", "COM0.z64"},
        NameCase{"CONSOLE is no device", "CONSOLE", "CONSOLE.z64"},
        NameCase{"a long title is cut to fit", kLongTitle, std::string(251, 'A') + ".z64"},
        NameCase{"a long title is cut between characters", kLongJapanese,
                 kLongJapanese.substr(0, 249) + ".z64"}));

TEST(FileNameTest, EveryMadeNameFitsAFolderEntry) {
    for (const std::string& text : {kLongTitle, kLongJapanese, "CON." + kLongTitle}) {
        EXPECT_LE(file_name_from(text, "z64").size(), kLongestFileName);
    }
}

TEST(FileNameTest, ABaseNameFollowsTheSameRulesAndLeavesRoomForWhatComesAfterIt) {
    EXPECT_EQ(file_base_from("ZELDA\u202E"), "ZELDA");
    EXPECT_EQ(file_base_from("NUL"), "NUL_");
    EXPECT_EQ(file_base_from(""), "cartridge");
    for (const std::string& text : {kLongTitle, kLongJapanese}) {
        EXPECT_LE(file_base_from(text).size() + kLongestSuffix, kLongestFileName) << text;
    }
}

TEST(TemporaryNameTest, SitsBesideTheTargetUnderANameOfItsOwn) {
    EXPECT_EQ(temporary_path("roms/Game.z64", "abc123"), "roms/.Game.z64.abc123.part");
    EXPECT_EQ(temporary_path("Game.z64", "abc123"), ".Game.z64.abc123.part");
    EXPECT_EQ(temporary_path("C:\\roms\\Game.z64", "abc123"), "C:\\roms\\.Game.z64.abc123.part");
    EXPECT_EQ(temporary_path("C:Game.z64", "abc123"), "C:.Game.z64.abc123.part");
    // On Linux a backslash or a colon is part of a name: the temporary is still in its folder.
    EXPECT_EQ(temporary_path("roms/a\\b:c.z64", "abc123"), "roms/a\\b:.c.z64.abc123.part");
}

TEST(TemporaryNameTest, OfTheLongestNameIsShortenedToFit) {
    const std::string longest = "roms/" + std::string(kLongestFileName - 4, 'x') + ".z64";
    const std::string temporary = temporary_path(longest, temporary_tag(7));
    EXPECT_EQ(temporary.size() - 5, kLongestFileName);
    EXPECT_TRUE(temporary.starts_with("roms/.xxx"));
    EXPECT_TRUE(temporary.ends_with(".7" + std::string(5, '0') + ".part"));
}

TEST(TemporaryNameTest, TagsDifferForDifferentSeeds) {
    EXPECT_EQ(temporary_tag(0), "000000");
    EXPECT_NE(temporary_tag(1), temporary_tag(2));
    EXPECT_EQ(temporary_tag(1).size(), kTemporaryTagLength);
}

struct NumberedCase {
    const char* what;
    std::string path;
    unsigned number;
    std::string numbered;
};

class NumberedNameTest : public ::testing::TestWithParam<NumberedCase> {};

TEST_P(NumberedNameTest, KeepsTheExtension) {
    EXPECT_EQ(numbered_path(GetParam().path, GetParam().number), GetParam().numbered)
        << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NumberedNameTest,
    ::testing::Values(NumberedCase{"a name", "Game.z64", 2, "Game (2).z64"},
                      NumberedCase{"in a folder", "roms/Game.z64", 3, "roms/Game (3).z64"},
                      NumberedCase{"the last dot starts the extension", "roms/a.b/Game.v1.z64", 12,
                                   "roms/a.b/Game.v1 (12).z64"},
                      NumberedCase{"no extension", "roms/Game", 2, "roms/Game (2)"},
                      NumberedCase{"a leading dot starts none", ".hidden", 2, ".hidden (2)"},
                      NumberedCase{"the longest name is shortened", std::string(251, 'x') + ".z64",
                                   2, std::string(247, 'x') + " (2).z64"}));

// A name in a folder keeps every byte of both: on Windows a join through std::filesystem read
// the UTF-8 in the ANSI code page and wrote each character back as two.
TEST(InFolder, KeepsTheUtf8OfFolderAndName) {
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
    const std::string folder =
        "B\xC3\xA4"
        "ckup \xE6\x97\xA5\xE6\x9C\xAC";  // an a-umlaut, two kanji
    const std::string name = "Pok\xC3\xA9mon (Japan).sfc";
    const struct {
        std::string folder;
        std::string joined;
    } cases[] = {
        {"", name},
        {folder, folder + separator + name},
        {folder + "/", folder + "/" + name},
        {folder + separator, folder + separator + name},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_folder(c.folder, name), c.joined) << c.folder;
    }
}

TEST(InFolder, TheFolderOfAPathIsItsTextBeforeTheLastName) {
    const std::string folder =
        "B\xC3\xA4"
        "ckup";
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
    const struct {
        std::string path;
        std::string folder;
    } cases[] = {
        {"game.srm", ""},
        {folder + "/game.srm", folder},
        {folder + separator + "game.srm", folder},
        {"/game.srm", "/"},
        {"C:" + separator + "game.srm", "C:" + separator},
        {"saves/" + folder + "/game.srm", "saves/" + folder},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folder_of(c.path), c.folder) << c.path;
    }
}

}  // namespace
}  // namespace cartflash::cartdump
