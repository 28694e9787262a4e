// The Windows XML backend: XmlLite (xmllite.dll, in every Windows since XP SP3) reads the
// text from a memory stream (shlwapi's SHCreateMemStream); this file builds XmlElements from
// its node events.
#include <windows.h>

#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <climits>

#include "rom/xml_tree.h"

namespace cartflash::rom {
namespace {

// A COM reference, released with the object.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() {
        if (pointer_ != nullptr) {
            pointer_->Release();
        }
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    T* get() const { return pointer_; }
    T** out() { return &pointer_; }
    T* operator->() const { return pointer_; }

private:
    T* pointer_ = nullptr;
};

// UTF-16 that is not text (a lone surrogate, which Wine lets through from a character
// reference) comes out as a byte UTF-8 never has, for the common check of the tree to refuse.
constexpr char kNotUtf8 = '\xFF';

std::string to_utf8(const WCHAR* text, UINT length) {
    if (length == 0) {
        return {};
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text,
                                          static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return std::string(1, kNotUtf8);
    }
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, static_cast<int>(length), out.data(),
                        bytes, nullptr, nullptr);
    return out;
}

std::string qualified_name(IXmlReader* reader) {
    const WCHAR* name = nullptr;
    UINT length = 0;
    if (FAILED(reader->GetQualifiedName(&name, &length))) {
        return {};
    }
    return to_utf8(name, length);
}

std::string value_of(IXmlReader* reader) {
    const WCHAR* value = nullptr;
    UINT length = 0;
    if (FAILED(reader->GetValue(&value, &length))) {
        return {};
    }
    return to_utf8(value, length);
}

std::size_t line_of(IXmlReader* reader) {
    UINT line = 0;
    return SUCCEEDED(reader->GetLineNumber(&line)) ? line : 0;
}

// Wine's XmlLite, at the end of input inside an open element, hands out its last node again
// and again instead of failing. In a document two elements never start at one place, and two
// texts are never next to each other, so the same element or text twice in a row means the
// reader has stopped moving. As a backstop, no document of N bytes has more than N nodes.
struct NodeSeen {
    XmlNodeType type = XmlNodeType_None;
    std::string name;
    std::string value;
    UINT line = 0;
    UINT column = 0;
    bool operator==(const NodeSeen&) const = default;
};

NodeSeen node_seen(IXmlReader* reader, XmlNodeType type) {
    NodeSeen seen;
    seen.type = type;
    if (type == XmlNodeType_Element || type == XmlNodeType_Text) {
        seen.name = qualified_name(reader);
        seen.value = value_of(reader);
        reader->GetLineNumber(&seen.line);
        reader->GetLinePosition(&seen.column);
    }
    return seen;
}

// XmlLite's own error codes in words, for the ones a bad DAT meets; the rest by number.
std::string describe(HRESULT result) {
    struct Known {
        unsigned long code;  // the header's enum of XmlLite's codes is unsigned
        const char* what;
    };
    static constexpr Known kKnown[] = {
        {MX_E_INPUTEND, "unexpected end of input"},
        {MX_E_ENCODING, "unrecognised input encoding"},
        {MX_E_ENCODINGSWITCH, "the encoding declared does not fit the text"},
        {WC_E_SYNTAX, "syntax error"},
        {WC_E_ELEMENTMATCH, "the end tag does not match its start tag"},
        {WC_E_ROOTELEMENT, "more than one document element"},
        {WC_E_UNDECLAREDENTITY, "undeclared entity"},
        {WC_E_SEMICOLON, "a reference without its ';'"},
        {WC_E_XMLCHARACTER, "a character XML does not allow"},
        {WC_E_NAMECHARACTER, "a character names may not hold"},
        {WC_E_UNIQUEATTRIBUTE, "an attribute given twice"},
        {WC_E_ENCNAME, "an encoding name this reader does not know"},
        {NC_E_UNDECLAREDPREFIX, "an undeclared namespace prefix"},
    };
    for (const Known& known : kKnown) {
        if (known.code == static_cast<unsigned long>(result)) {
            return known.what;
        }
    }
    char text[32];
    wsprintfA(text, "XmlLite error 0x%08lX", static_cast<unsigned long>(result));
    return text;
}

// A reader of `xml` through a memory stream, set up to skip the document type declaration and
// resolve nothing. False: XmlLite could not be set up.
bool open_reader(std::string_view xml, ComRef<IStream>& stream, ComRef<IXmlReader>& reader) {
    *stream.out() =
        SHCreateMemStream(reinterpret_cast<const BYTE*>(xml.data()), static_cast<UINT>(xml.size()));
    return stream.get() != nullptr &&
           SUCCEEDED(CreateXmlReader(__uuidof(IXmlReader), reinterpret_cast<void**>(reader.out()),
                                     nullptr)) &&
           // A DAT opens with a document type declaration: skip it, never resolve anything.
           SUCCEEDED(reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Parse)) &&
           SUCCEEDED(reader->SetProperty(XmlReaderProperty_XmlResolver, 0)) &&
           SUCCEEDED(reader->SetInput(stream.get()));
}

// The element the reader is on, with its attributes, placed as the root or the last open
// element's child; opened in `open` unless it is empty. False: `error` set.
bool take_element(IXmlReader* reader, std::optional<XmlElement>& root,
                  std::vector<XmlElement*>& open, XmlError& error) {
    XmlElement element;
    element.line = line_of(reader);
    element.name = qualified_name(reader);
    if (open.size() + 1 > kXmlMaxDepth) {
        error = {element.line, kXmlTooDeep};
        return false;
    }
    for (HRESULT more = reader->MoveToFirstAttribute(); more == S_OK;
         more = reader->MoveToNextAttribute()) {
        element.attributes.emplace_back(qualified_name(reader), attribute_value(value_of(reader)));
    }
    reader->MoveToElement();
    const bool empty = reader->IsEmptyElement() != FALSE;
    XmlElement* placed = nullptr;
    if (open.empty()) {
        if (root) {
            error = {element.line, "more than one document element"};
            return false;
        }
        root = std::move(element);
        placed = &*root;
    } else {
        open.back()->children.push_back(std::move(element));
        placed = &open.back()->children.back();
    }
    if (!empty) {
        open.push_back(placed);
    }
    return true;
}

}  // namespace

std::optional<XmlElement> parse_xml(std::string_view xml, XmlError& error) {
    if (xml.size() > UINT_MAX) {
        error = {0, "the file is too large"};
        return std::nullopt;
    }
    ComRef<IStream> stream;
    ComRef<IXmlReader> reader;
    if (!open_reader(xml, stream, reader)) {
        error = {0, "XmlLite could not be set up"};
        return std::nullopt;
    }

    std::optional<XmlElement> root;
    std::vector<XmlElement*> open;  // the elements whose end tag is still to come
    XmlNodeType type = XmlNodeType_None;
    HRESULT result = S_OK;
    NodeSeen last;
    std::size_t nodes = 0;
    while ((result = reader->Read(&type)) == S_OK) {
        NodeSeen seen = node_seen(reader.get(), type);
        const bool repeats =
            (type == XmlNodeType_Element || type == XmlNodeType_Text) && seen == last;
        if (repeats || ++nodes > xml.size()) {
            error = {line_of(reader.get()), "unexpected end of input"};
            return std::nullopt;
        }
        last = std::move(seen);
        switch (type) {
            case XmlNodeType_Element:
                if (!take_element(reader.get(), root, open, error)) {
                    return std::nullopt;
                }
                break;
            case XmlNodeType_EndElement:
                if (!open.empty()) {
                    open.pop_back();
                }
                break;
            case XmlNodeType_Text:
            case XmlNodeType_CDATA:
                if (open.empty()) {
                    error = {line_of(reader.get()), "text outside the document element"};
                    return std::nullopt;
                }
                open.back()->text += value_of(reader.get());
                break;
            default:
                break;
        }
    }
    if (FAILED(result)) {
        error = {line_of(reader.get()), describe(result)};
        return std::nullopt;
    }
    if (!root) {
        error = {0, "no document element"};
        return std::nullopt;
    }
    return root;
}

}  // namespace cartflash::rom
