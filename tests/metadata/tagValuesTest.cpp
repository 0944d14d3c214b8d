// Tag value records and the metaValue family: filling from field lists,
// one-line texts, the frame-form XML of every kind, clones and the frame
// value table.

#include "metadata/frameValueTable.h"
#include "metadata/metaValue.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <string>
#include <vector>

namespace {

// Builds the field list a frame value is filled from, one UTF-8 text per entry, in the given
// order.
ID3V2::fieldList fieldsOf(std::initializer_list<const char *> texts) {
    ID3V2::fieldList out;
    for (const char *t : texts)
        out.push_back(uniString::utf8(t));
    return out;
}

// makeFrameValue chooses the value's kind from the frame ID, and the tests below recover that kind
// with dynamic_cast or typeid.
std::unique_ptr<metadata::metaValue_base> make(const char *frameId, std::initializer_list<const char *> texts) {
    return makeFrameValue(frameId, fieldsOf(texts));
}

std::string xmlOf(const char *frameId, std::initializer_list<const char *> texts) {
    // The value is a temporary held by the unique_ptr and lives until the end of the full
    // expression, so its XML text is taken before it is destroyed.
    return make(frameId, texts)->toXML(frameId).toStdString();
}

std::string textOf(const char *frameId, std::initializer_list<const char *> texts) {
    return make(frameId, texts)->toString().toStdString();
}

// Bad text is refused while the value is being filled. The value is made and dropped at once, and
// only the message of a std::runtime_error is kept; "(no error)" marks text that was accepted.
std::string errorOf(const char *frameId, const char *text) {
    try {
        make(frameId, {text});
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

// Text before the first slash is the number and text after it is the total. A lone leading slash
// moves the total into the number ("/12" gives 12 with no total), anything after a second slash is
// dropped, and "//" leaves both parts empty.
TEST(TagValues, PartNumbers) {
    struct {
        const char *text;
        const char *number;
        const char *total;
    } cases[] = {
        {"7", "7", ""}, {"3/12", "3", "12"}, {"/12", "12", ""}, {"3/12/x", "3", "12"}, {"", "", ""}, {"//", "", ""},
    };
    for (const auto &c : cases) {
        const auto value = make("TRCK", {c.text});
        // A dynamic_cast to a reference throws std::bad_cast if TRCK was not made as a part value,
        // which fails the test rather than reading a wrong kind.
        const auto &part = dynamic_cast<const metadata::metaValue<ID3V2::part_t> &>(*value).value();
        EXPECT_EQ(part.number.toStdString(), c.number) << c.text;
        EXPECT_EQ(part.total.toStdString(), c.total) << c.text;
    }
    // The XML form carries the total as an attribute only when there is one, while the one-line
    // form shows only the number.
    EXPECT_EQ(xmlOf("TRCK", {"7"}), "<TRCK>7</TRCK>");
    EXPECT_EQ(xmlOf("TPOS", {"3/12"}), "<TPOS total=\"12\">3</TPOS>");
    EXPECT_EQ(textOf("TRCK", {"3/12"}), "3");
}

// The XML stops at the last part given and drops a trailing "-"; one-digit parts are kept as
// written. Out-of-range numbers such as month 13 or day 45 are accepted, and empty text gives
// empty XML.
TEST(TagValues, Timestamps) {
    struct {
        const char *text;
        const char *oneLine;
        const char *xml;
    } cases[] = {
        {"2004", "2004", "<TDRC><year>2004</year></TDRC>"},
        {"2004-", "2004", "<TDRC><year>2004</year></TDRC>"},
        {"2004-05", "2004-05", "<TDRC><year>2004</year><month>05</month></TDRC>"},
        {"2004-05-17T10:30:00", "2004-05-17T10:30:00",
         "<TDRC><year>2004</year><month>05</month><day>17</day><hour>10</hour><minute>30</minute>"
         "<second>00</second></TDRC>"},
        {"2004-5-7T1", "2004-5-7T1", "<TDRC><year>2004</year><month>5</month><day>7</day><hour>1</hour></TDRC>"},
        {"2004-13-45", "2004-13-45", "<TDRC><year>2004</year><month>13</month><day>45</day></TDRC>"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(textOf("TDRC", {c.text}), c.oneLine) << c.text;
        EXPECT_EQ(xmlOf("TDRC", {c.text}), c.xml) << c.text;
    }

    // The year needs exactly four digits, and two digits give a different message depending on
    // whether a dash follows. Other parts fail on three digits or none. A wrong separator names
    // the part being read, and TDRC and TDOR must give identical messages.
    struct {
        const char *text;
        const char *error;
    } errors[] = {
        {"04", "Wrong digit count for year"},
        {"20045", "Year has too many digits"},
        {"04-05", "Year has the wrong digit count"},
        {"2004-123", "Month has too many digits"},
        {"2004--05", "No digits for month"},
        {"2004-05-171", "Day has too many digits"},
        {"2004-05-T1", "No digits for day"},
        {"2004-05-17T101", "Hour has too many digits"},
        {"2004-05-17T:", "No digits for hour"},
        {"2004-05-17T10:301", "Minute has too many digits"},
        {"2004-05-17T10::", "No digits for minute"},
        {"2004-05-17T10:30:001", "Second has too many digits"},
        {"2004-05-17T10:30:00Z", "Unexpected character while processing second"},
        {"2004-05-17 10:30", "Unexpected character while processing day"},
        {"2004/05", "Unexpected character while processing year"},
        {"2004-05:", "Unexpected character while processing month"},
        {"2004-05-17T10-", "Unexpected character while processing hour"},
        {"2004-05-17T10:30-", "Unexpected character while processing minute"},
    };
    for (const auto &e : errors) {
        EXPECT_EQ(errorOf("TDRC", e.text), e.error) << e.text;
        EXPECT_EQ(errorOf("TDOR", e.text), e.error) << e.text;
    }
}

// "(n)" gives a v1 genre, and the first such value is the one-line text, otherwise that text is
// empty. "((" is a literal parenthesis, and text before a bracket group becomes its own entry with
// the trailing space kept. A leading space is trimmed, "()" yields nothing, and "&" is escaped in
// XML.
TEST(TagValues, Genres) {
    struct {
        const char *text;
        const char *oneLine;
        const char *xml;
    } cases[] = {
        {"(17)Rock", "17", "<TCON v1=\"17\">Rock</TCON>"},
        {"(17)(18)", "17", "<TCON v1=\"17\"></TCON><TCON v1=\"18\"></TCON>"},
        {"Rock", "", "<TCON>Rock</TCON>"},
        {"((Live)", "", "<TCON>(Live)</TCON>"},
        {"Rock (Live)", "Live", "<TCON>Rock </TCON><TCON v1=\"Live\"></TCON>"},
        {"()", "", ""},
        {" Pop", "", "<TCON>Pop</TCON>"},
        {"(13)Pop", "13", "<TCON v1=\"13\">Pop</TCON>"},
        {"R&B", "", "<TCON>R&amp;B</TCON>"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(textOf("TCON", {c.text}), c.oneLine) << c.text;
        EXPECT_EQ(xmlOf("TCON", {c.text}), c.xml) << c.text;
    }
    // An unclosed "(" anywhere in the text is refused, and the message ends with the whole
    // offending text.
    EXPECT_EQ(errorOf("TCON", "("), "fromStringList badly formed TCON data (");
    EXPECT_EQ(errorOf("TCON", "Pop(13"), "fromStringList badly formed TCON data Pop(13");
}

// One row per value kind. Some kinds give no XML at all when their main field is missing or empty
// (TXXX with only a description, USLT with empty text, POPM with no fields). Others still write an
// empty element (WXXX with only a description, COMM with only a language, APIC with no fields),
// and too few fields are never refused.
TEST(TagValues, FrameFormOfEveryKind) {
    struct {
        const char *frameId;
        std::initializer_list<const char *> fields;
        const char *oneLine;
        const char *xml;
    } cases[] = {
        {"TPE1", {"a", "b"}, "a", "<TPE1>a</TPE1><TPE1>b</TPE1>"},
        {"TIT2", {}, "", ""},
        {"TXXX", {"replaygain_track_gain", "-6.20 dB"}, "-6.20 dB",
         "<TXXX id=\"replaygain_track_gain\">-6.20 dB</TXXX>"},
        {"TXXX", {"desc"}, "", ""},
        {"TXXX", {"", "t"}, "t", "<TXXX>t</TXXX>"},
        {"WXXX", {"home", "http://x/?a=1&b=2"}, "http://x/?a=1&b=2",
         "<WXXX id=\"home\">http://x/?a=1&amp;b=2</WXXX>"},
        {"WXXX", {}, "", ""},
        {"WXXX", {"d"}, "", "<WXXX id=\"d\"></WXXX>"},
        {"COMM", {"eng", "", "nice"}, "nice", "<COMM language=\"eng\">nice</COMM>"},
        {"COMM", {"eng"}, "", "<COMM></COMM>"},
        {"USLT", {"eng", "v", "la la"}, "la la", "<USLT language=\"eng\" id=\"v\">la la</USLT>"},
        {"USLT", {"eng", "v", ""}, "", ""},
        {"APIC", {"image/png", "3", "cover", "AQID"}, "AQID",
         "<APIC mime=\"image/png\" id=\"cover\" type=\"3\">AQID</APIC>"},
        {"APIC", {}, "", "<APIC></APIC>"},
        {"GEOB", {"a/b", "f.bin", "obj", "AA=="}, "AA==",
         "<GEOB mime=\"a/b\" id=\"obj\" filename=\"f.bin\">AA==</GEOB>"},
        {"POPM", {"me@x", "255"}, "255",
         "<POPM><email>me@x</email><rating>255</rating><counter></counter></POPM>"},
        {"POPM", {}, "", ""},
        {"PRIV", {"owner", "AQ=="}, "AQ==", "<PRIV id=\"owner\">AQ==</PRIV>"},
        {"UFID", {"http://db", "MTIz"}, "MTIz", "<UFID id=\"http://db\">MTIz</UFID>"},
        {"MCDI", {"AQID"}, "AQID", "<MCDI>AQID</MCDI>"},
        {"PCNT", {"256"}, "256", "<PCNT>256</PCNT>"},
        {"TENC", {"x\"y'<z>"}, "x\"y'<z>", "<TENC>x&quot;y&apos;&lt;z&gt;</TENC>"},
    };
    for (const auto &c : cases) {
        const auto value = makeFrameValue(c.frameId, fieldsOf(c.fields));
        EXPECT_EQ(value->toString().toStdString(), c.oneLine) << c.frameId << " " << c.xml;
        EXPECT_EQ(value->toXML(c.frameId).toStdString(), c.xml) << c.frameId;

        // A clone is rebuilt from the kept fields and answers the same.
        const auto copy = value->clone();
        // typeid of a dereferenced polymorphic value gives its dynamic type, so a clone that came
        // out as a different class fails here.
        EXPECT_EQ(typeid(*copy), typeid(*value)) << c.frameId;
        EXPECT_EQ(copy->toXML(c.frameId), value->toXML(c.frameId)) << c.frameId;
        EXPECT_EQ(copy->toString(), value->toString()) << c.frameId;
        EXPECT_EQ(copy->toSimpleXML("x"), value->toSimpleXML("x")) << c.frameId;
    }
}

// toSimpleXML uses the given tag name and only the first field, with XML escaping. For TCON it
// holds the numeric genre, empty when the text has none, just like the one-line form.
TEST(TagValues, SimpleXml) {
    EXPECT_EQ(make("TPE1", {"a", "b"})->toSimpleXML("artist").toStdString(), "<artist>a</artist>");
    EXPECT_EQ(make("TPE1", {})->toSimpleXML("name").toStdString(), "<name></name>");
    EXPECT_EQ(make("TIT2", {"R&B <live>"})->toSimpleXML("name").toStdString(),
              "<name>R&amp;B &lt;live&gt;</name>");
    EXPECT_EQ(make("TCON", {"Pop"})->toSimpleXML("genre").toStdString(), "<genre></genre>");
    EXPECT_EQ(make("TCON", {"(13)Pop"})->toSimpleXML("genre").toStdString(), "<genre>13</genre>");
}

TEST(TagValues, FrameValueTableKinds) {
    const frameValueMap &table = frameValueTable();
    // The table holds exactly 15 prototypes, so adding or removing a frame kind must update this
    // count.
    EXPECT_EQ(table.size(), 15u);
    // Every prototype is empty and makes values of its own kind.
    for (const auto &row : table) {
        EXPECT_EQ(row.second->toString().toStdString(), "") << row.first;
        const auto made = makeFrameValue(row.first, {});
        EXPECT_EQ(typeid(*made), typeid(*row.second)) << row.first;
    }
    // TENC, PCNT and lower-case "tcon" all come out as plain text lists, the last showing that the
    // ID is matched with case kept. TDOR and TCON come out as timestamp and genre values.
    EXPECT_NE(dynamic_cast<const metadata::metaValue<ID3V2::textList> *>(make("TENC", {"x"}).get()), nullptr);
    EXPECT_NE(dynamic_cast<const metadata::metaValue<ID3V2::textList> *>(make("PCNT", {"1"}).get()), nullptr);
    EXPECT_NE(dynamic_cast<const metadata::metaValue<ID3V2::textList> *>(make("tcon", {"1"}).get()), nullptr);
    EXPECT_NE(dynamic_cast<const metadata::metaValue<ID3V2::timestamp_t> *>(make("TDOR", {"1999"}).get()), nullptr);
    EXPECT_NE(dynamic_cast<const metadata::metaValue<ID3V2::genreList> *>(make("TCON", {"1"}).get()), nullptr);
    // The field list is kept unchanged.
    const auto value = make("TRCK", {"3/12", "extra"});
    EXPECT_EQ(dynamic_cast<const metadata::metaValue<ID3V2::part_t> &>(*value).fields(),
              fieldsOf({"3/12", "extra"}));
}
