// Built on both systems: it uses only the file stamp and the resolved path,
// which each system's file helpers give.
#include "foundation/fileUtils.h"

bool sameFile(const std::string &a, const std::string &b) {
    const fileStamp stampA = fileStampOf(a);
    const fileStamp stampB = fileStampOf(b);
    if (stampA.known && stampB.known)
        return stampA.volume == stampB.volume && stampA.file == stampB.file;
    const std::string whereA = realPath(a);
    const std::string whereB = realPath(b);
    if (whereA.empty() && whereB.empty())
        return a == b;
    return !whereA.empty() && whereA == whereB;
}
