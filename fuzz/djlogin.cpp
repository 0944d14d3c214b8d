// The ICY-style DJ login and header readers: the bytes a DJ's encoder sends,
// taken in pieces of the sizes the first byte picks (as they may arrive from
// the socket): one login line, split into name and password, then header
// lines up to the empty one, each examined for the stream type. A login line
// that is an HTTP request line gives its method (capitals only) and a path
// with no query and no login ("name:password@") wherever the target put it.
// Only the header buffer's overflow error may be raised.
#include "sources/djProtocolRanzel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const char *bytes = reinterpret_cast<const char *>(data);
    std::size_t pos = 1;
    std::string login;
    djLineStep step = djLineStep::incomplete;
    while (pos < size && step == djLineStep::incomplete) {
        const std::size_t count = std::min(piece, size - pos);
        std::size_t used = 0;
        step = takeLoginBytes(login, bytes + pos, count, used);
        if (used == 0 || used > count)
            std::abort();
        pos += used;
    }
    if (step != djLineStep::complete)
        return 0;
    if (login.size() > djLoginMaxLength)
        std::abort();
    std::string method, path;
    if (parseHttpRequestLine(login, method, path)) {
        // A login in the target is never kept, wherever it stands: no "@"
        // after a ":" or a "//" ("http://u:pw@h", "u:pw@h", "/a/b:pw@c").
        const std::string::size_type at = path.rfind('@');
        if (at != std::string::npos && path.find_first_of(':') < at)
            std::abort();
        const std::string::size_type authority = path.find("//");
        if (authority != std::string::npos && at != std::string::npos && authority < at)
            std::abort();
        if (method.empty() || path.find('?') != std::string::npos ||
            method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
            std::abort();
    }
    std::string user, password;
    if (splitUserPassword(login, user, password) && user.find(':') != std::string::npos)
        std::abort();
    buffer<char, nullLock> line(djRanzelBufferBytes);
    std::string type = "mpeg", extension = "mp3";
    try {
        while (pos < size) {
            const std::size_t count = std::min(piece, size - pos);
            std::size_t used = 0;
            const djLineStep s = takeICYLineBytes(line, bytes + pos, count, used);
            if (used == 0 || used > count)
                std::abort();
            pos += used;
            if (s == djLineStep::complete) {
                if (line.pending() == 0)
                    break;
                (void)parseICYLine(line.contents(), type, extension);
                line.clear();
            }
        }
    } catch (const std::runtime_error &) {
        if (line.freeSpace() != 0)
            std::abort();  // only a full line overflows
    }
    (void)isPlayableDJStreamType(type);
    return 0;
}
