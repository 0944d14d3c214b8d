// The XML document reader, and the path queries over what it built. A
// malformed document raises std::runtime_error, as documented.
#include "foundation/xmlNode.h"

#include <climits>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > INT_MAX)
        return 0;
    try {
        const std::unique_ptr<xmlNode> root = xmlNode::parse(data, static_cast<int>(size));
        // Walk what was built the way the callers do.
        for (const xmlNode *node : xmlNode::findNodes(root.get(), "/" + root->name() + "/event")) {
            (void)xmlNode::attributeOrDefault(node, "type", "");
            (void)xmlNode::pathTextOrDefault(node, "../song/name", "");
        }
    } catch (const std::runtime_error &) {
    }
    return 0;
}
