// The song form (0x3901) and the frame form (0x3902) of song metadata, built
// from tags and converted from each other. The forms built from a file name
// are in metadataTitle.cpp.

#include "metadata/metadata.h"

#include "foundation/textUtils.h"
#include "foundation/xmlNode.h"
#include "metadata/metadataXmlText.h"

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

} // namespace

namespace metadataXml {

uniString::utf8 line(const uniString::utf8 &text) { return text + eol(); }

uniString::utf8 element(const std::string &name, const uniString::utf8 &text) {
    return uniString::utf8("<") + name + ">" + text.escapeXML() + "</" + name + ">";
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
    const std::unique_ptr<xmlNode> root = xmlNode::parseString(document.toStdString());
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
    const std::unique_ptr<xmlNode> root = xmlNode::parseString(document.toStdString());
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
