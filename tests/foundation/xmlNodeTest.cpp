#include "foundation/xmlNode.h"

#include <gtest/gtest.h>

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
