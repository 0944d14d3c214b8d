#include "foundation/xmlNode.h"

#include <gtest/gtest.h>

#include "support/testSupport.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string parseError(const std::string &doc) {
    try {
        xmlNode::parseString(doc);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "no error";
}

const xmlNode *child(const xmlNode *node, std::size_t index) {
    auto it = node->children().begin();
    std::advance(it, index);
    return it->get();
}

const char *const eventList =
    "<?xml version=\"1.0\"?>\n"
    "<eventlist>\n"
    "  <event type=\"dj\" id=\"1\"><name>first</name></event>\n"
    "  <other/>\n"
    "  <event type=\"relay\"><name>second</name><when><day>mon</day></when></event>\n"
    "</eventlist>\n";

} // namespace

TEST(xmlNodeParse, BuildsTreeWithAttributesInDocumentOrder) {
    const auto root = xmlNode::parseString(eventList);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name(), "eventlist");
    EXPECT_EQ(root->parent(), nullptr);
    ASSERT_EQ(root->children().size(), 3u);
    const xmlNode *first = child(root.get(), 0);
    EXPECT_EQ(first->name(), "event");
    EXPECT_EQ(first->parent(), root.get());
    const std::vector<xmlNode::attribute> attrs(first->attributes().begin(), first->attributes().end());
    EXPECT_EQ(attrs, (std::vector<xmlNode::attribute>{{"type", "dj"}, {"id", "1"}}));
    EXPECT_EQ(xmlNode::attributeOrDefault(first, "id", "none"), "1");
    EXPECT_EQ(xmlNode::attributeOrDefault(first, "ID", "none"), "none");
    EXPECT_EQ(xmlNode::findAttribute(first, "missing"), first->attributes().end());
    EXPECT_EQ(xmlNode::textUtf8(child(first, 0)), uniString::utf8("first"));
}

TEST(xmlNodeParse, WhitespaceAndCdataRules) {
    struct Case {
        const char *doc;
        std::string rootText;
        std::string childText;
    };
    const std::vector<Case> cases = {
        // Two pieces of text joined, then stripped at both ends.
        {"<a> x <b> q </b> y </a>", "x  y", "q"},
        {"<a xml:space=\"preserve\"> x <b> q </b> y </a>", " x  y ", " q "},
        {"<a xml:space=\"preserve\"> x <b xml:space=\"default\"> q </b> y </a>", " x  y ", "q"},
        {"<a xml:space=\"default\"> x <b xml:space=\"preserve\"> q </b> y </a>", "x  y", " q "},
        // A CDATA section keeps the whole text of its element, spaces around it included.
        {"<a> x <![CDATA[ <raw> ]]> <b> q </b></a>", " x  <raw>  ", " q "},
        {"<a><b> q </b> <![CDATA[c]]> </a>", " c ", "q"},
        // Entities and character references arrive decoded; bytes above 0x7F never count as space.
        {"<a>&#x20;&lt;&amp;&#233;\xC2\xA0<b/></a>", "<&\xC3\xA9\xC2\xA0", ""},
        {"<a>\t\r\n x\n<!-- note --> y\t<?pi data?><b/></a>", "x\n y", ""},
    };
    for (const Case &c : cases) {
        const auto root = xmlNode::parseString(c.doc);
        ASSERT_TRUE(root) << c.doc;
        EXPECT_EQ(root->text(), c.rootText) << c.doc;
        ASSERT_EQ(root->children().size(), 1u) << c.doc;
        EXPECT_EQ(child(root.get(), 0)->text(), c.childText) << c.doc;
    }
}

TEST(xmlNodeParse, OtherEncodingsArriveAsUtf8) {
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>";
    EXPECT_EQ(xmlNode::parseString(latin1)->text(), "caf\xC3\xA9");
    // UTF-16 little-endian with a byte-order mark.
    const std::string utf16({'\xFF', '\xFE', '<', 0, 'a', 0, '>', 0, '\xE9', 0, '<', 0, '/', 0, 'a', 0, '>', 0});
    EXPECT_EQ(xmlNode::parseString(utf16)->text(), "\xC3\xA9");
}

TEST(xmlNodeParse, ErrorsNameExpatTextAndLine) {
    struct Case {
        std::string doc;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "XML parser error: no element found at line 1"},
        {"<a>\n<b>\n</a>", "XML parser error: mismatched tag at line 3"},
        {"<a/>\n<b/>", "XML parser error: junk after document element at line 2"},
        {"<a x=\"1\" x=\"2\"/>", "XML parser error: duplicate attribute at line 1"},
        {"<?xml version=\"1.0\" encoding=\"KOI8-R\"?><a/>", "XML parser error: unknown encoding at line 1"},
        {"<a>\n\n<b>", "XML parser error: no element found at line 3"},
        {std::string("<a>\0</a>", 8), "XML parser error: not well-formed (invalid token) at line 1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseError(c.doc), c.message);
}

// No document declares an entity: the internal subset, where any
// declaration would be, is refused before it is read, however small.
TEST(xmlNodeParse, AnInternalSubsetIsRefusedWithItsEntityDeclarations) {
    const std::string refused = "a document type with an internal subset (entity declarations) is refused";
    const std::vector<std::string> docs = {
        // Nested expansion: a few hundred bytes for millions of elements.
        "<!DOCTYPE m [<!ENTITY a \"<x/><x/><x/><x/><x/><x/><x/><x/><x/><x/>\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
        "<m>&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;</m>",
        "<!DOCTYPE m [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><m>&e;</m>",
        "<!DOCTYPE m [<!ENTITY % p \"<!ENTITY q 'x'>\"> %p;]><m>&q;</m>",
        "<!DOCTYPE m [<!ATTLIST m added CDATA \"default\">]><m/>",
        "<!DOCTYPE m []><m/>",
    };
    for (const std::string &doc : docs)
        EXPECT_EQ(parseError(doc), "XML parser error: " + refused + " at line 1") << doc;
    EXPECT_EQ(parseError("<?xml version=\"1.0\"?>\n<!DOCTYPE m\n[<!ENTITY a \"b\">]><m/>"),
              "XML parser error: " + refused + " at line 3");
}

// A document type that only names an external DTD (as cross-domain policy
// files do) is read, and the DTD never is: its default attribute is not
// added, and a reference to its entity is refused rather than skipped (what
// it stands for would be lost), in text as in an attribute value. The
// predefined entities and character references are read as ever.
TEST(xmlNodeParse, AnExternalDtdIsNamedButNeverRead) {
    testsupport::TempDir dir;
    const std::string dtd = dir.write("policy.dtd", "<!ENTITY e \"expanded\">\n<!ATTLIST m added CDATA \"x\">\n");
    const std::string refused =
        "XML parser error: a reference to an entity that is not declared (an external DTD is never read) is refused";
    for (const std::string &doctype :
         {"<!DOCTYPE m SYSTEM \"" + dtd + "\">", "<!DOCTYPE m SYSTEM \"file://" + dtd + "\">",
          std::string("<!DOCTYPE m PUBLIC \"-//Example//DTD Policy//EN\" \"http://127.0.0.1:9/policy.dtd\">")}) {
        const std::string head = "<?xml version=\"1.0\"?>\n" + doctype + "\n";
        const auto root = xmlNode::parseString(head + "<m v=\"&lt;&#65;&amp;e;\">[&gt;&#x42;&amp;e;]<n/></m>");
        ASSERT_TRUE(root) << doctype;
        EXPECT_EQ(root->name(), "m");
        EXPECT_EQ(root->text(), "[>B&e;]") << doctype;
        ASSERT_EQ(root->attributes().size(), 1u) << doctype;
        EXPECT_EQ(root->attributes().front().second, "<A&e;") << doctype;
        EXPECT_EQ(root->children().size(), 1u);
        const struct {
            std::string body;
            int line;
        } undeclared[] = {
            {"<m>[&e;]<n/></m>", 3},
            {"<eventlist>&e;<event/></eventlist>", 3},
            {"<m><n\nv=\"x&e;y\"/></m>", 3},  // the start tag's line
            {"<m w=\"&#65;\"><n v='&amp;&e;'/></m>", 3},
        };
        for (const auto &c : undeclared)
            EXPECT_EQ(parseError(head + c.body), refused + " at line " + std::to_string(c.line)) << doctype << c.body;
    }
}

// The bounds hold while the tree is built: the node or byte past them stops
// the parse, and a document at them is read whole.
TEST(xmlNodeParse, BoundsOnNodesAndTextStopTheParse) {
    const xmlNode::bounds small{4, 10};
    struct Case {
        std::string doc;
        std::string message;  // empty: read
    };
    const std::vector<Case> cases = {
        {"<a><b/><c/><d/></a>", ""},
        {"<a><b/><c/><d/><e/></a>", "more than 4 elements and attributes at line 1"},
        {"<a x=\"\"><b y=\"\"/></a>", ""},
        {"<a x=\"\"><b/>\n<c y=\"\"/></a>", "more than 4 elements and attributes at line 2"},
        {"<a>0123456789</a>", ""},
        {"<a>01234<b>56789</b></a>", ""},
        {"<a>01234<b>56789</b>\n</a>", "more than 10 bytes of text at line 1"},
        {"<a>&#233;&#233;&#233;&#233;&#233;</a>", ""},
        {"<a>&#233;&#233;&#233;&#233;&#233;&#233;</a>", "more than 10 bytes of text at line 1"},
        {"<a xy=\"12345678\"/>", ""},
        {"<a xyz=\"12345678\"/>", "more than 10 bytes of text at line 1"},
    };
    for (const Case &c : cases) {
        std::string error;
        try {
            EXPECT_TRUE(xmlNode::parseString(c.doc, small)) << c.doc;
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.message.empty() ? "" : "XML parser error: " + c.message) << c.doc;
    }

    // A calendar of 10,000 events is far within the bounds of a file; a
    // million empty elements are not.
    std::string calendar = "<eventlist>\n";
    for (int i = 0; i < 10000; ++i) {
        calendar += "<event type=\"dj\"><dj archive=\"1\">dj" + std::to_string(i) +
                    "</dj><calendar startdate=\"2030/01/01\" starttime=\"10:00:00\" duration=\"01:00:00\" "
                    "timeoffset=\"00:00:00\" repeat=\"0\"/></event>\n";
    }
    EXPECT_EQ(xmlNode::parseString(calendar + "</eventlist>\n")->children().size(), 10000u);
    std::string flat = "<a>";
    for (int i = 0; i < 1000000; ++i)
        flat += "<b/>";
    EXPECT_EQ(parseError(flat + "</a>"), "XML parser error: more than " +
                                              std::to_string(xmlNode::fileBounds.nodes) +
                                              " elements and attributes at line 1");
}

TEST(xmlNodeParse, ParseTakesLengthNotTerminator) {
    const char buffer[] = "<a>text</a>trailing garbage";
    const auto root = xmlNode::parse(buffer, 11);
    EXPECT_EQ(root->text(), "text");
    EXPECT_THROW(xmlNode::parse(buffer, static_cast<int>(sizeof buffer - 1)), std::runtime_error);
    EXPECT_THROW(xmlNode::parse(buffer, -1), std::runtime_error);
}

TEST(xmlNodePaths, FindNode) {
    const auto root = xmlNode::parseString(eventList);
    const xmlNode *first = child(root.get(), 0);
    const xmlNode *second = child(root.get(), 2);
    const xmlNode *day = child(child(second, 1), 0);
    struct Case {
        const xmlNode *from;
        std::string path;
        const xmlNode *expected;
    };
    const std::vector<Case> cases = {
        {root.get(), "/eventlist/event", first},
        {day, "/eventlist/event", first},
        {day, "/eventlist/event/name", child(first, 0)},
        {root.get(), "event", first},
        {root.get(), "event//name/", child(first, 0)},
        {root.get(), " event / name ", child(first, 0)},
        {root.get(), "./event/.", first},
        {day, "..", child(second, 1)},
        {day, "../../name", child(second, 0)},
        {root.get(), "..", nullptr},
        {root.get(), "../eventlist", nullptr},
        {day, "/", root.get()},
        {day, "//", root.get()},
        {root.get(), "", nullptr},
        {nullptr, "event", nullptr},
        {root.get(), "missing", nullptr},
        {root.get(), "Event", nullptr},
        // The root name of an absolute path is compared unstripped.
        {root.get(), "/ eventlist/event", nullptr},
        {root.get(), "/calendar/event", nullptr},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xmlNode::findNode(c.from, c.path), c.expected) << "path '" << c.path << "'";
}

TEST(xmlNodePaths, FindNodesAndPathText) {
    const auto root = xmlNode::parseString(eventList);
    const xmlNode *first = child(root.get(), 0);
    const xmlNode *second = child(root.get(), 2);
    const std::list<const xmlNode *> events{first, second};
    EXPECT_EQ(xmlNode::findNodes(root.get(), "/eventlist/event"), events);
    EXPECT_EQ(xmlNode::findNodes(child(first, 0), "/eventlist/event"), events);
    EXPECT_EQ(xmlNode::findNodes(root.get(), "event"), events);
    EXPECT_EQ(xmlNode::findNodes(root.get(), "event/name").size(), 1u);
    EXPECT_TRUE(xmlNode::findNodes(root.get(), "/eventlist").empty());
    EXPECT_TRUE(xmlNode::findNodes(root.get(), "/other/event").empty());
    EXPECT_TRUE(xmlNode::findNodes(root.get(), " event ").empty());
    EXPECT_TRUE(xmlNode::findNodes(root.get(), "event/..").empty());
    EXPECT_TRUE(xmlNode::findNodes(root.get(), "").empty());
    EXPECT_TRUE(xmlNode::findNodes(nullptr, "event").empty());

    const uniString::utf8 fallback("none");
    EXPECT_EQ(xmlNode::pathTextOrDefault(second, "when/day", fallback), uniString::utf8("mon"));
    EXPECT_EQ(xmlNode::pathTextOrDefault(root.get(), "event/when/hour", fallback), fallback);
    EXPECT_EQ(xmlNode::pathTextOrDefault(nullptr, "event", fallback), fallback);
    EXPECT_EQ(xmlNode::pathTextOrDefault(root.get(), "other", fallback), uniString::utf8(""));
}

TEST(xmlNodeParse, DeepNestingIsParsedAndFreedWithoutRecursion) {
    const int depth = 200000;
    std::string doc;
    for (int i = 0; i < depth; ++i)
        doc += "<n>";
    doc += "deep";
    for (int i = 0; i < depth; ++i)
        doc += "</n>";
    auto root = xmlNode::parseString(doc);
    const xmlNode *node = root.get();
    int levels = 1;
    while (!node->children().empty()) {
        node = node->children().front().get();
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(node->text(), "deep");
    root.reset();
}
