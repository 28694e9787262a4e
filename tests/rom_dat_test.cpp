// Logiqx DATs: one table of DAT texts, run against whichever XML backend this build has
// (pugixml on Linux, XmlLite in the Windows suite under Wine), so that both read every DAT
// alike; then the match of a dump against a DAT.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rom/dat.h"

namespace cartflash::rom {
namespace {

// A DAT as one line: "name|version" then per game "game: rom size crc [hashes] status".
std::string describe(const DatFile& dat) {
    // Gives both backends one text to be compared by. A rom without a CRC32 shows "-", while a
    // missing hash or status is left out: "[g.z64 1 - nodump]". An empty DAT without a header
    // comes out as "|".
    std::string text = dat.name + "|" + dat.version;
    for (const DatGame& game : dat.games) {
        text += "\n" + game.name + ":";
        for (const DatRom& rom : game.roms) {
            text += " [" + rom.name + " " + std::to_string(rom.size) + " " +
                    (rom.crc32 ? crc32_hex(*rom.crc32) : "-");
            if (rom.md5) {
                // Four digits are enough to tell which hash was read into which field, as the test
                // hashes start with 0123, aabb and ffee. Differences further along would not show
                // in this text.
                text += " md5=" + to_hex(*rom.md5).substr(0, 4);
            }
            if (rom.sha1) {
                text += " sha1=" + to_hex(*rom.sha1).substr(0, 4);
            }
            if (rom.sha256) {
                text += " sha256=" + to_hex(*rom.sha256).substr(0, 4);
            }
            if (!rom.status.empty()) {
                text += " " + rom.status;
            }
            text += "]";
        }
    }
    return text;
}

const std::string kDoctype =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
    "\"http://www.logiqx.com/Dats/datafile.dtd\">\n";

// The second half repeats the first in capitals, so the hex reader has to take both cases within
// one value.
const std::string kMd5 = "0123456789abcdef0123456789ABCDEF";
const std::string kSha1 = "aabbccddeeff00112233445566778899aabbccdd";
const std::string kSha256 = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int k = 0; k < times; ++k) {
        out += text;
    }
    return out;
}

// ASCII text as UTF-16LE; the first two bytes (a byte order mark) are kept as they are.
std::string utf16le(const std::string& text) {
    // The text must hold at least the two mark bytes, because substr(2) throws on anything
    // shorter. After them each character becomes two bytes, low byte first: "W" gives 57 00. This
    // is right for ASCII only.
    std::string out = text.substr(0, 2);
    for (const char c : text.substr(2)) {
        out += c;
        out += '\0';
    }
    return out;
}

// The texts are std::string because several are put together at run time, and the UTF-16 one has
// zero bytes inside, which would end a plain C string early.
struct DatCase {
    const char* what;
    std::string xml;
    std::string expected;  // describe() of the result, or the error's start when `malformed`
    // False by default, so the cases that should parse leave it out and only the malformed ones
    // say true.
    bool malformed = false;
};

// Not in the table, where Wine's XmlLite is not Windows': an '&' with no ';' after it, which
// pugixml refuses, as XML says, and Wine takes for text; a DAT declared ISO-8859-1, which
// pugixml reads and Wine refuses (No-Intro's DATs are UTF-8); bytes that are not UTF-8, which
// pugixml and the common check refuse, and Wine reads as U+FFFD. Nor comments with "--" in them
// or a second XML declaration, which pugixml takes.
std::vector<DatCase> dat_cases() {
    return {
        {"No-Intro's layout",
         kDoctype +
             "<datafile>\n"
             "\t<header>\n\t\t<name>Nintendo - Nintendo 64 (BigEndian)</name>\n"
             "\t\t<description>made up</description>\n\t\t<version>20261218-000000</version>\n"
             "\t</header>\n"
             "\t<game name=\"Alpha (Europe)\">\n\t\t<description>Alpha</description>\n"
             "\t\t<rom name=\"Alpha (Europe).z64\" size=\"8388608\" crc=\"1A2B3C4D\" md5=\"" +
             kMd5 + "\" sha1=\"" + kSha1 + "\" sha256=\"" + kSha256 +
             "\" status=\"verified\"/>\n\t</game>\n"
             "\t<game name=\"Beta (USA)\">\n"
             "\t\t<rom name=\"Beta (USA).z64\" size=\"4194304\" crc=\"00c0ffee\" sha1=\"" +
             kSha1 + "\"/>\n\t</game>\n</datafile>\n",
         "Nintendo - Nintendo 64 (BigEndian)|20261218-000000\n"
         "Alpha (Europe): [Alpha (Europe).z64 8388608 1a2b3c4d md5=0123 sha1=aabb sha256=ffee "
         "verified]\n"
         "Beta (USA): [Beta (USA).z64 4194304 00c0ffee sha1=aabb]"},
        {"references and UTF-8 in names",
         "<datafile><game name=\"Tom &amp; Jerry &#x2013; &lt;&#233;&gt; &quot;&apos;\">"
         "<rom name=\"\xC3\xA9t\xC3\xA9.z64\" size=\"12\" crc=\"00000001\"/></game></datafile>",
         "|\nTom & Jerry \xE2\x80\x93 <\xC3\xA9> \"': [\xC3\xA9t\xC3\xA9.z64 12 00000001]"},
        {"byte order mark, CRLF, comment, CDATA",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- made up -->\r\n"
         "<datafile>\r\n<header><name><![CDATA[A & B]]></name><version> 2 </version></header>\r\n"
         "<machine name=\"M\"><rom name=\"m.bin\" size=\"0\"/></machine>\r\n</datafile>\r\n",
         "A & B|2\nM: [m.bin 0 -]"},
        {"a nodump rom, other elements beside the roms",
         kDoctype + "<datafile><game name=\"G\" cloneof=\"H\"><description>d</description>"
                    "<release name=\"G\" region=\"EUR\"/><rom name=\"g.z64\" size=\"1\" "
                    "status=\"nodump\"/>"
                    "<rom name=\"h.z64\" size=\"2\" crc=\"ffffffff\"/></game><game "
                    "name=\"E\"/></datafile>",
         "|\nG: [g.z64 1 - nodump] [h.z64 2 ffffffff]\nE:"},
        {"an empty DAT", "<datafile/>", "|"},
        {"UTF-16 with its byte order mark",
         utf16le("\xFF\xFE<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<datafile><game name=\"W\">"
                 "<rom name=\"w.z64\" size=\"4\" crc=\"0000000a\"/></game></datafile>"),
         "|\nW: [w.z64 4 0000000a]"},

        {"empty input", "", "malformed DAT", true},
        // pugixml says where; Wine's XmlLite only that no element came.
        {"not XML", "hello", "malformed DAT", true},
        {"an end tag that doesn't match",
         "<datafile>\n<game name=\"a\">\n<rom name=\"r\" size=\"1\"/>\n</datafile>\n",
         "malformed DAT at line 4", true},
        {"unclosed at the end", "<datafile>\n<game name=\"a\">\n", "malformed DAT", true},
        {"ending right after a start tag", "<datafile><game name=\"a\">", "malformed DAT", true},
        {"ending in text", "<datafile>text", "malformed DAT", true},
        {"an unknown entity", "<datafile>\n\n<game name=\"a &nbsp; b\"/></datafile>",
         "malformed DAT at line 3", true},
        {"a bad character reference", "<datafile>\n<game name=\"&#0;\"/></datafile>",
         "malformed DAT at line 2", true},
        // XML's own rules, which the libraries don't all keep by themselves.
        {"an attribute given twice", "<datafile>\n<game name=\"a\" name=\"b\"/></datafile>",
         "malformed DAT at line 2", true},
        {"an element name starting with a digit", "<datafile>\n<1game/></datafile>",
         "malformed DAT at line 2", true},
        {"a '<' in an attribute", "<datafile>\n<game name=\"a<b\"/></datafile>",
         "malformed DAT at line 2", true},
        {"a control character by reference", "<datafile>\n<game name=\"&#1;\"/></datafile>",
         "malformed DAT at line 2", true},
        {"a lone surrogate by reference", "<datafile>\n<game name=\"&#xD800;\"/></datafile>",
         "malformed DAT at line 2", true},
        {"a control character as it is", "<datafile>\n<game name=\"\x01\"/></datafile>",
         "malformed DAT at line 2", true},
        {"two document elements", "<datafile/>\n<datafile/>", "malformed DAT at line 2", true},
        {"text after the document", "<datafile/>\nmore", "malformed DAT", true},
        {"another root", kDoctype + "<softwarelist name=\"n64\"/>",
         "malformed DAT at line 3: the document is <softwarelist>, not a Logiqx <datafile>", true},
        {"a game without a name",
         "<datafile>\n<game><rom name=\"r\" size=\"1\"/></game></datafile>",
         "malformed DAT at line 2: a game has no name", true},
        {"a rom without a size",
         "<datafile><game name=\"g\">\n\n<rom name=\"r\"/></game></datafile>",
         "malformed DAT at line 3: rom \"r\" has no size", true},
        {"a rom without a name", "<datafile><game name=\"g\">\n<rom size=\"1\"/></game></datafile>",
         "malformed DAT at line 2: a rom has no name", true},
        {"a size that is not a number",
         "<datafile><game name=\"g\"><rom name=\"r\" size=\"12k\"/></game></datafile>",
         "malformed DAT at line 1: rom size \"12k\" is not a number of bytes", true},
        {"a negative size",
         "<datafile><game name=\"g\"><rom name=\"r\" size=\"-1\"/></game></datafile>",
         "malformed DAT at line 1: rom size \"-1\" is not a number of bytes", true},
        // What the DAT says is quoted short and on one line, whatever its references make.
        {"a size with a newline in it",
         "<datafile><game name=\"g\"><rom name=\"r\" size=\"1&#10;2\"/></game></datafile>",
         "malformed DAT at line 1: rom size \"1 2\" is not a number of bytes", true},
        {"a long name without a size",
         "<datafile><game name=\"g\"><rom name=\"" + std::string(100, 'n') +
             "\"/></game></datafile>",
         "malformed DAT at line 1: rom \"" + std::string(40, 'n') + "...\" has no size", true},
        {"a CRC that is not hex",
         "<datafile><game name=\"g\"><rom name=\"r\" size=\"1\" "
         "crc=\"12G45678\"/></game></datafile>",
         "malformed DAT at line 1: rom crc \"12G45678\" is not 8 hex digits", true},
        {"a short SHA-1",
         "<datafile><game name=\"g\"><rom name=\"r\" size=\"1\" sha1=\"abcd\"/></game></datafile>",
         "malformed DAT at line 1: rom sha1 \"abcd\" is not 40 hex digits", true},
        {"nested without end", repeated("<a>", 200), "malformed DAT", true},
    };
}

TEST(Dat, EveryBackendReadsTheSameTable) {
    for (const DatCase& c : dat_cases()) {
        SCOPED_TRACE(c.what);
        // A parser that failed without setting the error would leave "untouched" here, and the
        // comparison with the expected start would then fail and show it.
        std::string error = "untouched";
        const std::optional<DatFile> dat = parse_dat(c.xml, error);
        if (c.malformed) {
            EXPECT_FALSE(dat.has_value());
            // Only as much of the error as the case spells out is compared, so the rest may depend
            // on the backend. An error shorter than expected is no problem for substr, which
            // simply returns what there is.
            EXPECT_EQ(error.substr(0, c.expected.size()), c.expected) << error;
            // Holds for every malformed case, including the rom size that has a newline put in by
            // a character reference.
            EXPECT_EQ(error.find('\n'), std::string::npos) << "one line: " << error;
        } else {
            // An empty optional must not be dereferenced on the next line, so this is an ASSERT.
            // It ends the whole test, and the cases after it are not run.
            ASSERT_TRUE(dat.has_value()) << error;
            EXPECT_EQ(describe(*dat), c.expected);
        }
    }
}

TEST(Dat, DeepNestingIsRefusedNotFollowed) {
    // Every tag is closed again, so the text is well formed and depth is the only reason to refuse
    // it. The 200 levels in the table above are left open and are malformed anyway. A reader that
    // recursed once per level could run out of stack at 100000.
    const std::string deep =
        "<datafile>" + repeated("<a>", 100000) + repeated("</a>", 100000) + "</datafile>";
    std::string error;
    EXPECT_FALSE(parse_dat(deep, error).has_value());
    // Checks the reason as well as the refusal; a failure from something else, such as another
    // root element, would not count.
    EXPECT_NE(error.find("nested too deep"), std::string::npos) << error;
}

// ---- Matching ----------------------------------------------------------------------------

constexpr std::uint64_t kSize = 8u << 20;
constexpr std::uint32_t kCrc = 0x1A2B3C4D;

// The dump that the matching tests look up. Each hash is filled with a byte of its own, which
// makes it easy to change a single byte in a listed rom and have just that hash disagree.
Digests dump_digests() {
    Digests digests;
    digests.crc32 = kCrc;
    digests.md5.fill(0x11);
    digests.sha1.fill(0x22);
    digests.sha256.fill(0x33);
    return digests;
}

// Builds a rom that agrees with dump_digests() in size, CRC32 and each hash asked for. The flags
// choose which hashes the DAT lists at all; the tests then spoil single fields to get their
// mismatches.
DatRom listed(const std::string& name, bool md5, bool sha1, bool sha256) {
    const Digests digests = dump_digests();
    DatRom rom;
    rom.name = name;
    rom.size = kSize;
    rom.crc32 = kCrc;
    if (md5) {
        rom.md5 = digests.md5;
    }
    if (sha1) {
        rom.sha1 = digests.sha1;
    }
    if (sha256) {
        rom.sha256 = digests.sha256;
    }
    return rom;
}

TEST(DatMatch, SizeAndCrcConfirmedByTheStrongestListedHash) {
    struct Case {
        const char* what;
        DatRom rom;
        DatVerdict verdict;
        // Null both when there is no match and when a match rests on the CRC32 alone, so it has to
        // be read together with the verdict.
        const char* confirmed_by;
    };
    DatRom sha1_differs = listed("r", true, true, true);
    // The first byte goes from 0x22 to 0x23. SHA-256 and MD5 still agree, yet the expected verdict
    // is a mismatch: agreement in the other hashes does not make up for it.
    sha1_differs.sha1->at(0) ^= 1;
    DatRom md5_differs = listed("r", true, true, false);
    // Changes the last of the 16 bytes, 0x11 to 0x10, so the comparison has to reach the end. The
    // stronger SHA-1 agrees here, which shows that every listed hash must agree, not just the one
    // that would be named as confirming.
    md5_differs.md5->at(15) ^= 1;
    DatRom other_size = listed("r", true, true, true);
    // Half the size, 4194304 bytes, with the CRC32 and all hashes still agreeing. Size alone is
    // enough to rule a rom out.
    other_size.size = kSize / 2;
    DatRom other_crc = listed("r", true, true, true);
    other_crc.crc32 = kCrc ^ 1;
    DatRom no_crc = listed("r", true, true, true);
    // All three hashes agree, but without a CRC32 the rom is not a candidate, and the result is
    // not_in_dat and not a match by hash.
    no_crc.crc32.reset();
    // The first three rows fix which hash is named when several agree: SHA-1 before SHA-256, and
    // SHA-256 before MD5.
    const Case cases[] = {
        {"every hash", listed("r", true, true, true), DatVerdict::match, "SHA-1"},
        {"SHA-256 and MD5", listed("r", true, false, true), DatVerdict::match, "SHA-256"},
        {"MD5 only", listed("r", true, false, false), DatVerdict::match, "MD5"},
        {"CRC32 only", listed("r", false, false, false), DatVerdict::match, nullptr},
        {"SHA-1 differs", sha1_differs, DatVerdict::hash_mismatch, nullptr},
        {"a weaker hash differs", md5_differs, DatVerdict::hash_mismatch, nullptr},
        {"another size", other_size, DatVerdict::not_in_dat, nullptr},
        {"another CRC32", other_crc, DatVerdict::not_in_dat, nullptr},
        {"no CRC32 listed", no_crc, DatVerdict::not_in_dat, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DatFile dat;
        dat.games.push_back({"Other", {listed("o", true, true, true)}});
        // The first game agrees in CRC32 and every hash but is 1 byte long. The search has to
        // reject it on size and go on to the second game.
        dat.games.back().roms.back().size = 1;
        dat.games.push_back({"Game", {c.rom}});
        // The result points into dat, so it can be used only while dat exists and its lists are
        // left unchanged.
        const DatMatch match = match_dat(dat, kSize, dump_digests());
        EXPECT_EQ(match.verdict, c.verdict);
        if (c.verdict == DatVerdict::not_in_dat) {
            EXPECT_EQ(match.game, nullptr);
            EXPECT_EQ(match.rom, nullptr);
        } else {
            ASSERT_NE(match.game, nullptr);
            EXPECT_EQ(match.game->name, "Game");
            // Compares addresses, not contents: the match must be the entry in this DAT itself,
            // the first rom of the second game, and not an equal copy.
            EXPECT_EQ(match.rom, &dat.games[1].roms[0]);
        }
        // EXPECT_STREQ takes two null pointers as equal and a null as different from any text, so
        // the rows with nullptr need no branch of their own.
        EXPECT_STREQ(match.confirmed_by, c.confirmed_by);
    }
}

// Two roms share a size and CRC32 (a collision, or a bad dump listed beside the good one):
// the one whose hashes agree is the match, wherever it stands; a confirmed match wins over a
// CRC32-only one.
TEST(DatMatch, TheRomWhoseHashesAgreeWinsAmongEqualCrcs) {
    DatRom bad = listed("bad.z64", false, true, false);
    // Size and CRC32 stay those of the dump and only the SHA-1 differs. On its own this entry
    // would give hash_mismatch.
    bad.sha1->fill(0x99);
    bad.status = "baddump";
    DatFile dat;
    // The order matters: the mismatch comes first, then the match by CRC32 alone, then the
    // confirmed one. Stopping at the first candidate, or at the first acceptable one, would give
    // the wrong rom.
    dat.games.push_back({"Bad", {bad}});
    dat.games.push_back({"Crc only", {listed("crc.z64", false, false, false)}});
    dat.games.push_back({"Good", {listed("good.z64", false, true, false)}});
    const DatMatch match = match_dat(dat, kSize, dump_digests());
    EXPECT_EQ(match.verdict, DatVerdict::match);
    ASSERT_NE(match.rom, nullptr);
    EXPECT_EQ(match.rom->name, "good.z64");
    EXPECT_STREQ(match.confirmed_by, "SHA-1");

    // Removes the game that match.rom points into, so match must not be used from here on; a new
    // search gives crc_only.
    dat.games.pop_back();
    const DatMatch crc_only = match_dat(dat, kSize, dump_digests());
    // With the confirmed rom gone, the one without hashes still wins over the mismatch listed
    // before it, so the verdict is a match and not hash_mismatch.
    EXPECT_EQ(crc_only.verdict, DatVerdict::match);
    EXPECT_EQ(crc_only.rom->name, "crc.z64");
    EXPECT_EQ(crc_only.confirmed_by, nullptr);
}

}  // namespace
}  // namespace cartflash::rom
