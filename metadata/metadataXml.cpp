// The song form (0x3901) and the frame form (0x3902) of song metadata, built
// from tags and converted from each other. The forms built from a file name
// are in metadataTitle.cpp.

#include "metadata/metadata.h"

#include "foundation/textUtils.h"
#include "foundation/xmlNode.h"
#include "metadata/metadataText.h"
#include "metadata/metadataXmlText.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

struct songElement {
    const char *name;
    const char *frameId;
};

// The song form's elements in the order they are written from tags.
const songElement songElements[] = {
    {"name", "TIT2"}, {"artist", "TPE1"}, {"album", "TALB"},
    {"comment", "COMM"}, {"genre", "TCON"}, {"year", "TYER"},
};

// Whether XML allows a reference to this code point.
bool allowedInXml(uint32_t c) {
    if (c < 0x20)
        return c == 0x09 || c == 0x0A || c == 0x0D;
    return (c < 0xD800 || c > 0xDFFF) && c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// The length of the numeric character reference at text[at] ("&#" then
// decimal digits, or "&#x" then hex digits, then ";"), its code point in
// value (capped above U+10FFFF); 0 when none starts there.
std::size_t numericReference(const std::string &text, std::size_t at, uint32_t &value) {
    if (text.compare(at, 2, "&#") != 0)
        return 0;
    std::size_t i = at + 2;
    const bool hex = i < text.size() && text[i] == 'x';
    if (hex)
        ++i;
    const std::size_t digitsStart = i;
    value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            break;
        value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    if (i == digitsStart || i >= text.size() || text[i] != ';')
        return 0;
    return i + 1 - at;
}

// The text without the numeric references XML does not allow.
std::string withoutRefusedReferences(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        uint32_t value = 0;
        const std::size_t length = text[i] == '&' ? numericReference(text, i, value) : 0;
        if (length != 0 && !allowedInXml(value)) {
            i += length;
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

uniString::utf8 cleanedEscaped(const std::string &text) { return uniString::utf8(cleanTitleText(text)).escapeXML(); }

// The start tag of an element with its attributes.
uniString::utf8 startTag(const xmlNode &node) {
    uniString::utf8 out = uniString::utf8("<") + node.name();
    for (const xmlNode::attribute &a : node.attributes())
        out += uniString::utf8(" ") + a.first + "=\"" + cleanedEscaped(a.second) + "\"";
    return out + ">";
}

// The deepest nesting of a rebuilt document: song metadata has three levels.
constexpr std::size_t maxRebuiltDepth = 32;

// What a conversion to the other form adds to the texts it takes from a
// document (whose own lines hold them, escaped the same way): the
// declaration, the root and song lines and three element lines, about 150
// bytes.
constexpr std::size_t conversionRoom = 256;

// Every element below root, written as rebuiltXml says, into at most limit
// bytes. Without recursion, so that a deeply nested document cannot exhaust
// the stack.
uniString::utf8 writeTree(const xmlNode &root, std::size_t limit) {
    uniString::utf8 out;
    const auto add = [&](const uniString::utf8 &text) {
        if (text.size() > limit - std::min(limit, out.size()))
            throw std::runtime_error("XML longer than " + std::to_string(limit) + " bytes when written again");
        out += text;
    };
    // The elements whose end tag is still to come, with where their next
    // child is.
    std::vector<std::pair<const xmlNode *, xmlNode::childList::const_iterator>> open;
    const auto begin = [&](const xmlNode &node) {
        if (open.size() >= maxRebuiltDepth)
            throw std::runtime_error("XML nested deeper than " + std::to_string(maxRebuiltDepth) + " elements");
        const std::string indent(open.size(), '\t');
        const uniString::utf8 head = uniString::utf8(indent) + startTag(node) + cleanedEscaped(node.text());
        if (node.children().empty()) {
            add(metadataXml::line(head + "</" + node.name() + ">"));
            return;
        }
        add(metadataXml::line(head));
        open.emplace_back(&node, node.children().begin());
    };
    begin(root);
    while (!open.empty()) {
        auto &top = open.back();
        if (top.second == top.first->children().end()) {
            const std::string name = top.first->name();
            open.pop_back();
            add(metadataXml::line(uniString::utf8(std::string(open.size(), '\t')) + "</" + name + ">"));
            continue;
        }
        const xmlNode &child = **top.second;
        ++top.second;
        begin(child);
    }
    return out;
}

} // namespace

namespace metadataXml {

uniString::utf8 line(const uniString::utf8 &text) { return text + eol(); }

uniString::utf8 escapedText(const uniString::utf8 &text) { return cleanedEscaped(text.toStdString()); }

uniString::utf8 element(const std::string &name, const uniString::utf8 &text) {
    return uniString::utf8("<") + name + ">" + escapedText(text) + "</" + name + ">";
}

uniString::utf8 songFormHead() {
    return line("<metadata>") + line("\t<length>0</length>") + line("\t<song>");
}

uniString::utf8 songFormTail() { return line("\t</song>") + line("</metadata>"); }

uniString::utf8 frameFormHead() { return line(declaration) + line("<metadata>"); }

} // namespace metadataXml

uniString::utf8 metadata::to3901Xml(const metadata &tags) {
    uniString::utf8 out = metadataXml::songFormHead();
    for (const songElement &e : songElements)
        out += metadataXml::line("\t\t" + valueToSimpleXML(e.name, tags.get(e.frameId)));
    return out + metadataXml::songFormTail();
}

uniString::utf8 metadata::to3902Xml(const metadata &tags, const uniString::utf8 &extraXml) {
    uniString::utf8 out = metadataXml::frameFormHead();
    for (const auto &entry : tags) {
        if (entry.first == "APIC")  // pictures are never sent
            continue;
        const uniString::utf8 xml = valueToXML(entry.first, entry.second.get());
        if (!xml.empty())
            out += metadataXml::line(xml);
    }
    return out + extraXml + metadataXml::line("</metadata>");
}

uniString::utf8 metadata::convert3902To3901(const uniString::utf8 &document) {
    const std::unique_ptr<xmlNode> root = xmlNode::parseString(document.toStdString(), xmlBounds);
    const uniString::utf8 artist = xmlNode::pathTextOrDefault(root.get(), "/metadata/TPE1", "");
    const uniString::utf8 album = xmlNode::pathTextOrDefault(root.get(), "/metadata/TALB", "");
    const uniString::utf8 name = xmlNode::pathTextOrDefault(root.get(), "/metadata/TIT2", "");

    uniString::utf8 out = metadataXml::frameFormHead() + metadataXml::line("<song>");
    if (!album.empty())
        out += metadataXml::line("\t\t" + metadataXml::element("album", album));
    if (!artist.empty())
        out += metadataXml::line("\t\t" + metadataXml::element("artist", artist));
    if (!name.empty())
        out += metadataXml::line("\t\t" + metadataXml::element("name", name));
    return out + metadataXml::line("</song>") + metadataXml::line("</metadata>");
}

uniString::utf8 metadata::convert3901To3902(const uniString::utf8 &document) {
    const std::unique_ptr<xmlNode> root = xmlNode::parseString(document.toStdString(), xmlBounds);
    const uniString::utf8 artist = xmlNode::pathTextOrDefault(root.get(), "/metadata/song/artist", "");
    const uniString::utf8 album = xmlNode::pathTextOrDefault(root.get(), "/metadata/song/album", "");
    const uniString::utf8 name = xmlNode::pathTextOrDefault(root.get(), "/metadata/song/name", "");

    uniString::utf8 out = metadataXml::frameFormHead();
    if (!album.empty())
        out += metadataXml::line("\t\t" + metadataXml::element("TALB", album));
    if (!artist.empty())
        out += metadataXml::line("\t\t" + metadataXml::element("TPE1", artist));
    if (!name.empty())
        out += metadataXml::line("\t\t" + metadataXml::element("TIT2", name));
    return out + metadataXml::line("</metadata>");
}

uniString::utf8 metadata::rebuiltXml(const std::string &sent, bool songForm) {
    const std::string text = withoutRefusedReferences(utf8OrLatin1ToUtf8(sent).toStdString());
    const std::unique_ptr<xmlNode> root = xmlNode::parseUtf8(text, xmlBounds);
    const uniString::utf8 head = songForm ? uniString::utf8() : metadataXml::line(metadataXml::declaration);
    return head + writeTree(*root, maxXmlBytes - conversionRoom - head.size());
}
