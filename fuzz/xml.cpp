// The XML document reader, and the path queries over what it built. A
// malformed document, one that declares entities and one past the bounds
// raise std::runtime_error, as documented; a tree that is built never holds
// more than its bounds allow.
#include "foundation/xmlNode.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// Parses with limits; a tree that goes past them is a fault.
void parseWithin(const uint8_t *data, std::size_t size, const xmlNode::bounds &limits) {
    std::unique_ptr<xmlNode> root;
    try {
        root = xmlNode::parse(data, static_cast<int>(size), limits);
    } catch (const std::runtime_error &) {
        return;
    }
    std::size_t nodes = 0;
    std::size_t textBytes = 0;
    std::vector<const xmlNode *> pending{root.get()};
    while (!pending.empty()) {
        const xmlNode *node = pending.back();
        pending.pop_back();
        nodes += 1 + node->attributes().size();
        textBytes += node->text().size();
        for (const xmlNode::attribute &a : node->attributes())
            textBytes += a.first.size() + a.second.size();
        for (const auto &child : node->children())
            pending.push_back(child.get());
    }
    if (nodes > limits.nodes || textBytes > limits.textBytes)
        std::abort();
    // Walk what was built the way the callers do.
    for (const xmlNode *node : xmlNode::findNodes(root.get(), "/" + root->name() + "/event")) {
        (void)xmlNode::attributeOrDefault(node, "type", "");
        (void)xmlNode::pathTextOrDefault(node, "../song/name", "");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > INT_MAX)
        return 0;
    parseWithin(data, size, xmlNode::fileBounds);
    // Bounds small enough for the fuzzer's inputs to reach.
    parseWithin(data, size, xmlNode::bounds{16, 64});
    return 0;
}
