// Titles and XML forms made from a file name through a filename pattern.

#include "metadata/metadata.h"

#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "metadata/filenameMetadata.h"
#include "metadata/metadataXmlText.h"

#include <exception>

namespace {

// Every pattern or parse failure in this file is logged through here, with the exception message
// passed through the logger's cleaning first.
void logFilenameFailure(const std::exception &e) {
    logError("Failure converting filename to metadata " + ZEV_logger::cleanLogText(e.what()));
}

} // namespace

uniString::utf8 metadata::bareFileName(const uniString::utf8 &filename) {
    // Bytes that are not UTF-8 are read as Latin-1 first, so the cuts below always work on UTF-8
    // text.
    uniString::utf8 name = utf8OrLatin1ToUtf8(filename.toStdString());
    const std::size_t dot = name.rfind(".");
    if (dot != uniString::utf8::npos)
        name.erase(dot);
    // Example: "C:\music\a.b.mp3" lost ".mp3" above; the backslash cut then leaves "a.b", and no
    // ':' remains to cut.
    for (const char separator : {'/', '\\', ':'}) {
        const std::size_t pos = name.rfind(static_cast<unsigned char>(separator));
        if (pos != uniString::utf8::npos)
            name.erase(0, pos + 1);
    }
    return name;
}

uniString::utf8 metadata::titleFromFilename(const uniString::utf8 &filename,
                                            const uniString::utf8 &pattern) {
    uniString::utf8 title;
    try {
        filenameMetadata parser;
        parser.setPattern(pattern);
        parser.parse(filename);
        const auto &tokens = parser.getTokens();
        const auto found = tokens.find(uniString::utf8("TIT2"));
        if (found != tokens.end())
            title = found->second;
    } catch (const std::exception &e) {
        logFilenameFailure(e);
        // Clearing on failure makes the bare-name fallback below apply whatever was found before
        // the throw.
        title.clear();
    }
    // A pattern without a TIT2 token, or one matching an empty title, falls back the same way.
    if (title.empty())
        title = bareFileName(filename);
    return title;
}

uniString::utf8 metadata::filenameTo3901Xml(const uniString::utf8 &filename,
                                            const uniString::utf8 &pattern) {
    static const struct {
        const char *name;
        const char *frameId;
    } elements[] = {
        {"name", "TIT2"}, {"artist", "TPE1"}, {"album", "TALB"}, {"genre", "TCON"}, {"year", "TYER"},
    };
    uniString::utf8 out = metadataXml::songFormHead();
    try {
        filenameMetadata parser;
        parser.setPattern(pattern);
        parser.parse(filename);
        for (const auto &e : elements) {
            // Tokens are written in this table's fixed order, not the pattern's, and empty ones
            // are skipped.
            const uniString::utf8 token = parser[e.frameId];
            if (!token.empty())
                out += metadataXml::line("\t\t" + metadataXml::element(e.name, token));
        }
    } catch (const std::exception &e) {
        // Nothing has been written yet: the parser fails before any element.
        logFilenameFailure(e);
        out += metadataXml::element("name", bareFileName(filename));  // no indent, no line end
    }
    return out + metadataXml::songFormTail();
}

uniString::utf8 metadata::filenameTo3902Xml(const uniString::utf8 &filename,
                                            const uniString::utf8 &pattern,
                                            const uniString::utf8 &extraXml) {
    uniString::utf8 out = metadataXml::frameFormHead();
    try {
        filenameMetadata parser;
        parser.setPattern(pattern);
        parser.parse(filename);
        uniString::utf8 lines;
        // Every token, empty ones too, becomes one element named by its key, in the token map's
        // iteration order.
        for (const auto &token : parser.getTokens())
            lines += metadataXml::line(metadataXml::element(token.first.toStdString(), token.second));
        // The lines are gathered apart and appended only after the whole loop succeeds, so a throw
        // mid-loop leaves no partial token lines before the TIT2 fallback.
        out += lines;
    } catch (const std::exception &e) {
        logFilenameFailure(e);
        out += metadataXml::line(metadataXml::element("TIT2", bareFileName(filename)));
    }
    // extraXml goes in as given, unescaped, just before the closing root line, on both the success
    // and the fallback path.
    return out + extraXml + metadataXml::line("</metadata>");
}
