// The Linux XML backend: pugixml parses, this file turns its tree into XmlElements.
//
// pugixml leaves an entity it does not know as plain text, where XmlLite refuses it; so it
// parses with the references left in, and they are replaced here, refusing the same ones.
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "rom/xml_tree.h"

namespace cartflash::rom {
namespace {

// As a fragment, so that text beside the document element stays in the tree to be refused.
constexpr unsigned kParseOptions =
    (pugi::parse_default | pugi::parse_fragment) & ~pugi::parse_escapes;
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;

// The line of each byte offset into the text, from where its line feeds are, found once (a
// DAT of thousands of games asks for thousands of lines). No lines for UTF-16 input, whose
// offsets pugixml counts in its own converted copy.
class LineIndex {
public:
    explicit LineIndex(std::string_view xml) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(xml[k]); };
        utf16_ = xml.size() >= 2 &&
                 (byte(0) == 0 || byte(1) == 0 || (byte(0) == 0xFE && byte(1) == 0xFF) ||
                  (byte(0) == 0xFF && byte(1) == 0xFE));
        for (std::size_t at = xml.find('\n'); at != std::string_view::npos;
             at = xml.find('\n', at + 1)) {
            line_feeds_.push_back(at);
        }
    }

    // From 1; 0 where it can't be known.
    std::size_t line_of(std::ptrdiff_t offset) const {
        if (utf16_ || offset < 0) {
            return 0;
        }
        const auto before = std::lower_bound(line_feeds_.begin(), line_feeds_.end(),
                                             static_cast<std::size_t>(offset));
        return 1 + static_cast<std::size_t>(before - line_feeds_.begin());
    }

private:
    bool utf16_ = false;
    std::vector<std::size_t> line_feeds_;
};

// XML's Char production: what a character reference may name.
bool is_xml_char(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= kLastCodePoint);
}

void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The five entities of XML and character references replaced; false (and `bad` set to the
// reference) for any other or an unfinished one.
bool unescape(std::string_view raw, std::string& out, std::string& bad) {
    struct Entity {
        std::string_view name;
        char value;
    };
    static constexpr std::array<Entity, 5> kEntities = {
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
    out.clear();
    std::size_t at = 0;
    while (at < raw.size()) {
        const std::size_t amp = raw.find('&', at);
        out.append(raw.substr(at, amp - at));
        if (amp == std::string_view::npos) {
            break;
        }
        const std::size_t semicolon = raw.find(';', amp);
        if (semicolon == std::string_view::npos) {
            bad = std::string(raw.substr(amp, 16));
            return false;
        }
        const std::string_view name = raw.substr(amp + 1, semicolon - amp - 1);
        at = semicolon + 1;
        const auto entity = std::find_if(kEntities.begin(), kEntities.end(),
                                         [name](const Entity& e) { return e.name == name; });
        if (entity != kEntities.end()) {
            out += entity->value;
            continue;
        }
        std::uint32_t code = 0;
        bool read = false;
        if (name.size() > 2 && (name.substr(0, 2) == "#x")) {
            const auto [stop, status] =
                std::from_chars(name.data() + 2, name.data() + name.size(), code, 16);
            read = status == std::errc() && stop == name.data() + name.size();
        } else if (name.size() > 1 && name[0] == '#') {
            const auto [stop, status] =
                std::from_chars(name.data() + 1, name.data() + name.size(), code, 10);
            read = status == std::errc() && stop == name.data() + name.size();
        }
        if (!read || !is_xml_char(code)) {
            bad = "&" + std::string(name) + ";";
            return false;
        }
        append_utf8(out, code);
    }
    return true;
}

bool convert(const LineIndex& lines, const pugi::xml_node& node, std::size_t depth,
             XmlElement& element, XmlError& error) {
    element.name = node.name();
    element.line = lines.line_of(node.offset_debug());
    if (depth > kXmlMaxDepth) {
        error = {element.line, kXmlTooDeep};
        return false;
    }
    std::string value;
    std::string bad;
    for (const pugi::xml_attribute& attribute : node.attributes()) {
        // pugixml takes a '<' inside an attribute value, which XML does not.
        if (std::string_view(attribute.value()).find('<') != std::string_view::npos) {
            error = {element.line, "a '<' inside attribute " + std::string(attribute.name())};
            return false;
        }
        if (!unescape(attribute.value(), value, bad)) {
            error = {element.line, "unknown or broken reference " + bad};
            return false;
        }
        element.attributes.emplace_back(attribute.name(), attribute_value(value));
    }
    for (const pugi::xml_node& child : node.children()) {
        switch (child.type()) {
            case pugi::node_element:
                element.children.emplace_back();
                if (!convert(lines, child, depth + 1, element.children.back(), error)) {
                    return false;
                }
                break;
            case pugi::node_pcdata:
                if (!unescape(child.value(), value, bad)) {
                    error = {lines.line_of(child.offset_debug()),
                             "unknown or broken reference " + bad};
                    return false;
                }
                element.text += value;
                break;
            case pugi::node_cdata:
                element.text += child.value();
                break;
            default:
                break;
        }
    }
    return true;
}

}  // namespace

std::optional<XmlElement> parse_xml(std::string_view xml, XmlError& error) {
    const LineIndex lines(xml);
    pugi::xml_document document;
    const pugi::xml_parse_result result =
        document.load_buffer(xml.data(), xml.size(), kParseOptions);
    if (!result) {
        error = {lines.line_of(result.offset), result.description()};
        return std::nullopt;
    }
    // pugixml takes several document elements, or text beside one, without a word: XML doesn't.
    pugi::xml_node root;
    for (const pugi::xml_node& node : document.children()) {
        if (node.type() == pugi::node_element) {
            if (root) {
                error = {lines.line_of(node.offset_debug()), "more than one document element"};
                return std::nullopt;
            }
            root = node;
        } else if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
            error = {lines.line_of(node.offset_debug()), "text outside the document element"};
            return std::nullopt;
        }
    }
    if (!root) {
        error = {0, "no document element"};
        return std::nullopt;
    }
    XmlElement element;
    if (!convert(lines, root, 1, element, error)) {
        return std::nullopt;
    }
    return element;
}

}  // namespace cartflash::rom
