// The Zarnoph wire format: frame bytes, the incremental reader, reply
// splitting and the XTEA login cipher.

#include "broadcast/zarnophFrame.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testSupport.h"

namespace {

using testsupport::thrownText;

// Builds a byte string from small integers, so expected frames can be spelled out byte by byte,
// including zero bytes that a string literal would end at.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// Feeds all of data one byte at a time; returns the reader's failure text,
// or "" when the frame completed.
std::string feedByBytes(zarnoph::frameReader &r, const std::string &data) {
    // Feeding one byte per call makes the reader resume at every split point of header and
    // payload; thrownText yields "(no error)" when nothing was thrown, which is mapped to "".
    const std::string text = thrownText([&] {
        for (char c : data)
            r.feed(&c, 1);
    });
    return text == "(no error)" ? "" : text;
}

// A frame is the sync byte 0x5A, one reserved byte, the type and the payload length as big-endian
// 16-bit values, the payload, then one zero byte, so it is 7 bytes longer than its payload.
TEST(ZarnophFrameTest, WritesFramesByteForByte) {
    EXPECT_EQ(zarnoph::frame(0x1006, ""), bytes({0x5A, 0, 0x10, 0x06, 0, 0, 0}));
    // A payload "with zero" counts its zero: 0x1003 at 128 kbit/s.
    EXPECT_EQ(zarnoph::frame(zarnoph::bufferSize, std::string("320:0") + '\0'),
              bytes({0x5A, 0, 0x10, 0x03, 0, 6, '3', '2', '0', ':', '0', 0, 0}));
    // Each of the three values becomes two big-endian bytes.
    EXPECT_EQ(zarnoph::fragmentHeader(1, 2, 3), bytes({0, 1, 0, 2, 0, 3}));

    // writeFrame puts the same layout as frame() into a buffer.
    buffer<char, nullLock> out(64);
    zarnoph::writeFrame(out, 0x7000, "ab", 2);
    EXPECT_EQ(out.contents(), bytes({0x5A, 0, 0x70, 0, 0, 2, 'a', 'b', 0}));
}

// The ring holds "abcdef"; taking 4 leaves "ef", so the second call, asking for 3 of the 2 stored
// bytes, must fail with the given prefix on its text.
TEST(ZarnophFrameTest, RingFormMovesExactlyTheLengthOrFails) {
    buffer<char, nullLock> out(64);
    circularBuffer<char, nullLock> ring(16);
    ring.write("abcdef", 6);
    zarnoph::writeFrameFromRing(out, 0x8003, ring, 4, "[P] ");
    EXPECT_EQ(out.contents(), bytes({0x5A, 0, 0x80, 0x03, 0, 4, 'a', 'b', 'c', 'd', 0}));
    EXPECT_EQ(thrownText([&] { zarnoph::writeFrameFromRing(out, 0x7000, ring, 3, "[P] "); }),
              "[P] Could not fully load data from circular buffer. Internal error.");
    // A 2-byte payload needs 6 + 2 + 1 = 9 bytes, one more than this buffer's capacity of 8.
    buffer<char, nullLock> tiny(8);
    EXPECT_EQ(thrownText([&] { zarnoph::writeFrameFromRing(tiny, 0x7000, ring, 2, "[P] "); }),
              "writeTHROW overflow error.");
}

TEST(ZarnophFrameTest, ReaderCollectsAFrameAndRefusesBadOnes) {
    struct row {
        std::string data;
        std::string failure;
    };
    // 16377 is the largest payload the reader takes; the header length 0x3F 0xFA is 16128 + 250 =
    // 16378, one too many.
    const std::string big(16377, 'x');
    const std::vector<row> rows = {
        {zarnoph::frame(0x1001, "ACK:1:2"), ""},
        {zarnoph::frame(0x1006, ""), ""},
        {zarnoph::frame(0x7000, big), ""},
        {bytes({0x5B, 0, 0x10, 0x01, 0, 0, 0}), "Bad packet. no sync byte"},
        {bytes({0x5A, 7, 0x10, 0x01, 0, 0, 0}), ""},  // the reserved byte is not checked
        {bytes({0x5A, 0, 0x10, 0x01, 0x3F, 0xFA}), "Payload is larger than allowed maximum"},  // 16378
        {bytes({0x5A, 0, 0x10, 0x01, 0, 2, 'O', 'K', 'X'}), "Packet is not null terminated"},
    };
    // A fresh reader per row, so no row sees state left by an earlier failure; on success data()
    // holds the whole frame, header and terminator included, and on failure size() is back to 0.
    for (const row &r : rows) {
        zarnoph::frameReader reader;
        EXPECT_EQ(feedByBytes(reader, r.data), r.failure) << r.failure;
        if (r.failure.empty()) {
            EXPECT_TRUE(reader.complete());
            EXPECT_EQ(std::string(reader.data(), reader.size()), r.data);
        } else {
            EXPECT_EQ(reader.size(), 0u);
        }
    }
    // The oversized length is refused before any payload byte is taken.
    zarnoph::frameReader reader;
    // The header is followed by one payload byte, so the failure must come as soon as the length
    // is read.
    const std::string header = bytes({0x5A, 0, 0x10, 0x01, 0x3F, 0xFA, 'p'});
    EXPECT_EQ(thrownText([&] { reader.feed(header.data(), header.size()); }),
              "Payload is larger than allowed maximum");
}

TEST(ZarnophFrameTest, ReaderStepsOverANonBlockingSocket) {
    int fds[2];
    // The read end is made non-blocking, so readStep reports false when no byte is waiting instead
    // of blocking.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    zarnoph::frameReader reader;
    EXPECT_FALSE(reader.readStep(fds[0]));  // nothing there yet: no error
    const std::string f = zarnoph::frame(0x1008, std::string("ACK:4096"));
    // Every byte but the last leaves the frame incomplete; only the last one makes readStep return
    // true.
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        ASSERT_EQ(write(fds[1], &f[i], 1), 1);
        EXPECT_FALSE(reader.readStep(fds[0]));
    }
    ASSERT_EQ(write(fds[1], &f.back(), 1), 1);
    EXPECT_TRUE(reader.readStep(fds[0]));
    close(fds[1]);
    // The reader is reset first because it still holds the completed frame; with the writing end
    // closed, the read sees end of stream.
    reader.reset();
    EXPECT_EQ(thrownText([&] { reader.readStep(fds[0]); }), "Server went away");
    close(fds[0]);
}

TEST(ZarnophFrameTest, RepliesSplitIntoFields) {
    struct row {
        std::string text;
        std::vector<std::string> fields;
    };
    const std::vector<row> rows = {
        {"ACK", {"ACK", ""}},
        {"ACK:16377", {"ACK", "16377", ""}},
        {"ACK:", {"ACK", ""}},
        {"NAK", {"NAK", ""}},
        {"", {""}},
        {"NAK:2.1:Bad password", {"NAK", "2.1", "Bad password", ""}},
        {std::string("ACK:12\0:junk", 11), {"ACK", "12", ""}},  // the text ends at its first zero
        {"::", {"", "", ""}},
    };
    // The field list always ends in an empty field: the text is split at ':' and one empty field
    // is added unless the last is already empty, so "ACK" and "ACK:" both give {"ACK", ""} and
    // "::" gives three empty fields.
    for (const row &r : rows) {
        const std::string f = zarnoph::frame(0x1001, r.text);
        uint16_t type = 0;
        EXPECT_EQ(zarnoph::parseReply(f.data(), f.size(), type), r.fields) << r.text;
        EXPECT_EQ(type, 0x1001);
    }
    // This 0x1004 frame is 6 + 3 + 1 = 10 bytes; 5 bytes cannot hold the 6-byte header, and 9
    // bytes are one short of what the header's length asks.
    uint16_t type = 0;
    const std::string f = zarnoph::frame(0x1004, "ACK");
    EXPECT_EQ(thrownText([&] { zarnoph::parseReply(f.data(), 5, type); }),
              "Zarnoph response message is too short");
    EXPECT_EQ(thrownText([&] { zarnoph::parseReply(f.data(), f.size() - 1, type); }),
              "Zarnoph response message is shorter than header indicates");
    EXPECT_EQ(type, 0x1004);  // known although the check failed
    // The zero terminator is replaced, keeping the length the header announces.
    std::string unterminated = f;
    unterminated.back() = 'x';
    EXPECT_EQ(thrownText([&] { zarnoph::parseReply(unterminated.data(), unterminated.size(), type); }),
              "Zarnoph response message is not null terminated");
}

TEST(ZarnophFrameTest, XteaKnownAnswersAndRoundTrips) {
    std::string key;
    for (int i = 0; i < 16; ++i)
        key += static_cast<char>(i);
    // Eight bytes make one 64-bit block of 16 hex digits; nine need a second block, and the first
    // 16 digits stay the same, so blocks are enciphered one by one.
    EXPECT_EQ(zarnoph::xteaEncipherToHex("ABCDEFGH", key), "497df3d072612cb5");
    EXPECT_EQ(zarnoph::xteaEncipherToHex("ABCDEFGHI", key), "497df3d072612cb5bfea9f6fd7ece764");
    EXPECT_EQ(zarnoph::xteaEncipherToHex("", key), "");
    // Bytes after the 16th are ignored; a short key is zero-padded.
    EXPECT_EQ(zarnoph::xteaEncipherToHex("password", key + "abcd"), zarnoph::xteaEncipherToHex("password", key));
    EXPECT_EQ(zarnoph::xteaEncipherToHex("password", "abc"),
              zarnoph::xteaEncipherToHex("password", std::string("abc") + std::string(13, '\0')));
}

TEST(ZarnophFrameTest, DJLoginFieldsDecipherAsTheirSendersEncipherThem) {
    std::string counting;
    for (int i = 0; i < 16; ++i)
        counting += static_cast<char>(i);
    // Known answers.
    EXPECT_EQ(zarnoph::xteaDecipherHex("a0390589f8b8efa5", ""), "ABCDEFGH");
    EXPECT_EQ(zarnoph::xteaDecipherHex("ED23375A821A8C2D", ""), "AAAAAAAA");
    EXPECT_EQ(zarnoph::xteaDecipherHex("497df3d072612cb5", counting), "ABCDEFGH");
    EXPECT_EQ(zarnoph::xteaDecipherHex("", counting), "");

    // Round trips through the sender's form: padding to whole blocks is
    // dropped again, keys are cut or zero-padded to 16 bytes alike, and
    // upper-case digits read as lower-case ones.
    for (const std::string &key : {std::string("0123456789abcdef"), std::string("k3y"),
                                  std::string("a twenty byte key!!!")}) {
        for (const std::string &text : {std::string(""), std::string("abc"), std::string("ABCDEFGH"),
                                       std::string("ABCDEFGHI"), std::string("sixteen bytes :)")}) {
            // Texts of 0, 3, 8, 9 and 16 bytes cover empty, partial and whole blocks, with keys of
            // 16, 3 and 20 bytes.
            const std::string hex = zarnoph::xteaEncipherToHex(text, key);
            EXPECT_EQ(zarnoph::xteaDecipherHex(hex, key), text) << key << " " << text;
            std::string upper = hex;
            for (char &c : upper)
                c = static_cast<char>(toupper(c));
            EXPECT_EQ(zarnoph::xteaDecipherHex(upper, key), text) << key << " " << text;
        }
    }

    // Short fields read as if padded with "0"; a group reads its hex digits
    // up to the first other character, and one starting with another
    // character reads as 0.
    const auto decipherWords = [&](uint32_t y, uint32_t z) {
        // k is the counting key as big-endian words, and 32 is the round count, so this should
        // match what xteaDecipherHex does with counting.
        uint32_t v[2] = {y, z}, k[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};
        zarnoph::xteaDecipherBlock(v, k, 32);
        std::string out;
        // Each deciphered word is written big-endian and its bytes are kept up to its first zero,
        // as the comment below says of the output.
        for (const uint32_t word : v) {
            unsigned char b[4];
            zarnoph::writeBE32(word, b);
            for (int i = 0; i < 4 && b[i] != 0; ++i)
                out += static_cast<char>(b[i]);
        }
        return out;
    };
    // The second group has only the two digits "72", read as 0x72000000 after padding with "0".
    EXPECT_EQ(zarnoph::xteaDecipherHex("497df3d072", counting), decipherWords(0x497df3d0, 0x72000000));
    // The second group starts with 'x', so it reads as 0.
    EXPECT_EQ(zarnoph::xteaDecipherHex("497df3d0x2612cb5", counting), decipherWords(0x497df3d0, 0));
    // The first group stops at 'z' after four digits and reads as 0x497d, not shifted into the
    // high bytes.
    EXPECT_EQ(zarnoph::xteaDecipherHex("497dz3d072612cb5", counting), decipherWords(0x497d, 0x72612cb5));
    // A zero byte drops the rest of its word only.
    EXPECT_EQ(zarnoph::xteaDecipherHex(zarnoph::xteaEncipherToHex(std::string("AB\0CDEFG", 8), counting), counting),
              "ABDEFG");
}

} // namespace
