#pragma once
// A small read-only XML document model over expat.
//
// xmlNode::parse turns a whole document into a tree of elements; callers pick
// nodes out with slash-separated paths and read names, attributes and text.
// All texts are UTF-8 whatever encoding the document declares (expat reads
// UTF-8, UTF-16, ISO-8859-1 and US-ASCII). Each parse builds a private tree,
// so threads may parse at once; a finished tree is only read and holds no
// lock. Pointers returned by the queries point into the tree and stay valid
// as long as its root lives.

#include "foundation/uniString.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <utility>

class xmlNode {
public:
    typedef std::pair<std::string, std::string> attribute;
    typedef std::list<attribute> attributeList;
    typedef std::list<std::unique_ptr<xmlNode>> childList;

    // A node with that name and text; no attributes, parent or children.
    xmlNode(const std::string &name, const std::string &text);
    // Deletes the whole subtree (without deep recursion, so a very deeply
    // nested document cannot exhaust the stack).
    ~xmlNode();
    xmlNode(const xmlNode &) = delete;
    xmlNode &operator=(const xmlNode &) = delete;

    // The element name exactly as written, a prefix included.
    const std::string &name() const { return m_name; }
    // The attributes written in the document, in document order.
    const attributeList &attributes() const { return m_attributes; }
    // The element's own character data (text of children belongs to them).
    const std::string &text() const { return m_text; }
    // The enclosing element; null for the root.
    const xmlNode *parent() const { return m_parent; }
    // The child elements in document order; the node owns them.
    const childList &children() const { return m_children; }
    // When set, text keeps its leading and trailing whitespace.
    bool preserveSpace() const { return m_preserveSpace; }

    // Sets the child's parent and appends it to parent's children.
    static void addChild(xmlNode *parent, std::unique_ptr<xmlNode> child);
    // Appends a (name, value) pair to node's attributes.
    static void addAttribute(xmlNode *node, const attribute &pair);

    // What one document may build: a parse that would go past either bound
    // stops there, and nothing is returned.
    struct bounds {
        // Elements and attributes, each counting one.
        std::size_t nodes;
        // Character data (whitespace between elements included), attribute
        // names and values, in UTF-8 bytes.
        std::size_t textBytes;
    };
    // The bounds of a document read from a file (the calendar, a policy
    // file): far above what any such file holds (a calendar of 10,000
    // events has about 110,000 nodes), and a tree of at most some 55 MB.
    static constexpr bounds fileBounds{250000, 8u << 20};

    // Parses a whole document of length bytes (no terminating zero needed)
    // and returns its root. A document that is not well-formed (an empty
    // buffer, text after the root, a mismatched tag, an unknown encoding, a
    // repeated attribute...) raises std::runtime_error
    // "XML parser error: <expat's text> at line <n>"; nothing is returned.
    //
    // Entities are never declared: a document type with an internal subset
    // (the only place a read document could declare an entity or a default
    // attribute) raises "XML parser error: a document type with an internal
    // subset (entity declarations) is refused at line <n>". A document type
    // that only names an external DTD is read, and nothing external is ever
    // fetched. A document that would build more than limits allow raises
    // "XML parser error: more than <n> elements and attributes at line <l>"
    // or "... more than <n> bytes of text at line <l>", checked as the tree
    // is built.
    //
    // Whitespace: when an element ends, its text is stripped of leading and
    // trailing ASCII whitespace unless preserveSpace is set. An attribute
    // xml:space="preserve" sets it (any other value clears it), a CDATA
    // section sets it for the element that holds it, and a child starts with
    // its parent's value at the moment the child starts.
    static std::unique_ptr<xmlNode> parse(const void *bytes, int length, const bounds &limits = fileBounds);
    static std::unique_ptr<xmlNode> parseString(const std::string &text, const bounds &limits = fileBounds);
    // parseString for a text known to be UTF-8, whatever encoding the
    // document declares.
    static std::unique_ptr<xmlNode> parseUtf8(const std::string &text, const bounds &limits = fileBounds);

    // Paths are components separated by "/"; empty components are dropped.
    // A path that starts with "/" is absolute: its first component must equal
    // the root's name (unstripped), and "/" alone names the root. The other
    // components are stripped of whitespace; "." stays, ".." goes to the
    // parent (null above the root), any other name goes to the first child of
    // that name. Names compare byte for byte.

    // The node at path below node; null when node is null, the path is empty
    // or leads nowhere.
    static const xmlNode *findNode(const xmlNode *node, const std::string &path);
    // All children named by the path's last component (taken unstripped;
    // "." and ".." there match nothing) of the node that the other components
    // lead to, in document order.
    static std::list<const xmlNode *> findNodes(const xmlNode *node, const std::string &path);

    // The first attribute of exactly that name, or attributes().end(); node
    // must not be null.
    static attributeList::const_iterator findAttribute(const xmlNode *node, const std::string &name);
    // The value of that attribute, or defaultValue when there is none (or node is null).
    static std::string attributeOrDefault(const xmlNode *node, const std::string &name,
                                          const std::string &defaultValue);
    // The node's character data, byte for byte (empty for a null node).
    static uniString::utf8 textUtf8(const xmlNode *node);
    // The character data of the node at path below node, or defaultValue when
    // node is null or nothing is found there.
    static uniString::utf8 pathTextOrDefault(const xmlNode *node, const std::string &path,
                                             const uniString::utf8 &defaultValue);

private:
    friend struct xmlTreeBuilder;

    // parse with the encoding named (null: as the document declares it).
    static std::unique_ptr<xmlNode> parse(const void *bytes, int length, const bounds &limits,
                                          const char *encoding);

    std::string m_name;
    attributeList m_attributes;
    std::string m_text;
    xmlNode *m_parent = nullptr;
    childList m_children;
    bool m_preserveSpace = false;
};
