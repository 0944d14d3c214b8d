/*
 * Judges a server reply frame against a per-request rule. The frame is parsed into fields and a
 * message type, then checked in this order: a parse failure, a wrong type, too few fields, a NAK,
 * and a first field other than ACK. Only an accepted reply reaches the request-specific checks on
 * the key, the buffer size or the payload grant. The rule table supplies the expected type, the
 * field counts and the words spliced into each failure text. The verdict's failure text is empty
 * when the exchange may go on.
 */
#include "broadcast/zarnophReplies.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "broadcast/zarnophFrame.h"
#include "foundation/logger.h"

namespace zarnoph {

namespace {

// One row per request: the expected message type, the words each failure text is built from, and
// how many fields are checked and when.
struct replyRule {
    uint16_t type;
    const char *context;  // "Unexpected message type (<n>) in <context> response."
    const char *shape;    // "Badly formed <shape> response. Needs ..."
    const char *refusal;  // "<refusal> failed because <reason>"
    const char *unknown;  // "Unknown <unknown> response [<first field>]"
    std::size_t fields;   // fields a reply needs; a NAK's reason is the last
    bool countAlways;     // false: only a NAK needs them
    // Set for the ICY requests: their NAK fills the verdict's warning instead of its failure, so
    // the verdict stays ok.
    bool nakWarnsOnly;
};

// The row is picked by the request's numeric value, so the rows must stay in the enumeration's
// order.
const replyRule &ruleFor(request req) {
    static const replyRule rules[] = {
        {cipherKey, "cipher", "cipher", "Cipher response", "cipher", 2, true, false},
        {authenticate, "authentication", "authentication", "Authentication", "authentication", 3, true, false},
        {mimeType, "mime type", "mime type", "Mime type", "mime type", 2, false, false},
        {broadcastSetup, "broadcast setup", "broadcast setup", "Broadcast setup", "broadcast setup", 2, false,
         false},
        {bufferSize, "buffer negotiation", "negotiate buffer size", "Buffer negotiation", "buffer negotiation", 2,
         true, false},
        {payloadSize, "payload negotiation", "payload negotiation", "Payload negotiation", "payload negotiation",
         2, true, false},
        {icyName, "ICY-NAME", "ICY-NAME", "ICY-NAME", "ICY-NAME", 2, false, true},
        {icyGenre, "ICY-GENRE", "ICY-GENRE", "ICY-GENRE", "ICY-GENRE", 2, false, true},
        {icyUrl, "ICY-URL", "ICY-URL", "ICY-URL", "ICY-URL", 2, false, true},
        {icyPub, "ICY-PUB", "ICY-PUB", "ICY-PUB", "ICY-PUB", 2, false, true},
        {flushMetadata, "metadata", "metadata", "Metadata", "metadata", 2, true, false},
        {standby, "standby", "standby", "Standby", "standby", 2, true, false},
        {specialFileAnnounce, "file transfer", "file transfer NAK", "File transfer", "file transfer", 2, false,
         false},
    };
    return rules[static_cast<int>(req)];
}

using ZEV_logger::cleanLogText;

// The grant as a number; anything that is not one in the int32 range reads
// as too large, like a negative one.
int64_t grantOf(const std::string &text) {
    // Cleared first so an ERANGE left by an earlier call is not taken for this one's. For example,
    // "12" gives 12, and "300x" gives 300 because trailing text is ignored. "abc" gives 0 because
    // no digit was read, which the caller reports as below the minimum.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str())
        return 0;
    if (errno == ERANGE || v < 0 || v > maxPayload)
        return -1;
    return v;
}

} // namespace

replyVerdict judgeReply(request req, const char *frame, std::size_t length) {
    const replyRule &rule = ruleFor(req);
    replyVerdict v;
    const std::string unexpected = ") in " + std::string(rule.context) + " response.";
    uint16_t type = 0;
    std::vector<std::string> f;
    try {
        f = parseReply(frame, length, type);
    } catch (const std::runtime_error &e) {
        // When the parser had already read a type other than the expected one from a frame at
        // least a header long, the wrong type is reported instead of the parser's own text.
        v.failure = type != rule.type && length >= headerSize
                        ? "Unexpected message type (" + std::to_string(type) + unexpected
                        : e.what();
        return v;
    }
    if (type != rule.type) {
        v.failure = "Unexpected message type (" + std::to_string(type) + unexpected;
        return v;
    }
    const bool nak = f[0] == "NAK";
    // A rule with countAlways checks every reply's field count; the others check it only for a
    // NAK, whose reason sits in the last needed field. For example, an authentication NAK with two
    // fields fails as "Badly formed authentication response. Needs 3 fields, only 2 received".
    if ((rule.countAlways || nak) && f.size() < rule.fields) {
        v.failure = std::string("Badly formed ") + rule.shape + " response. Needs " + std::to_string(rule.fields) +
                    " fields, only " + std::to_string(f.size()) + " received";
        return v;
    }
    if (nak) {
        const std::string text = std::string(rule.refusal) + " failed because " + cleanLogText(f[rule.fields - 1]);
        (rule.nakWarnsOnly ? v.warning : v.failure) = text;
        return v;
    }
    if (f[0] != "ACK") {
        v.failure = std::string("Unknown ") + rule.unknown + " response [" + cleanLogText(f[0]) + "]";
        return v;
    }
    // The cipher, buffer and payload rules all set countAlways with two fields, so f[1] exists
    // whenever an ACK gets this far.
    if (req == request::cipherKey && f[1].size() > 256)
        v.failure = "Cipher key is too long";
    else if (req == request::cipherKey || req == request::bufferSize)
        v.value = f[1];
    // A grant of 12 is accepted. A grant of "3", or non-numeric text, fails as below the minimum
    // of 7, and a negative or overflowing one fails as above the maximum.
    if (req == request::payloadSize) {
        const int64_t granted = grantOf(f[1]);
        if (granted < 0)
            v.failure = "Negotiated payload size larger than internal maximum";
        else if (granted < minimumPayload)
            v.failure = "Negotiated payload size smaller than internal minimum";
        else
            v.grant = static_cast<int32_t>(granted);
    }
    return v;
}

} // namespace zarnoph
