// A DAT's meaning, read from the backends' element tree, and the match of a dump against it.
#include "rom/dat.h"

#include <algorithm>
#include <charconv>

#include "common/byte_order.h"
#include "rom/xml_tree.h"

namespace cartflash::rom {
namespace {

// The Logiqx element and attribute names.
constexpr std::string_view kRoot = "datafile";
constexpr std::string_view kHeader = "header";
constexpr std::string_view kGame = "game";
constexpr std::string_view kMachine = "machine";  // newer Logiqx DATs name a game so
constexpr std::string_view kRom = "rom";

std::string at_line(std::size_t line) {
    return line == 0 ? std::string() : " at line " + std::to_string(line);
}

// A DAT's text as an error quotes it: cut short, control characters (a newline from a
// character reference, say) shown as '?', so that the error stays one short line.
constexpr std::size_t kQuotedLength = 40;

std::string one_line(std::string text) {
    for (char& c : text) {
        // The cast matters where char is signed: the bytes of a non-ASCII character would be
        // negative there, count as less than 0x20 and turn into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = '?';
        }
    }
    return text;
}

// Text of 40 bytes is shown whole; from 41 on the first 40 are followed by three dots. Control
// characters are replaced one for one, so the length stays as cut.
std::string quoted(const std::string& text) {
    return "\"" +
           one_line(text.size() > kQuotedLength ? text.substr(0, kQuotedLength) + "..." : text) +
           "\"";
}

std::string trimmed(const std::string& text) {
    static constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kSpace);
    // Text of nothing but white space has to leave here, as substr() throws when it is given npos
    // for a start.
    if (first == std::string::npos) {
        return {};
    }
    // For "  ab " the first kept character is at 2 and the last at 3, so the length is 3 - 2 + 1 =
    // 2.
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// N is the number of bytes, and the text must have exactly two digits for each, so a hash that is
// too short, too long or empty is refused before any digit is read.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(std::string_view text) {
    constexpr int kHexBase = 16;
    if (text.size() != 2 * N) {
        return std::nullopt;
    }
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t k = 0; k < N; ++k) {
        const char* const pair = text.data() + 2 * k;
        const auto [stop, error] = std::from_chars(pair, pair + 2, bytes[k], kHexBase);
        // from_chars() also succeeds when only the first character is a digit: "1G" gives 1 and
        // stops early. Comparing `stop` with the pair's end catches that.
        if (error != std::errc() || stop != pair + 2) {
            return std::nullopt;
        }
    }
    return bytes;
}

// The hash attribute `key` of a rom: nothing when absent, an error when not N hex bytes.
template <std::size_t N>
bool read_hash(const XmlElement& rom, std::string_view key, const char* what,
               std::optional<std::array<std::uint8_t, N>>& out, std::string& error) {
    const std::string* text = rom.attribute(key);
    if (text == nullptr) {
        return true;
    }
    // N comes from the type of `out`, so the caller's `what` has to fit it: 4 bytes go with "8 hex
    // digits", 20 with "40 hex digits".
    out = parse_hex<N>(*text);
    if (!out) {
        error = "malformed DAT" + at_line(rom.line) + ": rom " + std::string(key) + " " +
                quoted(*text) + " is not " + what;
        return false;
    }
    return true;
}

// The rom may be half filled when this returns false; read_game() and parse_dat() pass the failure
// up and the whole DAT is dropped.
bool read_rom(const XmlElement& element, DatRom& rom, std::string& error) {
    const std::string* name = element.attribute("name");
    if (name == nullptr) {
        error = "malformed DAT" + at_line(element.line) + ": a rom has no name";
        return false;
    }
    rom.name = *name;
    const std::string* size = element.attribute("size");
    if (size == nullptr) {
        error =
            "malformed DAT" + at_line(element.line) + ": rom " + quoted(rom.name) + " has no size";
        return false;
    }
    const char* end = size->data() + size->size();
    const auto [stop, status] = std::from_chars(size->data(), end, rom.size);
    // The number must take up the whole attribute: "512 KB" stops at the space, "-1" has no digit
    // where one is due, and a value beyond 64 bits sets `status`.
    if (size->empty() || status != std::errc() || stop != end) {
        error = "malformed DAT" + at_line(element.line) + ": rom size " + quoted(*size) +
                " is not a number of bytes";
        return false;
    }
    // The CRC32 goes through the same byte parser as the hashes and is then joined with the first
    // byte highest, so "1234ABCD" becomes 0x1234ABCD. Without the attribute, rom.crc32 stays
    // empty.
    std::optional<std::array<std::uint8_t, 4>> crc;
    if (!read_hash(element, "crc", "8 hex digits", crc, error) ||
        !read_hash(element, "md5", "32 hex digits", rom.md5, error) ||
        !read_hash(element, "sha1", "40 hex digits", rom.sha1, error) ||
        !read_hash(element, "sha256", "64 hex digits", rom.sha256, error)) {
        return false;
    }
    if (crc) {
        rom.crc32 = get_be32(crc->data());
    }
    if (const std::string* status_text = element.attribute("status")) {
        rom.status = *status_text;
    }
    return true;
}

bool read_game(const XmlElement& element, DatGame& game, std::string& error) {
    const std::string* name = element.attribute("name");
    if (name == nullptr) {
        error = "malformed DAT" + at_line(element.line) + ": a game has no name";
        return false;
    }
    game.name = *name;
    // Children other than <rom> are passed over, and a game without any rom is kept.
    for (const XmlElement& child : element.children) {
        if (child.name == kRom) {
            DatRom rom;
            if (!read_rom(child, rom, error)) {
                return false;
            }
            game.roms.push_back(std::move(rom));
        }
    }
    return true;
}

// ---- XML's rules that not both libraries keep ------------------------------------------------
// pugixml takes names and characters XML does not allow; Wine's XmlLite some of them too. The
// tree of either is held to these rules here, so that both refuse the same DATs.

bool name_start(unsigned char c) {
    // This works on bytes, not characters: every byte of a non-ASCII character in UTF-8 is 0x80 or
    // more and is let through.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}

bool name_part(unsigned char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The test for an empty name comes first because name[0] is read right after it. "a-1" is a name,
// "-a" and "1a" are not.
bool xml_name(std::string_view name) {
    return !name.empty() && name_start(static_cast<unsigned char>(name[0])) &&
           std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return name_part(static_cast<unsigned char>(c)); });
}

// Well-formed UTF-8 of XML's characters only: no other control character than tab, line feed
// and carriage return, no surrogate, nothing past U+10FFFF, not U+FFFE or U+FFFF.
bool xml_text(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::uint32_t code = lead;
        std::size_t length = 1;
        // The lead byte tells the length and gives the top bits of the code. 0xE2 0x82 0xAC, for
        // instance, has length 3 and starts with 2; the loop below makes that 0x82 and then
        // 0x20AC. A lead byte above 0xF4 ends up with length 0 in the next branch.
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else if (lead >= 0xE0) {
            length = lead <= 0xEF ? 3 : 0;
            code = lead & 0x0F;
        } else if (lead >= 0xC2) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0x80) {
            length = 0;  // a continuation byte, or the start of an overlong form
        }
        if (length == 0 || at + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[at + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = code << 6 | (next & 0x3F);
        }
        // Indexed by length: the smallest code that needs so many bytes. 0xE0 0x80 0x80 decodes to
        // 0, which is less than 0x800, and is refused as an overlong form.
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        const bool allowed = (code >= 0x20 || code == 0x9 || code == 0xA || code == 0xD) &&
                             !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE &&
                             code != 0xFFFF && code <= 0x10FFFF;
        if (code < smallest[length] || !allowed) {
            return false;
        }
        at += length;
    }
    return true;
}

// Walks the whole tree, parents before children, and stops at the first breach, so `error` tells
// of that one. The recursion is as deep as the tree.
bool keeps_xml_rules(const XmlElement& element, std::string& error) {
    const auto refuse = [&](const std::string& what) {
        error = "malformed DAT" + at_line(element.line) + ": " + what;
        return false;
    };
    if (!xml_name(element.name)) {
        return refuse("an element name XML does not allow");
    }
    if (!xml_text(element.text)) {
        return refuse("text that is not XML characters in UTF-8");
    }
    for (std::size_t k = 0; k < element.attributes.size(); ++k) {
        const auto& [key, value] = element.attributes[k];
        if (!xml_name(key)) {
            return refuse("an attribute name XML does not allow");
        }
        if (!xml_text(value)) {
            return refuse("attribute " + key + " is not XML characters in UTF-8");
        }
        // Each attribute is compared with those before it, and its key has passed xml_name() by
        // then, so it can go into the message as it is.
        for (std::size_t before = 0; before < k; ++before) {
            if (element.attributes[before].first == key) {
                return refuse("attribute " + key + " given twice");
            }
        }
    }
    return std::all_of(element.children.begin(), element.children.end(),
                       [&](const XmlElement& child) { return keeps_xml_rules(child, error); });
}

// How well a listed rom agrees with a dump of that size and CRC32.
enum class Agreement { differs, crc_only, confirmed };

template <std::size_t N>
bool differs(const std::optional<std::array<std::uint8_t, N>>& listed,
             const std::array<std::uint8_t, N>& dumped) {
    // A hash the DAT does not list can't disagree, so it never counts against a rom.
    return listed.has_value() && *listed != dumped;
}

// Expects a rom whose size and CRC32 were already found equal. One listed hash that differs
// outweighs any number that agree; past that test each listed hash is known to be equal, so the
// first one present can be named without comparing again.
Agreement agreement(const DatRom& rom, const Digests& digests, const char*& confirmed_by) {
    if (differs(rom.sha1, digests.sha1) || differs(rom.sha256, digests.sha256) ||
        differs(rom.md5, digests.md5)) {
        return Agreement::differs;
    }
    confirmed_by = rom.sha1 ? "SHA-1" : rom.sha256 ? "SHA-256" : rom.md5 ? "MD5" : nullptr;
    return confirmed_by == nullptr ? Agreement::crc_only : Agreement::confirmed;
}

}  // namespace

std::optional<DatFile> parse_dat(std::string_view xml, std::string& error) {
    XmlError xml_error;
    const std::optional<XmlElement> root = parse_xml(xml, xml_error);
    if (!root) {
        // The parser's message may quote text from the DAT, so its control characters are replaced
        // too.
        error = "malformed DAT" + at_line(xml_error.line) + ": " + one_line(xml_error.what);
        return std::nullopt;
    }
    // The rules are checked before the root's name is used, so the message below can show that
    // name without quoting it.
    if (!keeps_xml_rules(*root, error)) {
        return std::nullopt;
    }
    if (root->name != kRoot) {
        error = "malformed DAT" + at_line(root->line) + ": the document is <" + root->name +
                ">, not a Logiqx <datafile>";
        return std::nullopt;
    }
    DatFile dat;
    for (const XmlElement& child : root->children) {
        if (child.name == kHeader) {
            for (const XmlElement& field : child.children) {
                // If the header gives a field twice, the later one stays.
                if (field.name == "name") {
                    dat.name = trimmed(field.text);
                } else if (field.name == "version") {
                    dat.version = trimmed(field.text);
                }
            }
        } else if (child.name == kGame || child.name == kMachine) {
            DatGame game;
            if (!read_game(child, game, error)) {
                return std::nullopt;
            }
            dat.games.push_back(std::move(game));
        }
    }
    return dat;
}

// The result points into `dat`, so it is valid only while that DatFile lives and its games and
// roms are not changed.
DatMatch match_dat(const DatFile& dat, std::uint64_t size, const Digests& digests) {
    DatMatch best;
    for (const DatGame& game : dat.games) {
        for (const DatRom& rom : game.roms) {
            // A rom listed without a CRC32 is skipped here, since an empty optional is equal to no
            // number.
            if (rom.size != size || rom.crc32 != digests.crc32) {
                continue;
            }
            const char* confirmed_by = nullptr;
            switch (agreement(rom, digests, confirmed_by)) {
                case Agreement::confirmed:
                    // Nothing ranks above a confirmed match, so the search ends here, whatever
                    // weaker result `best` already holds.
                    return DatMatch{DatVerdict::match, &game, &rom, confirmed_by};
                case Agreement::crc_only:
                    // A match by CRC32 alone replaces an earlier mismatch but not an earlier
                    // match. With a mismatch, then two such matches, `best` ends as the first of
                    // the two.
                    if (best.verdict != DatVerdict::match) {
                        best = DatMatch{DatVerdict::match, &game, &rom, nullptr};
                    }
                    break;
                case Agreement::differs:
                    // A mismatch is noted only while nothing else has been found, so it never
                    // hides a match, and the first one is kept.
                    if (best.verdict == DatVerdict::not_in_dat) {
                        best = DatMatch{DatVerdict::hash_mismatch, &game, &rom, nullptr};
                    }
                    break;
            }
        }
    }
    return best;
}

}  // namespace cartflash::rom
