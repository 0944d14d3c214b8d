#include "foundation/xmlNode.h"

#include "foundation/textUtils.h"

#include <expat.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

// Expat's handlers call into this; it keeps the tree under construction and
// stops the parser when building fails, since no exception may cross expat's
// C frames.
struct xmlTreeBuilder {
    XML_Parser parser = nullptr;
    xmlNode::bounds limits{0, 0};
    std::unique_ptr<xmlNode> root;
    xmlNode *current = nullptr;
    std::exception_ptr failure;
    std::size_t nodes = 0;
    std::size_t textBytes = 0;
    // Set when the document type names an external DTD: an entity reference
    // may then be one expat skips (declared nowhere it reads).
    bool externalDtd = false;
    // The start tag being looked at, in the markup's own form.
    std::string *startTag = nullptr;

    static xmlTreeBuilder &of(void *userData) { return *static_cast<xmlTreeBuilder *>(userData); }

    // Keeps the first failure: expat may call a handler or two more before
    // it stops.
    void fail() noexcept {
        if (!failure)
            failure = std::current_exception();
        XML_StopParser(parser, XML_FALSE);
    }

    // Raises the parser error "<what> at line <n>".
    [[noreturn]] void refuse(const std::string &what) const {
        throw std::runtime_error("XML parser error: " + what + " at line " +
                                 std::to_string(XML_GetCurrentLineNumber(parser)));
    }

    // Counts what the tree is about to hold; raises before it goes past a bound.
    void take(std::size_t moreNodes, std::size_t moreBytes) {
        if (moreNodes > limits.nodes - nodes)
            refuse("more than " + std::to_string(limits.nodes) + " elements and attributes");
        if (moreBytes > limits.textBytes - textBytes)
            refuse("more than " + std::to_string(limits.textBytes) + " bytes of text");
        nodes += moreNodes;
        textBytes += moreBytes;
    }

    // An internal subset is where a document declares entities (and default
    // attributes); it is refused before expat reads it, so no declaration
    // is ever expanded. A document type that only names an external DTD
    // passes: expat reads no external entity unless asked to.
    static void XMLCALL startDoctype(void *userData, const XML_Char *, const XML_Char *systemId,
                                     const XML_Char *, int hasInternalSubset) noexcept {
        xmlTreeBuilder &self = of(userData);
        try {
            if (hasInternalSubset)
                self.refuse("a document type with an internal subset (entity declarations) is refused");
            self.externalDtd = systemId != nullptr;
        } catch (...) {
            self.fail();
        }
    }

    // An entity declared nowhere the parser reads (only an external DTD,
    // never read, could declare it): expat would skip the reference, and
    // what it stands for would be lost without a word.
    [[noreturn]] void refuseUndeclaredEntity() const {
        refuse("a reference to an entity that is not declared (an external DTD is never read) is refused");
    }

    static void XMLCALL skippedEntity(void *userData, const XML_Char *, int) noexcept {
        xmlTreeBuilder &self = of(userData);
        try {
            self.refuseUndeclaredEntity();
        } catch (...) {
            self.fail();
        }
    }

    // Collects the markup of the start tag under scrutiny (see startElement).
    static void XMLCALL markup(void *userData, const XML_Char *text, int length) noexcept {
        xmlTreeBuilder &self = of(userData);
        try {
            if (self.startTag && length > 0)
                self.startTag->append(text, static_cast<std::size_t>(length));
        } catch (...) {
            self.fail();
        }
    }

    // Expat drops an undeclared entity's reference in an attribute value
    // without telling any handler, so a start tag's own markup is read for
    // one: every "&" there starts a reference, and only the predefined
    // entities and character references are declared.
    void checkStartTagReferences() {
        std::string tag;
        startTag = &tag;
        XML_DefaultCurrent(parser);
        startTag = nullptr;
        for (std::size_t at = tag.find('&'); at != std::string::npos; at = tag.find('&', at + 1)) {
            const std::size_t end = tag.find(';', at);
            const std::string name = tag.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
            if (name.empty() || name[0] != '#') {
                if (name != "lt" && name != "gt" && name != "amp" && name != "apos" && name != "quot")
                    refuseUndeclaredEntity();
            }
        }
    }

    static void XMLCALL startElement(void *userData, const XML_Char *name, const XML_Char **atts) noexcept {
        xmlTreeBuilder &self = of(userData);
        try {
            if (self.externalDtd)
                self.checkStartTagReferences();
            const int specified = XML_GetSpecifiedAttributeCount(self.parser);
            std::size_t attributeBytes = 0;
            for (int i = 0; i + 1 < specified; i += 2)
                attributeBytes += std::strlen(atts[i]) + std::strlen(atts[i + 1]);
            self.take(1 + static_cast<std::size_t>(specified / 2), attributeBytes);
            auto node = std::make_unique<xmlNode>(name, std::string());
            xmlNode *raw = node.get();
            if (self.current) {
                raw->m_preserveSpace = self.current->m_preserveSpace;
                xmlNode::addChild(self.current, std::move(node));
            } else {
                // Expat reports only one root element; anything after it is an error.
                self.root = std::move(node);
            }
            for (int i = 0; i + 1 < specified; i += 2) {
                xmlNode::addAttribute(raw, xmlNode::attribute(atts[i], atts[i + 1]));
                if (std::strcmp(atts[i], "xml:space") == 0)
                    raw->m_preserveSpace = std::strcmp(atts[i + 1], "preserve") == 0;
            }
            self.current = raw;
        } catch (...) {
            self.fail();
        }
    }

    static void XMLCALL endElement(void *userData, const XML_Char *) noexcept {
        xmlTreeBuilder &self = of(userData);
        try {
            xmlNode *node = self.current;
            if (!node)
                return;
            if (!node->m_preserveSpace)
                node->m_text = stripWhitespace(node->m_text);
            if (node->m_parent)
                self.current = node->m_parent;
        } catch (...) {
            self.fail();
        }
    }

    static void XMLCALL characterData(void *userData, const XML_Char *text, int length) noexcept {
        xmlTreeBuilder &self = of(userData);
        try {
            if (!self.current || length <= 0)
                return;
            self.take(0, static_cast<std::size_t>(length));
            self.current->m_text.append(text, static_cast<std::size_t>(length));
        } catch (...) {
            self.fail();
        }
    }

    static void XMLCALL startCdata(void *userData) noexcept {
        xmlTreeBuilder &self = of(userData);
        if (self.current)
            self.current->m_preserveSpace = true;
    }
};

namespace {

struct parserDeleter {
    void operator()(XML_ParserStruct *p) const noexcept { XML_ParserFree(p); }
};

// expat's own text for its error code.
std::string expatErrorText(XML_Error code) {
    const XML_LChar *message = XML_ErrorString(code);
    return message ? message : "expat error " + std::to_string(static_cast<int>(code));
}

std::vector<std::string> splitPath(const std::string &path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Resolves the absolute-path prefix: moves node to the root and drops the
// first component when it names the root. False when it names another root.
bool resolveAbsolute(const std::string &path, const xmlNode *&node, std::vector<std::string> &parts) {
    if (path.empty() || path[0] != '/')
        return true;
    while (node->parent())
        node = node->parent();
    if (parts.empty())
        return true;
    if (parts.front() != node->name())
        return false;
    parts.erase(parts.begin());
    return true;
}

const xmlNode *walk(const xmlNode *node, const std::vector<std::string> &parts) {
    for (const std::string &raw : parts) {
        if (!node)
            break;
        const std::string part = stripWhitespace(raw);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            node = node->parent();
            continue;
        }
        const xmlNode *next = nullptr;
        for (const auto &child : node->children()) {
            if (child->name() == part) {
                next = child.get();
                break;
            }
        }
        node = next;
    }
    return node;
}

} // namespace

xmlNode::xmlNode(const std::string &name, const std::string &text) : m_name(name), m_text(text) {}

xmlNode::~xmlNode() {
    // Take the descendants apart one level at a time so that destroying any
    // single node never recurses.
    std::vector<std::unique_ptr<xmlNode>> pending;
    for (auto &child : m_children)
        pending.push_back(std::move(child));
    m_children.clear();
    while (!pending.empty()) {
        std::unique_ptr<xmlNode> node = std::move(pending.back());
        pending.pop_back();
        for (auto &child : node->m_children)
            pending.push_back(std::move(child));
        node->m_children.clear();
    }
}

void xmlNode::addChild(xmlNode *parent, std::unique_ptr<xmlNode> child) {
    child->m_parent = parent;
    parent->m_children.push_back(std::move(child));
}

void xmlNode::addAttribute(xmlNode *node, const attribute &pair) { node->m_attributes.push_back(pair); }

std::unique_ptr<xmlNode> xmlNode::parse(const void *bytes, int length, const bounds &limits) {
    return parse(bytes, length, limits, nullptr);
}

std::unique_ptr<xmlNode> xmlNode::parse(const void *bytes, int length, const bounds &limits, const char *encoding) {
    if (length < 0)
        throw std::runtime_error("XML parser error: negative document length");
    // A named encoding takes the place of the one the document declares.
    std::unique_ptr<XML_ParserStruct, parserDeleter> parser(XML_ParserCreate(encoding));
    if (!parser)
        throw std::runtime_error("XML parser error: could not create parser");
    xmlTreeBuilder builder;
    builder.parser = parser.get();
    builder.limits = limits;
    XML_SetUserData(parser.get(), &builder);
    XML_SetStartDoctypeDeclHandler(parser.get(), &xmlTreeBuilder::startDoctype);
    XML_SetElementHandler(parser.get(), &xmlTreeBuilder::startElement, &xmlTreeBuilder::endElement);
    XML_SetCharacterDataHandler(parser.get(), &xmlTreeBuilder::characterData);
    XML_SetStartCdataSectionHandler(parser.get(), &xmlTreeBuilder::startCdata);
    XML_SetSkippedEntityHandler(parser.get(), &xmlTreeBuilder::skippedEntity);
    // Expanding: the default handler must not stop any reference's expansion.
    XML_SetDefaultHandlerExpand(parser.get(), &xmlTreeBuilder::markup);

    const XML_Status status = XML_Parse(parser.get(), static_cast<const char *>(bytes), length, XML_TRUE);
    if (builder.failure)
        std::rethrow_exception(builder.failure);
    if (status != XML_STATUS_OK) {
        throw std::runtime_error("XML parser error: " + expatErrorText(XML_GetErrorCode(parser.get())) +
                                 " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
    return std::move(builder.root);
}

std::unique_ptr<xmlNode> xmlNode::parseString(const std::string &text, const bounds &limits) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::runtime_error("XML parser error: document too large");
    return parse(text.data(), static_cast<int>(text.size()), limits);
}

std::unique_ptr<xmlNode> xmlNode::parseUtf8(const std::string &text, const bounds &limits) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::runtime_error("XML parser error: document too large");
    return parse(text.data(), static_cast<int>(text.size()), limits, "UTF-8");
}

const xmlNode *xmlNode::findNode(const xmlNode *node, const std::string &path) {
    if (path.empty() || !node)
        return nullptr;
    std::vector<std::string> parts = splitPath(path);
    if (!resolveAbsolute(path, node, parts))
        return nullptr;
    return walk(node, parts);
}

std::list<const xmlNode *> xmlNode::findNodes(const xmlNode *node, const std::string &path) {
    std::list<const xmlNode *> found;
    if (path.empty() || !node)
        return found;
    std::vector<std::string> parts = splitPath(path);
    if (!resolveAbsolute(path, node, parts))
        return found;
    std::string last;
    if (!parts.empty()) {
        last = parts.back();
        parts.pop_back();
    }
    node = walk(node, parts);
    if (!node || last.empty())
        return found;
    for (const auto &child : node->children()) {
        if (child->name() == last)
            found.push_back(child.get());
    }
    return found;
}

xmlNode::attributeList::const_iterator xmlNode::findAttribute(const xmlNode *node, const std::string &name) {
    auto it = node->m_attributes.begin();
    for (; it != node->m_attributes.end(); ++it) {
        if (it->first == name)
            break;
    }
    return it;
}

std::string xmlNode::attributeOrDefault(const xmlNode *node, const std::string &name,
                                        const std::string &defaultValue) {
    if (!node)
        return defaultValue;
    const auto it = findAttribute(node, name);
    return it == node->m_attributes.end() ? defaultValue : it->second;
}

uniString::utf8 xmlNode::textUtf8(const xmlNode *node) {
    return node ? uniString::utf8(node->m_text) : uniString::utf8();
}

uniString::utf8 xmlNode::pathTextOrDefault(const xmlNode *node, const std::string &path,
                                           const uniString::utf8 &defaultValue) {
    const xmlNode *found = findNode(node, path);
    return found ? textUtf8(found) : defaultValue;
}
