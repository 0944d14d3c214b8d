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
    std::unique_ptr<xmlNode> root;
    xmlNode *current = nullptr;
    std::exception_ptr failure;

    static xmlTreeBuilder &of(void *userData) { return *static_cast<xmlTreeBuilder *>(userData); }

    void fail() noexcept {
        failure = std::current_exception();
        XML_StopParser(parser, XML_FALSE);
    }

    static void XMLCALL startElement(void *userData, const XML_Char *name, const XML_Char **atts) noexcept {
        xmlTreeBuilder &self = of(userData);
        try {
            auto node = std::make_unique<xmlNode>(name, std::string());
            xmlNode *raw = node.get();
            if (self.current) {
                raw->m_preserveSpace = self.current->m_preserveSpace;
                xmlNode::addChild(self.current, std::move(node));
            } else {
                // Expat reports only one root element; anything after it is an error.
                self.root = std::move(node);
            }
            const int specified = XML_GetSpecifiedAttributeCount(self.parser);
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
            if (self.current && length > 0)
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

std::unique_ptr<xmlNode> xmlNode::parse(const void *bytes, int length) { return parse(bytes, length, nullptr); }

std::unique_ptr<xmlNode> xmlNode::parse(const void *bytes, int length, const char *encoding) {
    if (length < 0)
        throw std::runtime_error("XML parser error: negative document length");
    // A named encoding takes the place of the one the document declares.
    std::unique_ptr<XML_ParserStruct, parserDeleter> parser(XML_ParserCreate(encoding));
    if (!parser)
        throw std::runtime_error("XML parser error: could not create parser");
    xmlTreeBuilder builder;
    builder.parser = parser.get();
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), &xmlTreeBuilder::startElement, &xmlTreeBuilder::endElement);
    XML_SetCharacterDataHandler(parser.get(), &xmlTreeBuilder::characterData);
    XML_SetStartCdataSectionHandler(parser.get(), &xmlTreeBuilder::startCdata);

    const XML_Status status = XML_Parse(parser.get(), static_cast<const char *>(bytes), length, XML_TRUE);
    if (builder.failure)
        std::rethrow_exception(builder.failure);
    if (status != XML_STATUS_OK) {
        throw std::runtime_error("XML parser error: " + expatErrorText(XML_GetErrorCode(parser.get())) +
                                 " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
    return std::move(builder.root);
}

std::unique_ptr<xmlNode> xmlNode::parseString(const std::string &text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::runtime_error("XML parser error: document too large");
    return parse(text.data(), static_cast<int>(text.size()));
}

std::unique_ptr<xmlNode> xmlNode::parseUtf8(const std::string &text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        throw std::runtime_error("XML parser error: document too large");
    return parse(text.data(), static_cast<int>(text.size()), "UTF-8");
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
