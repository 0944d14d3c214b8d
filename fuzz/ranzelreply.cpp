// The Ranzel 1 server's answers: the login reply, read byte by byte as the
// stream's reply state reads it from its socket (a line at a time, the
// first line deciding the login, an empty line ending the reply), and the
// answer to a title update. Nothing is raised.
#include "broadcast/ranzelMetadata.h"
#include "broadcast/ranzelStream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    std::string line;
    int lines = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const ranzelStream::replyByte taken = ranzelStream::takeReplyByte(static_cast<char>(data[i]), line);
        if (line.size() > ranzelStream::messageCapacity)
            std::abort();  // the line buffer is bounded
        if (taken == ranzelStream::replyByte::tooLong)
            break;
        if (taken == ranzelStream::replyByte::lineEnded) {
            if (line.empty())
                break;  // end of the reply: the header block follows
            if (lines++ == 0 && !ranzelStream::loginAccepted(line))
                break;
            line.clear();
        }
    }
    // The title update answer: the first KiB, as received.
    const std::string reply(reinterpret_cast<const char *>(data), std::min<std::size_t>(size, 1023));
    std::string firstLine;
    (void)ranzelMetadata::titleReplyAccepted(reply, firstLine);
    // The status whose number picks a failure line's hint: three digits or none.
    const int status = ranzelMetadata::replyStatus(firstLine);
    if (status != -1 && (status < 0 || status > 999))
        std::abort();
    return 0;
}
