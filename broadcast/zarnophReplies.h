#pragma once
// How a Zarnoph source judges the server's reply to each of its requests:
// the expected message type, the fields a reply needs, what a refusal means
// and the texts of every failure. A function over the received frame, so
// the rules can be checked and fuzzed without a socket.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarnoph {

// The requests that wait for a reply.
enum class request {
    cipherKey,       // 0x1009: the value is the key (at most 256 bytes)
    authenticate,    // 0x1001: needs 3 fields; a NAK's reason is the third
    mimeType,        // 0x1040
    broadcastSetup,  // 0x1002
    bufferSize,      // 0x1003: the value is the server's buffer in KB
    payloadSize,     // 0x1008: the grant, 7 to 16377
    icyName,         // 0x1100-0x1103: a NAK only warns
    icyGenre,
    icyUrl,
    icyPub,
    flushMetadata,   // 0x1006
    standby,         // 0x1004
    fileTransfer,    // 0x1050: a NAK fails the file, not the connection
};

// The smallest payload grant that leaves room for title data (a fragment
// header and one byte).
constexpr int32_t minimumPayload = 7;

struct replyVerdict {
    std::string failure;  // why the exchange fails; empty when it goes on
    std::string warning;  // a refusal that is only logged
    std::string value;    // the key or the buffer size, as received
    int32_t grant = 0;    // the accepted payload size (payloadSize only)
    bool ok() const { return failure.empty(); }
};

// Judges one complete reply frame (as frameReader collected it) to req.
// Texts taken from the reply are cleaned for the log. Never throws.
replyVerdict judgeReply(request req, const char *frame, std::size_t length);

} // namespace zarnoph
