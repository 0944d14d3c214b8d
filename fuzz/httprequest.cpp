// The admin HTTP server's request reader: the bytes a client sends, taken in
// pieces of the sizes the first byte picks (as they may arrive from the
// socket), read as one request after another (pipelining) until the bytes
// end or a request is refused. Nothing is raised; a body never exceeds its
// limit, no chunk is taken that would pass it, and the reader never reads
// past what it was given.
#include "web/httpRequestReader.h"
#include "web/httpServer_RequestEntry.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::string buffer;
    std::size_t pos = 0;
    auto entry = std::make_unique<httpServer_RequestEntry>();
    httpRequestReader reader;
    reader.start(*entry);
    for (std::size_t at = 1; at < size;) {
        const std::size_t count = std::min(piece, size - at);
        buffer.append(reinterpret_cast<const char *>(data) + at, count);
        at += count;
        for (;;) {
            const httpRequestReader::phase p = reader.parse(buffer, pos);
            if (pos > buffer.size() || entry->body.size() > httpRequestReader::maxBody)
                std::abort();
            // A chunk under way was checked against the limit before it was
            // taken (a size that wrapped the total would show as negative).
            if (p == httpRequestReader::phase::chunkContent &&
                (entry->contentLength < 0 || static_cast<std::size_t>(entry->contentLength) > httpRequestReader::maxBody))
                std::abort();
            if (p == httpRequestReader::phase::failed)
                return 0;
            if (p != httpRequestReader::phase::complete)
                break;
            // The next request starts with the bytes after this one.
            buffer.erase(0, pos);
            pos = 0;
            entry = std::make_unique<httpServer_RequestEntry>();
            reader.start(*entry);
        }
    }
    return 0;
}
