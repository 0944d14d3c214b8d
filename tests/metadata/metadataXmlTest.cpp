// The song form (0x3901) and frame form (0x3902) of song metadata, byte for
// byte, and the converters between them.

#include "metadata/frameValueTable.h"
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// The declaration that begins the frame form and the output of both converters; the song form from
// to3901Xml has none.
const std::string xmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// Builds a frame value from the texts with makeFrameValue and stores it under its frame ID.
// Calling again with the same ID adds another entry instead of replacing the first.
void add(metadata &m, const char *frameId, std::initializer_list<const char *> texts) {
    ID3V2::fieldList frameFields;
    for (const char *t : texts)
        frameFields.push_back(uniString::utf8(t));
    m.insert(frameId, makeFrameValue(frameId, frameFields));
}

std::string stamp() { return metadata::encoderStamp().toStdString(); }

} // namespace

TEST(MetadataXml, WorkedExampleInBothForms) {
    metadata tags;
    add(tags, "TIT2", {"Song"});
    add(tags, "TPE1", {"Band"});
    // The copy, not the original, holds the TENC entry with the encoder stamp that the frame form
    // below shows.
    const metadata copy(tags);  // adds the encoder stamp

    // The song form has six slots in a fixed order: name, artist, album, comment, genre, year. A
    // slot with no tag is still written as a tab-indented blank line, hence the four blank lines
    // here.
    EXPECT_EQ(metadata::to3901Xml(copy).toStdString(),
              "<metadata>\n"
              "\t<length>0</length>\n"
              "\t<song>\n"
              "\t\t<name>Song</name>\n"
              "\t\t<artist>Band</artist>\n"
              "\t\t\n"
              "\t\t\n"
              "\t\t\n"
              "\t\t\n"
              "\t</song>\n"
              "</metadata>\n");

    // The frame form writes one line per entry in key order, TENC first here, and puts the
    // extension text straight before the closing tag with no line break.
    EXPECT_EQ(metadata::to3902Xml(copy, "<extension><x/></extension>").toStdString(),
              xmlDeclaration +
                  "<metadata>\n"
                  "<TENC>" + stamp() + "</TENC>\n"
                  "<TIT2>Song</TIT2>\n"
                  "<TPE1>Band</TPE1>\n"
                  "<extension><x/></extension></metadata>\n");
}

TEST(MetadataXml, SongFormFromTags) {
    // With no tags at all, all six slots are blank lines.
    EXPECT_EQ(metadata::to3901Xml(metadata()).toStdString(),
              "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t\n\t\t\n\t\t\n\t\t\n\t\t\n\t\t\n\t</song>\n</metadata>\n");

    metadata tags;
    // Two TPE1 entries, the first with two values; the song form takes only the first value of the
    // first entry.
    add(tags, "TPE1", {"first", "more"});
    add(tags, "TPE1", {"second"});
    add(tags, "TCON", {"Pop"});        // no genre code: an element with no content
    add(tags, "COMM", {"eng", "", "A & B"});
    add(tags, "TYER", {"1999"});
    // An empty album text still gives an element, unlike a missing key, which gives a blank line.
    add(tags, "TALB", {""});
    EXPECT_EQ(metadata::to3901Xml(tags).toStdString(),
              "<metadata>\n\t<length>0</length>\n\t<song>\n"
              "\t\t\n"
              "\t\t<artist>first</artist>\n"
              "\t\t<album></album>\n"
              "\t\t<comment>A &amp; B</comment>\n"
              "\t\t<genre></genre>\n"
              "\t\t<year>1999</year>\n"
              "\t</song>\n</metadata>\n");
}

TEST(MetadataXml, FrameFormFromTags) {
    metadata tags;
    add(tags, "TPE1", {"a", "b"});
    add(tags, "TPE1", {"c"});
    // APIC and a TXXX with only a description write nothing, and the null TALB is skipped. The
    // rest comes out in key order, with the two values of one entry on one line and the track
    // total as an attribute.
    add(tags, "APIC", {"image/jpeg", "3", "", "AQID"});
    add(tags, "TXXX", {"empty text"});   // gives no element and no line
    add(tags, "TRCK", {"3/12"});
    // TDRC "2004-05" is split into year and month children.
    add(tags, "TDRC", {"2004-05"});
    tags.insert("TALB", nullptr);
    EXPECT_EQ(metadata::to3902Xml(tags, "").toStdString(),
              xmlDeclaration +
                  "<metadata>\n"
                  "<TDRC><year>2004</year><month>05</month></TDRC>\n"
                  "<TPE1>a</TPE1><TPE1>b</TPE1>\n"
                  "<TPE1>c</TPE1>\n"
                  "<TRCK total=\"12\">3</TRCK>\n"
                  "</metadata>\n");
}

// The rule of the Ranzel titles holds in both forms: control characters (a
// line break, a tab) are left out of every text and attribute.
TEST(MetadataXml, ControlCharactersAreLeftOutOfEveryText) {
    metadata tags;
    add(tags, "TIT2", {"Two\r\nLines\tTab"});
    // The first TXXX text becomes the id attribute and the second becomes the element text; both
    // lose their control characters.
    add(tags, "TXXX", {"id\n", "x\ty"});
    const std::string frameForm = metadata::to3902Xml(tags, "").toStdString();
    EXPECT_NE(frameForm.find("<TIT2>TwoLinesTab</TIT2>"), std::string::npos) << frameForm;
    EXPECT_NE(frameForm.find("<TXXX id=\"id\">xy</TXXX>"), std::string::npos) << frameForm;
    EXPECT_NE(metadata::to3901Xml(tags).toStdString().find("<name>TwoLinesTab</name>"), std::string::npos);
    // The file-name path into the frame form follows the same rule.
    EXPECT_NE(metadata::filenameTo3902Xml("A\r\nB", "%N", "").toStdString().find("<TIT2>AB</TIT2>"),
              std::string::npos);
}

TEST(MetadataXml, FrameFormToSongForm) {
    // TENC has no slot in the song form and is dropped; the escaped ampersand stays escaped.
    const char *frameForm = "<?xml version=\"1.0\"?>\n<metadata><TENC>x</TENC><TIT2>A &amp; B</TIT2></metadata>";
    EXPECT_EQ(metadata::convert3902To3901(frameForm).toStdString(),
              xmlDeclaration + "<metadata>\n<song>\n\t\t<name>A &amp; B</name>\n</song>\n</metadata>\n");

    const char *full = "<metadata><TIT2>T</TIT2><TPE1>R</TPE1><TALB>L</TALB><TPE1>second</TPE1></metadata>";
    // Slots come out sorted by element name (album, artist, name), and the second TPE1 is ignored.
    EXPECT_EQ(metadata::convert3902To3901(full).toStdString(),
              xmlDeclaration +
                  "<metadata>\n<song>\n"
                  "\t\t<album>L</album>\n"
                  "\t\t<artist>R</artist>\n"
                  "\t\t<name>T</name>\n"
                  "</song>\n</metadata>\n");

    // A root other than metadata gives an empty song.
    EXPECT_EQ(metadata::convert3902To3901("<other><TIT2>T</TIT2></other>").toStdString(),
              xmlDeclaration + "<metadata>\n<song>\n</song>\n</metadata>\n");
}

TEST(MetadataXml, SongFormToFrameForm) {
    const char *songForm =
        "<metadata><length>0</length><song><name>N &lt;1&gt;</name><artist>R</artist><album>L</album>"
        "<year>1999</year></song></metadata>";
    // Only name, artist and album map to frames, and the year is dropped. The result lists TALB,
    // TPE1 and TIT2 in that order, with escapes kept.
    EXPECT_EQ(metadata::convert3901To3902(songForm).toStdString(),
              xmlDeclaration +
                  "<metadata>\n"
                  "\t\t<TALB>L</TALB>\n"
                  "\t\t<TPE1>R</TPE1>\n"
                  "\t\t<TIT2>N &lt;1&gt;</TIT2>\n"
                  "</metadata>\n");

    // Without the metadata root, nothing is carried over.
    EXPECT_EQ(metadata::convert3901To3902("<song><name>x</name></song>").toStdString(),
              xmlDeclaration + "<metadata>\n</metadata>\n");
}

TEST(MetadataXml, ConvertersRefuseMalformedDocuments) {
    // Text that is not XML, a mismatched closing tag and an empty string are each refused by both
    // converters.
    for (const char *bad : {"not xml", "<metadata><TIT2>x</metadata>", ""}) {
        EXPECT_THROW(metadata::convert3902To3901(bad), std::runtime_error) << bad;
        EXPECT_THROW(metadata::convert3901To3902(bad), std::runtime_error) << bad;
    }
    // An unclosed element is refused too, and its message must start with the parser prefix;
    // ADD_FAILURE flags a call that returns normally.
    try {
        metadata::convert3901To3902("<a>");
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        // rfind at position 0 can only match at the start, so this checks a prefix.
        EXPECT_EQ(std::string(e.what()).rfind("XML parser error: ", 0), 0u) << e.what();
    }
}

TEST(MetadataXml, ADJsDocumentIsReadAsTheTitleServerReadsATitleAndWrittenAgain) {
    // Bytes that form valid UTF-8 are kept whatever the declaration says, and any others are read
    // as Latin-1. References to control characters, surrogates, U+FFFE, values beyond U+10FFFF, or
    // numbers too large to hold are dropped. C1 controls, DEL, tab and line ends are left out.
    // Single-quoted attributes come back double-quoted, empty elements become open-close pairs,
    // and comments vanish.
    const struct {
        const char *what;
        std::string sent;
        bool songForm;
        std::string rebuilt;  // without the declaration of the frame form
    } cases[] = {
        {"valid UTF-8 is kept", "<metadata><TIT2>Caf\xC3\xA9 \xE6\x97\xA5</TIT2></metadata>", false,
         "<metadata>\n\t<TIT2>Caf\xC3\xA9 \xE6\x97\xA5</TIT2>\n</metadata>\n"},
        {"anything else is Latin-1", "<metadata><TIT2>Zlat\xE9in</TIT2><TPE1>\xD1" "and\xFA</TPE1></metadata>", false,
         "<metadata>\n\t<TIT2>Zlat\xC3\xA9in</TIT2>\n\t<TPE1>\xC3\x91" "and\xC3\xBA</TPE1>\n</metadata>\n"},
        {"whatever the declaration says",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><metadata><TIT2>Caf\xC3\xA9</TIT2></metadata>", false,
         "<metadata>\n\t<TIT2>Caf\xC3\xA9</TIT2>\n</metadata>\n"},
        {"a Latin-1 document that says so",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><metadata><TIT2>Caf\xE9</TIT2></metadata>", false,
         "<metadata>\n\t<TIT2>Caf\xC3\xA9</TIT2>\n</metadata>\n"},
        {"references to control characters and surrogates are dropped",
         "<metadata><song><name>A&#1;B&#x1F;C&#xD800;D&#55296;E&#xFFFE;F&#1114112;G&#99999999999;H</name></song>"
         "</metadata>",
         true, "<metadata>\n\t<song>\n\t\t<name>ABCDEFGH</name>\n\t</song>\n</metadata>\n"},
        {"other references are read; C1, DEL, TAB and line ends leave the text",
         "<metadata><song><name>&#233;&#xe9;&#x20AC; &#38;&#x3C; x&#9;y&#10;z&#x85;&#127;!</name></song></metadata>",
         true, "<metadata>\n\t<song>\n\t\t<name>\xC3\xA9\xC3\xA9\xE2\x82\xAC &amp;&lt; xyz!</name>\n\t</song>\n</metadata>\n"},
        {"a literal % and escapes stay text", "<metadata><TIT2>Mix 100%Cafe %41</TIT2></metadata>", false,
         "<metadata>\n\t<TIT2>Mix 100%Cafe %41</TIT2>\n</metadata>\n"},
        {"attributes, empty elements and comments",
         "<metadata a=\"x&quot;\xE9\"><!-- c --><TIT2/><TXXX id='k'>v</TXXX></metadata>", false,
         "<metadata a=\"x&quot;\xC3\xA9\">\n\t<TIT2></TIT2>\n\t<TXXX id=\"k\">v</TXXX>\n</metadata>\n"},
        {"control bytes as sent", "<metadata><TIT2>a\x01" "b\x7F" "c</TIT2></metadata>", false,
         "<metadata>\n\t<TIT2>abc</TIT2>\n</metadata>\n"},
    };
    for (const auto &c : cases) {
        // The song form is rebuilt without a declaration and the frame form with one.
        const std::string rebuilt = metadata::rebuiltXml(c.sent, c.songForm).toStdString();
        EXPECT_EQ(rebuilt, (c.songForm ? "" : xmlDeclaration) + c.rebuilt) << c.what;
        // Every reader gets the same valid title from it.
        EXPECT_NO_THROW((void)(c.songForm ? metadata::convert3901To3902(rebuilt)
                                          : metadata::convert3902To3901(rebuilt))) << c.what;
    }
    // Still no XML: refused, never passed on.
    for (const char *bad : {"", "<metadata><TIT2>x</metadata>", "plain text", "<a>&#X41;</a>", "<a>&bogus;</a>"})
        EXPECT_THROW((void)metadata::rebuiltXml(bad, false), std::runtime_error) << bad;
    // Metadata is never nested deep: a document of more than 32 levels is
    // refused (and a very deep one costs no deep recursion).
    const auto nested = [](int levels) {
        // Builds the given number of opening tags followed by as many closing tags, with loops
        // rather than recursion.
        return std::string() + [&] { std::string o; for (int i = 0; i < levels; ++i) o += "<a>"; return o; }() +
               [&] { std::string o; for (int i = 0; i < levels; ++i) o += "</a>"; return o; }();
    };
    // Thirty-two levels is the deepest document accepted; 33 levels and 100000 levels are both
    // refused.
    EXPECT_NO_THROW((void)metadata::rebuiltXml(nested(32), true));
    for (const int levels : {33, 100000})
        EXPECT_THROW((void)metadata::rebuiltXml(nested(levels), true), std::runtime_error) << levels;
}

// What a DJ or a relayed server sends is read within bounds and never
// written again longer than an output sends in one message, in either form.
TEST(MetadataXml, ARebuiltDocumentStaysWithinWhatAnOutputCanSend) {
    // Returns the refusal message, or "read" when rebuiltXml accepts the document.
    const auto refusal = [](const std::string &sent, bool songForm) {
        try {
            (void)metadata::rebuiltXml(sent, songForm);
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
        return std::string("read");
    };
    // Entities are never declared, so a few hundred bytes cannot expand.
    EXPECT_EQ(refusal("<!DOCTYPE metadata [<!ENTITY a \"<x/><x/><x/><x/>\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
                      "<metadata>&b;&b;&b;&b;</metadata>",
                      false),
              "XML parser error: a document type with an internal subset (entity declarations) is refused at line 1");

    // A root with elements − 1 empty children, so the document has exactly that many elements and
    // no attributes.
    const auto many = [](int elements) {
        std::string doc = "<metadata>";
        for (int i = 1; i < elements; ++i)
            doc += "<x/>";
        return doc + "</metadata>";
    };
    // A document at the node bound is accepted; one more element is refused with a message that
    // states the bound.
    EXPECT_EQ(refusal(many(static_cast<int>(metadata::xmlBounds.nodes)), true), "read");
    EXPECT_EQ(refusal(many(static_cast<int>(metadata::xmlBounds.nodes) + 1), true),
              "XML parser error: more than " + std::to_string(metadata::xmlBounds.nodes) +
                  " elements and attributes at line 1");

    // Texts near the limit, and one that escaping makes six times longer.
    const std::size_t limit = metadata::maxXmlBytes;
    // In both forms, a text 512 bytes under the limit is written again within the limit. It also
    // converts to the other form within the limit and stays at least limit − 512 bytes long, so
    // the text itself is kept.
    for (const bool songForm : {true, false}) {
        const auto document = [&](const std::string &text) {
            return songForm ? "<metadata><song><name>" + text + "</name></song></metadata>"
                            : "<metadata><TIT2>" + text + "</TIT2></metadata>";
        };
        const std::string fits = metadata::rebuiltXml(document(std::string(limit - 512, 'f')), songForm).toStdString();
        EXPECT_LE(fits.size(), limit);
        const std::string other = (songForm ? metadata::convert3901To3902(fits) : metadata::convert3902To3901(fits))
                                      .toStdString();
        EXPECT_LE(other.size(), limit);
        EXPECT_GE(other.size(), limit - 512);
        // A plain text 100 bytes under the limit leaves no room for the markup around it. limit /
        // 5 double quotes grow to 6 × limit / 5 once each becomes &quot;. Both are refused with a
        // message about the written length.
        for (const std::string &text : {std::string(limit - 100, 'l'), std::string(limit / 5, '"')}) {
            const std::string why = refusal(document(text), songForm);
            EXPECT_EQ(why.rfind("XML longer than ", 0), 0u) << why;
            EXPECT_NE(why.find(" bytes when written again"), std::string::npos) << why;
        }
    }
}
