// The relay's stream readers: ICY title blocks and Zarnoph frames, audio
// into the relay ring, titles and metadata to the source manager. Every
// stream is fed from a socket pair and through feed() in pieces of one byte
// and of many, since a reader must not care how the bytes arrive.

#include "broadcast/relayReaders.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "broadcast/zarnophFrame.h"
#include "broadcastFakes.h"
#include "foundation/clock.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

using broadcasttest::fakeEncoder;
using broadcasttest::fakeSink;
using broadcasttest::fakeSources;

// How a stream reaches the reader.
enum class delivery { socketPair, bytewise, pieces, whole };
const delivery allDeliveries[] = {delivery::socketPair, delivery::bytewise, delivery::pieces, delivery::whole};

class RelayReaderTest : public ::testing::Test {
protected:
    RelayReaderTest() {
        sources.relay = true;
        manager.addEndpoint(sink, encoder);
    }

    // Hands stream to the reader; through the socket pair the stream ends
    // with the peer's close, which must be the only failure.
    void deliver(microRelay &reader, const std::string &stream, delivery how) {
        // The log limit counts per second of the process clock: each stream
        // starts a fresh second, so its lines are all written.
        clock.advance(2000);
        if (how != delivery::socketPair) {
            const std::size_t piece = how == delivery::bytewise ? 1 : how == delivery::pieces ? 997 : stream.size();
            for (std::size_t at = 0; at < stream.size(); at += piece)
                reader.feed(stream.data() + at, std::min(piece, stream.size() - at));
            return;
        }
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(static_cast<ssize_t>(stream.size()), ::send(fds[0], stream.data(), stream.size(), 0));
        ::close(fds[0]);
        relayStepResult r;
        for (int steps = 0; !r.failed && steps < 1000000; ++steps)
            r = reader.timeSlice(fds[1]);
        ::close(fds[1]);
        EXPECT_EQ("Connection closed by peer", r.text);
    }

    std::string ringContents() {
        std::string out(ring.stored(), '\0');
        out.resize(ring.read(&out[0], static_cast<uint32_t>(out.size())));
        return out;
    }

    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const metadataRecord &r : sink.received()) {
            EXPECT_TRUE(r.isTitle());
            out.push_back(r.name.toStdString());
        }
        return out;
    }

    manualClock clock;
    scopedClock useClock{clock};
    testsupport::LogCapture log;
    inputRingType ring{1 << 20};
    fakeSources sources;
    sourceAndEndpointManager manager{sources};
    fakeSink sink;
    fakeEncoder encoder{128};
    relayOutlets outlets{ring, manager};
};

// One ICY title block: the length byte and the text padded with NULs.
std::string icyBlock(const std::string &text) {
    const std::size_t blocks = (text.size() + 15) / 16;
    std::string b(1, static_cast<char>(blocks));
    b += text;
    b.append(blocks * 16 - text.size(), '\0');
    return b;
}

TEST_F(RelayReaderTest, IcyAudioAndTitlesAlternate) {
    const std::string audio1(16, 'a'), audio2(16, 'b'), audio3(16, 'c'), audio4(7, 'd');
    const std::string stream = audio1 + icyBlock("StreamTitle='A & B';") + audio2 + icyBlock("") + audio3 +
                               icyBlock("StreamTitle='x';StreamUrl='y';") + audio4.substr(0, 7);
    for (delivery how : allDeliveries) {
        SCOPED_TRACE(static_cast<int>(how));
        {
            relay_ranzel1 reader(outlets, "mpeg", 16);
            deliver(reader, stream, how);
            EXPECT_EQ(audio1 + audio2 + audio3 + audio4, ringContents());
            EXPECT_EQ((std::vector<std::string>{"A & B", "x"}), titles());
            log.flush();
            EXPECT_TRUE(log.contains("[SOURCERELAY] Relaying metadata (A & B)"));
            ring.write("left", 4);
        }
        // The ring's bytes stay for the decode thread to play out (the
        // relay thread empties the ring after it).
        EXPECT_EQ(4u, ring.stored());
        ring.clear();
        // Gone with the reader: the stored title, so the relay coming on air
        // again sends nothing stale: the station's own title until the
        // stream sends one.
        const std::size_t before = sink.received().size();
        manager.setCurrentSource(sourceKey::relay(), true);
        ASSERT_EQ(before + 1, sink.received().size());
        EXPECT_EQ("N/A", sink.received().back().name.toStdString());
        manager.clearSourceMetadata(sourceKey::relay());
        sink.clear();
    }
}

TEST_F(RelayReaderTest, IcyTitleTextIsStoredAsUtf8WithQuotesAndBracketsReplaced) {
    struct titleCase {
        const char *block;
        const char *title;  // nullptr: no title
    };
    const titleCase cases[] = {
        {"StreamTitle='it\"s <b> 100%Cafe';", "it`s (b) 100%Cafe"},
        {"StreamTitle='Caf\xC3\xA9 \xE2\x82\xAC';", "Caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 is kept
        {"StreamTitle='Caf\xE9 \xDCn\xEF 100%';", "Caf\xC3\xA9 \xC3\x9Cn\xC3\xAF 100%"},  // else Latin-1
        {"StreamTitle='\xC3\xA9\xE9 <\x01>';", "\xC3\x83\xC2\xA9\xC3\xA9 ()"},  // wholly Latin-1
        {"StreamTitle='no end", "no end"},
        {"StreamTitle='';", "N/A"},  // no title: the station's (the default `streamtitle`)
        {"StreamUrl='http://x/';", nullptr},
        {"streamtitle='lower';", nullptr},
    };
    for (const titleCase &c : cases) {
        SCOPED_TRACE(c.block);
        sink.clear();
        relay_ranzel1 reader(outlets, "mpeg", 4);
        deliver(reader, "abcd" + icyBlock(c.block) + "efgh", delivery::whole);
        EXPECT_EQ("abcdefgh", ringContents());
        if (c.title)
            EXPECT_EQ(std::vector<std::string>{c.title}, titles());
        else
            EXPECT_TRUE(titles().empty());
    }
}

// A server that repeats its title in every block (an empty one too) would
// make every output send it each time: a title goes on, and is logged, only
// when it differs from the last one passed on.
TEST_F(RelayReaderTest, ARepeatedTitleGoesOnOnce) {
    const std::string same = icyBlock("StreamTitle='same';");
    const std::string empty = icyBlock("StreamTitle='';");
    for (delivery how : allDeliveries) {
        SCOPED_TRACE(static_cast<int>(how));
        sink.clear();
        log.clear();
        relay_ranzel1 reader(outlets, "mpeg", 2);
        deliver(reader,
                "ab" + same + "cd" + same + "ef" + same + "gh" + icyBlock("StreamTitle='next';") + "ij" + same + "kl" +
                    empty + "mn" + empty + "op" + same + "qr" + same,
                how);
        EXPECT_EQ((std::vector<std::string>{"same", "next", "same", "N/A", "same"}), titles());
        log.flush();
        std::vector<std::string> logged;
        for (const std::string &line : log.lines())
            if (line.find("Relaying metadata") != std::string::npos)
                logged.push_back(line.substr(line.find("Relaying")));
        EXPECT_EQ((std::vector<std::string>{"Relaying metadata (same)", "Relaying metadata (next)",
                                            "Relaying metadata (same)", "Relaying metadata ()",
                                            "Relaying metadata (same)"}),
                  logged);
    }
    // A new connection's reader passes on its first title, the same or not.
    sink.clear();
    relay_ranzel1 again(outlets, "mpeg", 2);
    deliver(again, "ab" + same + "cd" + same, delivery::whole);
    EXPECT_EQ(std::vector<std::string>{"same"}, titles());
}

TEST(RelayTitleText, ReplacesQuotesAndAngleBracketsOnly) {
    EXPECT_EQ("A & B", relayTitleText("A & B"));
    EXPECT_EQ("Az09``()%/%41\n\x7F", relayTitleText("Az09'\"<>%/%41\n\x7F"));
    EXPECT_EQ("\xE9", relayTitleText("\xE9"));
}

TEST_F(RelayReaderTest, IcyWithoutTitleBlocksIsAllAudio) {
    const std::string stream = "ab" + icyBlock("StreamTitle='t';") + std::string(40000, 'z');
    for (int32_t metaInterval : {-1, 0, -5}) {
        relay_ranzel1 reader(outlets, "mpeg", metaInterval);
        deliver(reader, stream, delivery::socketPair);
        EXPECT_EQ(stream, ringContents());
        EXPECT_TRUE(titles().empty());
    }
}

TEST_F(RelayReaderTest, RingThatOverflowsIsEmptied) {
    inputRingType small(64);
    const relayOutlets smallOutlets{small, manager};
    for (bool onAir : {true, false}) {
        sources.relay = onAir;
        log.clear();
        small.clear();  // as the relay thread leaves it between connections
        relay_ranzel1 reader(smallOutlets, "mpeg", -1);
        deliver(reader, std::string(40, 'a'), delivery::whole);
        EXPECT_EQ(40u, small.stored());
        deliver(reader, std::string(40, 'b'), delivery::whole);
        EXPECT_EQ(0u, small.stored());
        deliver(reader, std::string(10, 'c'), delivery::whole);
        EXPECT_EQ(10u, small.stored());
        log.flush();
        EXPECT_EQ(onAir, log.contains("[SOURCERELAY] Data arriving too fast. Some has been lost"));
    }
}

// Tags in a relayed stream cost the ring no room: a tag larger than the
// ring, in one receive or cut anywhere, leaves the audio around it whole.
TEST_F(RelayReaderTest, TagsInTheStreamStayOutOfTheRing) {
    inputRingType small(4096);
    const relayOutlets smallOutlets{small, manager};
    sources.relay = true;
    std::string tag = "ID3";
    tag += std::string{'\x03', '\x00', '\x00', '\x00', '\x00', '\x40', '\x00'};  // 8192 bytes follow
    tag += std::string(8192, '\x00');
    const std::string before(1000, 'a'), after(2000, 'z');
    for (delivery how : {delivery::whole, delivery::pieces, delivery::bytewise}) {
        SCOPED_TRACE(static_cast<int>(how));
        small.clear();
        relay_ranzel1 reader(smallOutlets, "mpeg", -1);
        deliver(reader, before + tag + after, how);
        std::string aired(small.stored(), '\0');
        aired.resize(small.read(&aired[0], static_cast<uint32_t>(aired.size())));
        EXPECT_TRUE(aired == before + after) << aired.size();
    }
}

// A chunked body reaches the reader as the chunks' bytes only, whatever
// extensions the size lines carry and however the bytes are split; the
// chunk of size 0 ends the stream as a close does.
TEST_F(RelayReaderTest, ChunkedBodiesGiveTheChunksBytesOnly) {
    const std::string noBlock(1, '\0');
    const std::string audio = "ab" + icyBlock("StreamTitle='chunked';") + "cd" + noBlock + "ef" + noBlock + "gh";
    const auto chunk = [&](std::size_t from, std::size_t n, const std::string &sizeLineEnd, const std::string &end) {
        char size[24];
        std::snprintf(size, sizeof size, "%zX", n);
        return size + sizeLineEnd + audio.substr(from, n) + end;
    };
    const std::string body = chunk(0, 2, "\r\n", "\r\n") + chunk(2, 16, ";name=value\r\n", "\r\n") +
                             chunk(18, 10, " \r\n", "\r\n") + chunk(28, audio.size() - 28, "\n", "\n") +
                             "0\r\nX-Trailer: t\r\n\r\n";
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(7), body.size()}) {
        SCOPED_TRACE(piece);
        sink.clear();
        relay_ranzel1 reader(outlets, "mpeg", 2);
        reader.readChunked();
        std::string thrown;
        try {
            for (std::size_t at = 0; at < body.size(); at += piece)
                reader.take(body.data() + at, std::min(piece, body.size() - at));
        } catch (const std::runtime_error &e) {
            thrown = e.what();
        }
        EXPECT_EQ("Connection closed by peer", thrown);
        EXPECT_EQ("abcdefgh", ringContents());
        EXPECT_EQ(std::vector<std::string>{"chunked"}, titles());
    }
    // From a socket: the close after the last chunk is the stream's end.
    relay_ranzel1 reader(outlets, "mpeg", -1);
    reader.readChunked();
    deliver(reader, "5\r\nhello\r\n0\r\n\r\n", delivery::socketPair);
    EXPECT_EQ("hello", ringContents());
    EXPECT_EQ(5u, reader.audioBytes());
}

TEST_F(RelayReaderTest, BrokenChunkedBodiesEndTheStream) {
    const std::pair<std::string, const char *> cases[] = {
        {"zz\r\nabc", "a chunk size is not hexadecimal"},
        {"\r\nabc", "a chunk size line holds no size"},
        {";ext\r\nabc", "a chunk size line holds no size"},
        {"3\rabc", "a chunk size line does not end in a line break"},
        {"3\r\nabcdef\r\n", "a chunk is not followed by its line end"},
        {"3\r\nabc\r0\r\n", "a chunk is not followed by its line end"},
        {"3;" + std::string(2000, 'x') + "\r\n", "a chunk size line is too long"},
        {"1000000000000000\r\n", "a chunk size is too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        relay_ranzel1 reader(outlets, "mpeg", -1);
        reader.readChunked();
        EXPECT_EQ(std::string("the chunked stream is broken: ") + c.second,
                  testsupport::thrownText([&] { reader.take(c.first.data(), c.first.size()); }));
        // No size line reached the ring.
        const std::string held = ringContents();
        EXPECT_TRUE(held.empty() || held == "abc") << held;
    }
}

// A metadata fragment frame.
std::string fragmentFrame(uint16_t type, uint16_t id, uint16_t span, uint16_t index, const std::string &text) {
    return zarnoph::frame(type, zarnoph::fragmentHeader(id, span, index) + text);
}

std::vector<std::pair<std::string, uint16_t>> xmlRecords(const fakeSink &sink) {
    std::vector<std::pair<std::string, uint16_t>> out;
    for (const metadataRecord &r : sink.received()) {
        EXPECT_FALSE(r.isTitle());
        EXPECT_NE(r.is3901, r.is3902);
        out.emplace_back(r.rawXml.toStdString(), r.is3901 ? 0x3901 : 0x3902);
    }
    return out;
}

TEST_F(RelayReaderTest, ZarnophAudioAfterJunkReachesTheRingUnchanged) {
    const std::string aac("\xFF\xF1\x50\x80\x00\x1F\xFC\x5A\x00", 9), mp3("\xFF\xFB\x90\x00", 4);
    const std::string stream = std::string("\x12\x00\x34junk", 7) + zarnoph::frame(0x8003, aac) +
                               zarnoph::frame(0x7000, mp3) + zarnoph::frame(0x1234, "skip") +
                               zarnoph::frame(0x9999, "other");
    for (delivery how : allDeliveries) {
        SCOPED_TRACE(static_cast<int>(how));
        log.clear();
        relay_ranzel2 reader(outlets, "aacp", 16377);
        deliver(reader, stream, how);
        EXPECT_EQ(aac + mp3 + "other", ringContents());
        log.flush();
        int searches = 0;
        for (const std::string &line : log.lines())
            searches += line.find("Sync search") != std::string::npos;
        EXPECT_EQ(1, searches);
        EXPECT_TRUE(log.contains("[SOURCERELAY] Unsupported packet type 1234"));
    }
}

TEST_F(RelayReaderTest, ZarnophFragmentsAreJoinedOncePerMessage) {
    using zarnoph::frameMetadata;
    using zarnoph::songMetadata;
    const std::string stream =
        fragmentFrame(songMetadata, 7, 3, 1, "<a>") + fragmentFrame(songMetadata, 7, 3, 2, "<b>") +
        // A new start at index 1 drops the fragments collected so far.
        fragmentFrame(songMetadata, 7, 3, 1, std::string("<X>\0\0", 5)) +
        fragmentFrame(frameMetadata, 1, 1, 1, "<frame/>") +  // each type assembles apart
        fragmentFrame(songMetadata, 7, 3, 2, "<Y>y</Y>") + zarnoph::frame(0x7000, "mp3") +
        fragmentFrame(songMetadata, 7, 3, 3, "</X>") +
        // A different id starts over as well.
        fragmentFrame(songMetadata, 8, 2, 2, "two</one>") + fragmentFrame(songMetadata, 9, 2, 1, "<one>") +
        fragmentFrame(songMetadata, 9, 2, 2, "two</one>");
    for (delivery how : allDeliveries) {
        SCOPED_TRACE(static_cast<int>(how));
        sink.clear();
        relay_ranzel2 reader(outlets, "mpeg", 16377);
        deliver(reader, stream, how);
        // Each joined document goes on written again, as a DJ's is.
        const std::vector<std::pair<std::string, uint16_t>> expected = {
            {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<frame></frame>\n", 0x3902},
            {"<X>\n\t<Y>y</Y>\n</X>\n", 0x3901},
            {"<one>two</one>\n", 0x3901}};
        EXPECT_EQ(expected, xmlRecords(sink));
        EXPECT_EQ("mp3", ringContents());
    }
}

// Each message type is compared with its own last one: the frame form and
// the song form may alternate, each repeated.
TEST_F(RelayReaderTest, ZarnophRepeatedMetadataGoesOnOncePerType) {
    using zarnoph::frameMetadata;
    using zarnoph::songMetadata;
    const std::string frameForm = fragmentFrame(frameMetadata, 1, 1, 1, "<a/>");
    const std::string songForm = fragmentFrame(songMetadata, 2, 1, 1, "<b/>");
    relay_ranzel2 reader(outlets, "mpeg", 16377);
    deliver(reader,
            frameForm + songForm + frameForm + songForm + frameForm + fragmentFrame(frameMetadata, 3, 1, 1, "<c/>") +
                frameForm,
            delivery::whole);
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
    const std::vector<std::pair<std::string, uint16_t>> expected = {
        {head + "<a></a>\n", 0x3902}, {"<b></b>\n", 0x3901}, {head + "<c></c>\n", 0x3902}, {head + "<a></a>\n", 0x3902}};
    EXPECT_EQ(expected, xmlRecords(sink));
}

TEST_F(RelayReaderTest, ZarnophBadFragmentsAreDropped) {
    struct badCase {
        std::string frame;
        const char *error;
    };
    const badCase cases[] = {
        {zarnoph::frame(0x3901, std::string("\0\1\0\1", 4)), "Metadata packet size is too small"},
        {fragmentFrame(0x3901, 1, 0, 1, "x"), "Metadata has out of range span 0"},
        {fragmentFrame(0x3901, 1, 33, 1, "x"), "Metadata has out of range span 33"},
        {fragmentFrame(0x3902, 1, 2, 0, "x"), "Metadata index is out of range 0"},
        {fragmentFrame(0x3902, 1, 2, 3, "x"), "Metadata index is greater than span 2/3"},
        {fragmentFrame(0x3901, 1, 1, 1, "<a>"), "Relayed metadata that is not XML: XML parser error: "},
        // An entity bomb is refused before a single entity is declared.
        {fragmentFrame(0x3902, 1, 1, 1,
                       "<!DOCTYPE m [<!ENTITY a \"<x/><x/><x/><x/>\"><!ENTITY b \"&a;&a;&a;&a;\">]><m>&b;&b;</m>"),
         "Relayed metadata that is not XML: XML parser error: a document type with an internal subset "
         "(entity declarations) is refused at line 1"},
    };
    for (const badCase &c : cases) {
        SCOPED_TRACE(c.error);
        sink.clear();
        log.clear();
        relay_ranzel2 reader(outlets, "mpeg", 16377);
        // The connection goes on: a good message after the bad one arrives.
        deliver(reader, c.frame + fragmentFrame(0x3902, 2, 1, 1, "<ok/>"), delivery::socketPair);
        log.flush();
        EXPECT_TRUE(log.contains(std::string("E\tmsg:[SOURCERELAY] ") + c.error));
        EXPECT_EQ((std::vector<std::pair<std::string, uint16_t>>{
                      {"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<ok></ok>\n", 0x3902}}),
                  xmlRecords(sink));
    }
}

TEST_F(RelayReaderTest, TitlesFromTheRelayedServerReachTheLogCleanedAndCut) {
    // What a relayed server may send as a title: broken UTF-8 and control
    // bytes, a forged log line, and more than a log line shows.
    const std::string hostile[] = {
        std::string("LAME3.100UUUU\xaa\xc3],!\x01", 19),
        "x\r\n2026-01-01 00:00:00\tE\tmsg:forged",
        "\x1b[31m\x7f\xc2\x85 caf\xe9 \xed\xa0\x80",
        std::string(4000, 'z'),
    };
    for (const std::string &text : hostile) {
        SCOPED_TRACE(text.substr(0, 40));
        log.clear();
        {
            relay_ranzel1 reader(outlets, "mpeg", 4);
            deliver(reader, "abcd" + icyBlock("StreamTitle='" + text + "';") + "efgh", delivery::whole);
        }
        {
            relay_ranzel2 reader(outlets, "mpeg", 16377);
            deliver(reader, fragmentFrame(zarnoph::songMetadata, 1, 1, 1, "<metadata><song><name>" + text +
                                                                              "</name></song></metadata>"),
                    delivery::whole);
        }
        log.flush();
        EXPECT_TRUE(log.contains("[SOURCERELAY] Relaying metadata ("));
        EXPECT_TRUE(log.contains("[SOURCERELAY] Relaying metadata."));
        EXPECT_EQ(std::vector<std::string>(), log.unsafeMessages({text}));
        for (const std::string &line : log.lines())
            EXPECT_LT(line.size(), 4 * ZEV_logger::maxLogTextBytes + 100) << line;
    }
}

TEST_F(RelayReaderTest, ZarnophFrameLongerThanTheBufferFails) {
    const std::string big(65535, 'p');
    const std::string stream = zarnoph::frameHeader(0x7000, big.size()) + big + std::string(1, '\0');
    // The announced message size sets the buffer; whatever it says, the
    // buffer is at least one standard frame and never beyond the largest.
    struct sizeCase {
        int32_t maxMsg;
        std::size_t bufferSize;
    };
    for (const sizeCase c : {sizeCase{-1, 16384}, sizeCase{16377, 16484}, sizeCase{2147483647, 65635}}) {
        SCOPED_TRACE(c.maxMsg);
        relay_ranzel2 reader(outlets, "mpeg", c.maxMsg);
        EXPECT_EQ(c.bufferSize, reader.bufferSize());
        std::string failure;
        try {
            deliver(reader, stream, delivery::pieces);
        } catch (const std::runtime_error &e) {
            failure = e.what();
        }
        if (c.bufferSize < stream.size()) {
            EXPECT_EQ("Payload is larger than allowed maximum", failure);
            EXPECT_EQ(0u, ring.stored());
        } else {
            EXPECT_EQ("", failure);
            EXPECT_EQ(big, ringContents());
        }
    }
}

TEST_F(RelayReaderTest, SocketFailuresAreResults) {
    relay_ranzel2 reader(outlets, "mpeg", 0);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // Nothing there yet: no failure, wait for readability.
    relayStepResult r = reader.timeSlice(fds[1]);
    EXPECT_FALSE(r.failed);
    EXPECT_TRUE(r.wantRead);
    ::close(fds[0]);
    ::close(fds[1]);
    r = reader.timeSlice(fds[1]);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ("Socket error " + socketOps::numberAndText(EBADF), r.text);
}

} // namespace
