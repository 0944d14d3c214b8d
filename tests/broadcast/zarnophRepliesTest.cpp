// The rules by which a Zarnoph source judges the server's replies: which
// reply lets the login go on, which only warns, and the text of each
// failure.

#include "broadcast/zarnophReplies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broadcast/zarnophFrame.h"

namespace {

using zarnoph::request;

struct row {
    request req;
    uint16_t type;        // of the reply frame
    std::string payload;  // of the reply frame
    std::string failure;  // expected; empty: goes on
    std::string warning;
    std::string value;
    int32_t grant;
};

TEST(ZarnophRepliesTest, EachReplyIsJudgedByItsRequestsRule) {
    const std::string nul(1, '\0');
    const std::vector<row> rows = {
        // The cipher key: ACK and the key, which may hold anything but ':'.
        {request::cipherKey, 0x1009, "ACK:k3y", "", "", "k3y", 0},
        {request::cipherKey, 0x1009, "ACK:" + std::string(256, 'k'), "", "", std::string(256, 'k'), 0},
        {request::cipherKey, 0x1009, "ACK:" + std::string(257, 'k'), "Cipher key is too long", "", "", 0},
        {request::cipherKey, 0x1009, "", "Badly formed cipher response. Needs 2 fields, only 1 received", "", "",
         0},
        {request::cipherKey, 0x1009, "NAK:no keys today", "Cipher response failed because no keys today", "", "", 0},
        {request::cipherKey, 0x1009, "HELLO:k", "Unknown cipher response [HELLO]", "", "", 0},
        {request::cipherKey, 0x1001, "ACK:k", "Unexpected message type (4097) in cipher response.", "", "", 0},
        // The login needs three fields, a refusal's reason is the third.
        {request::authenticate, 0x1001, "ACK:2.1:Allowed", "", "", "", 0},
        {request::authenticate, 0x1001, "ACK",
         "Badly formed authentication response. Needs 3 fields, only 2 received", "", "", 0},
        {request::authenticate, 0x1001, "NAK:2.1:Stream ID taken", "Authentication failed because Stream ID taken",
         "", "", 0},
        // Replies that need fields only to refuse.
        {request::mimeType, 0x1040, "ACK", "", "", "", 0},
        {request::mimeType, 0x1040, "", "Unknown mime type response []", "", "", 0},
        {request::broadcastSetup, 0x1002, "NAK:bit rate", "Broadcast setup failed because bit rate", "", "", 0},
        {request::bufferSize, 0x1003, "ACK:320", "", "", "320", 0},
        {request::bufferSize, 0x1003, "",
         "Badly formed negotiate buffer size response. Needs 2 fields, only 1 received", "", "", 0},
        // Payload grants from 7 to 16377.
        {request::payloadSize, 0x1008, "ACK:16377", "", "", "", 16377},
        {request::payloadSize, 0x1008, "ACK:7", "", "", "", 7},
        {request::payloadSize, 0x1008, "ACK:6", "Negotiated payload size smaller than internal minimum", "", "", 0},
        {request::payloadSize, 0x1008, "ACK:0", "Negotiated payload size smaller than internal minimum", "", "", 0},
        {request::payloadSize, 0x1008, "ACK:lots", "Negotiated payload size smaller than internal minimum", "", "",
         0},
        {request::payloadSize, 0x1008, "ACK:16378", "Negotiated payload size larger than internal maximum", "", "",
         0},
        {request::payloadSize, 0x1008, "ACK:-5", "Negotiated payload size larger than internal maximum", "", "", 0},
        {request::payloadSize, 0x1008, "ACK:99999999999999999999",
         "Negotiated payload size larger than internal maximum", "", "", 0},
        // Descriptions: a refusal only warns, but it must say why.
        {request::icyGenre, 0x1101, "NAK:no genres", "", "ICY-GENRE failed because no genres", "", 0},
        {request::icyName, 0x1100, "NAK", "", "ICY-NAME failed because ", "", 0},
        {request::icyPub, 0x1103, "", "Unknown ICY-PUB response []", "", "", 0},
        {request::icyUrl, 0x1100, "ACK", "Unexpected message type (4352) in ICY-URL response.", "", "", 0},
        {request::flushMetadata, 0x1006, "NAK:later", "Metadata failed because later", "", "", 0},
        {request::standby, 0x1004, "ACK", "", "", "", 0},
        {request::standby, 0x1004, "ack", "Unknown standby response [ack]", "", "", 0},
        // The text ends at its first zero byte; control bytes are cleaned.
        {request::standby, 0x1004, "ACK" + nul + "garbage", "", "", "", 0},
        {request::fileTransfer, 0x1050, "NAK:too\nbig", "File transfer failed because too\\nbig", "", "", 0},
        {request::fileTransfer, 0x1050, "",
         "Unknown file transfer response []", "", "", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.payload);
        const std::string f = zarnoph::frame(r.type, r.payload);
        const zarnoph::replyVerdict v = zarnoph::judgeReply(r.req, f.data(), f.size());
        EXPECT_EQ(v.failure, r.failure);
        EXPECT_EQ(v.ok(), r.failure.empty());
        EXPECT_EQ(v.warning, r.warning);
        EXPECT_EQ(v.value, r.value);
        EXPECT_EQ(v.grant, r.grant);
    }
}

TEST(ZarnophRepliesTest, BrokenFramesFailWithTheReadersTexts) {
    const std::string ack = zarnoph::frame(0x1004, "ACK");
    struct broken {
        std::string bytes;
        std::string failure;
    };
    const std::vector<broken> rows = {
        {ack.substr(0, 3), "Zarnoph response message is too short"},
        {ack.substr(0, ack.size() - 1), "Zarnoph response message is shorter than header indicates"},
        {ack.substr(0, ack.size() - 1) + "x", "Zarnoph response message is not null terminated"},
        // A broken frame of another type names the type first.
        {zarnoph::frame(0x1005, "ACK").substr(0, 8), "Unexpected message type (4101) in standby response."},
    };
    for (const broken &b : rows) {
        const zarnoph::replyVerdict v = zarnoph::judgeReply(request::standby, b.bytes.data(), b.bytes.size());
        EXPECT_EQ(v.failure, b.failure);
    }
}

} // namespace
