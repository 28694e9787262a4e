// The XML backends' common result: the document as a plain tree of elements, so that what a
// DAT means is read once, by portable code, whichever library parsed the XML.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cartflash::rom {

struct XmlElement {
    std::string name;                                             // as written, prefix included
    std::vector<std::pair<std::string, std::string>> attributes;  // in document order, UTF-8
    std::string text;  // the element's own character data and CDATA, joined, UTF-8
    std::vector<XmlElement> children;
    std::size_t line = 0;  // where the start tag begins, from 1

    // The value of attribute `key`; nullptr when it is not there.
    const std::string* attribute(std::string_view key) const {
        for (const auto& [name_of, value] : attributes) {
            if (name_of == key) {
                return &value;
            }
        }
        return nullptr;
    }
};

// An attribute value as both backends give it: tab, line feed and carriage return as spaces,
// also where a character reference wrote them (XML keeps those; Wine's XmlLite does not, and
// in a DAT they mean nothing).
inline std::string attribute_value(std::string value) {
    for (char& c : value) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return value;
}

// Why a text is not well-formed XML: where (0 when the library can't say) and what.
struct XmlError {
    std::size_t line = 0;
    std::string what;
};

// Elements nested deeper than this are refused (a DAT needs 3), so that no input can exhaust
// the stack of the code that walks the tree.
inline constexpr std::size_t kXmlMaxDepth = 32;
inline constexpr const char* kXmlTooDeep = "elements nested too deep";

// The document element of `xml` with everything below it. A document type declaration is
// skipped, never fetched; entities beyond the five of XML and character references are
// refused. Backend per OS: pugixml on Linux, XmlLite on Windows.
std::optional<XmlElement> parse_xml(std::string_view xml, XmlError& error);

}  // namespace cartflash::rom
