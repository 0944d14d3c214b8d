// The ICY-style DJ protocol against a real server thread on 127.0.0.1: the
// login, each refusal, waiting for the air, the headers, the stream into the
// DJ input ring and the recording, the time-outs, the hand-over between DJs,
// and the server's connection limit. Also the protocol base's recording
// names and its one report of done.

#include "sources/djProtocolRanzel.h"

#include "audio/decoders/decoderFactory.h"
#include "audio/decoders/inputRings.h"
#include "audio/liveAudioMeter.h"
#include "foundation/functionName.h"
#include "foundation/threads.h"
#include "sources/djConnection.h"
#include "sources/djMgr.h"
#include "foundation/clock.h"
#include "foundation/loginLimiter.h"
#include "support/djClientPeer.h"
#include "support/peerSockets.h"
#include "support/logCapture.h"
#include "support/testSupport.h"
#include "playlistTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <sys/stat.h>

using testsupport::DjClient;

namespace {

const std::string greeting = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string refusal = "invalid password\r\n";
// A line longer than the line buffer; the Windows build names the buffer's
// function with its class.
const std::string overflow =
    std::string(failureFunctionName("writeTHROW", "buffer<char,class nullLock>::writeTHROW")) + " overflow error.";

class djProtocolRanzelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        opts.set("djbroadcasts", dir.path() + "/");
        djMgr::accountMap accounts;
        accounts["dj"] = djInfo(1, "dj", "secret");
        accounts["high"] = djInfo(5, "high", "hpw");
        accounts["equal"] = djInfo(1, "equal", "epw");
        accounts["off"] = djInfo(9, "off", "opw");
        accounts["c:olon"] = djInfo(1, "c:olon", "x");
        accounts["long"] = djInfo(1, "long", std::string(250 - 5, 'p'));
        accounts["col"] = djInfo(1, "col", "a:b:c");
        mgr.setDJs(accounts);
        for (const char *name : {"dj", "high", "equal", "long", "col"})
            mgr.enableDJ(name, true);
        processDJManager = &mgr;
        djInputRing = &ring;
        port = testsupport::freeTcpPort();
        server.reset(new Tthread<djConnection<djProtocolRanzel>>(port));
        server->start();
    }

    void TearDown() override
    {
        server->stop();
        server->join();
        server.reset();
        processDJManager = nullptr;
        djInputRing = nullptr;
    }

    // A DJ logged in and past its headers, on air.
    std::unique_ptr<DjClient> onAir(const std::string &user, const std::string &password,
                                    const std::vector<std::string> &headers = {"content-type:audio/mpeg"})
    {
        std::unique_ptr<DjClient> c(new DjClient(port));
        EXPECT_TRUE(c->login(user, password));
        EXPECT_EQ(c->readAtLeast(greeting.size()), greeting);
        EXPECT_TRUE(c->headers(headers));
        return c;
    }

    std::string streamType()
    {
        djInfo dj;
        std::string type, address;
        int32_t peerPort = 0;
        mgr.getActiveDJ(dj, type, address, peerPort);
        return type;
    }

    testsupport::TempDir dir;
    playlisttest::options opts;
    testsupport::LogCapture log;
    djMgr mgr;
    inputRingType ring{inputRingBytes};
    int port = 0;
    std::unique_ptr<Tthread<djConnection<djProtocolRanzel>>> server;
};

// The same, on a clock that moves only when told: installed before the
// server starts, removed after it ends.
class djProtocolRanzelClockTest : public djProtocolRanzelTest {
protected:
    manualClock clock;
    scopedClock useClock{clock};
};

} // namespace

TEST(djProtocolParsing, loginAndHeaderLinesOverABuffer)
{
    struct loginCase {
        std::string bytes;
        djLineStep step;
        std::string line;
    };
    const loginCase cases[] = {
        {"dj:pw\n", djLineStep::complete, "dj:pw"},
        {"dj:pw\r\n", djLineStep::complete, "dj:pw"},
        {"d\rj:p\rw", djLineStep::incomplete, "dj:pw"},
        {std::string(250, 'a') + "\n", djLineStep::complete, std::string(250, 'a')},
        {std::string(251, 'a') + "\n", djLineStep::tooLong, std::string(251, 'a')},
    };
    for (const loginCase &c : cases) {
        std::string line;
        std::size_t used = 0;
        EXPECT_EQ(takeLoginBytes(line, c.bytes.data(), c.bytes.size(), used), c.step) << c.bytes;
        EXPECT_EQ(line, c.line);
    }
    std::string user, password;
    ASSERT_TRUE(splitUserPassword(std::string("dj:a:b:"), user, password));
    EXPECT_EQ(user, "dj");
    EXPECT_EQ(password, "a:b:");
    EXPECT_FALSE(splitUserPassword(std::string("!POKE"), user, password));

    struct typeCase {
        std::string line;
        bool matches;
        std::string type, extension;
    };
    const typeCase types[] = {
        {"Content-Type:audio/MPEG", true, "mpeg", "mp3"},
        {"content-type:audio/mp3", true, "mp3", "mp3"},
        {"content-type:audio/aacp", true, "aacp", "aac"},
        {"x-content-type:audio/aac", true, "aac", "aac"},
        {"content-type:audio/ogg", true, "ogg", "ogg"},
        {"content-type:audio/mpeg; charset=utf-8", true, "mpeg", "mp3"},
        {"Content-Type: audio/aacp", false, "mpeg", "mp3"},
        {"icy-name:show", false, "mpeg", "mp3"},
    };
    for (const typeCase &c : types) {
        std::string type = "mpeg", extension = "mp3";
        EXPECT_EQ(parseICYLine(c.line, type, extension), c.matches) << c.line;
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(extension, c.extension);
    }
    EXPECT_FALSE(isPlayableLiveStreamType("ogg"));
    EXPECT_TRUE(isPlayableLiveStreamType("aacp"));
    EXPECT_TRUE(isPlayableLiveStreamType("Audio/MPEG ; charset=utf-8"));
    EXPECT_FALSE(isPlayableLiveStreamType("application/ogg"));
    EXPECT_FALSE(isPlayableLiveStreamType("text/html; charset=mpeg"));

    buffer<char, nullLock> line(djRanzelBufferBytes);
    const char raw[] = "icy-name:a\r\0b\nrest";
    const std::string header(raw, sizeof raw - 1);
    std::size_t used = 0;
    EXPECT_EQ(takeICYLineBytes(line, header.data(), header.size(), used), djLineStep::complete);
    EXPECT_EQ(line.contents(), "icy-name:ab");
    EXPECT_EQ(used, header.size() - 4);
    line.clear();
    const std::string tooLong(djRanzelBufferBytes + 1, 'h');
    EXPECT_EQ(testsupport::thrownText([&] { takeICYLineBytes(line, tooLong.data(), tooLong.size(), used); }),
              overflow);
}

TEST(djProtocolParsing, httpRequestLinesAreToldFromLoginLines)
{
    const struct {
        std::string line;
        bool http;
        std::string method, path;
    } cases[] = {
        {"SOURCE /live HTTP/1.0", true, "SOURCE", "/live"},
        {"PUT /stream.mp3 HTTP/1.1", true, "PUT", "/stream.mp3"},
        {"GET http://host:8000/x?pass=hidden HTTP/1.1", true, "GET", "http://host:8000/x"},
        {"SOURCE /live?pass=dj:secret HTTP/1.0", true, "SOURCE", "/live"},
        {"SOURCE http://user:topsecret1@host/live HTTP/1.0", true, "SOURCE", "http://host/live"},
        {"PUT http://dj:pa@ss/w@rd@host:8000/live?x=1 HTTP/1.1", true, "PUT", "http://host:8000/live"},
        {"SOURCE //dj:secret@host/live HTTP/1.0", true, "SOURCE", "//host/live"},
        // The query goes first: a "?" inside a password cuts it, and the port
        // that is not a number goes with its start.
        {"SOURCE http://dj:se?cret@host/live HTTP/1.0", true, "SOURCE", "http://"},
        {"SOURCE /live@night HTTP/1.0", true, "SOURCE", "/live@night"},
        // A login without a scheme, wherever the target puts it.
        {"SOURCE u:PW@h:8000/m HTTP/1.0", true, "SOURCE", "h:8000/m"},
        {"PUT u:PW@h HTTP/1.1", true, "PUT", "h"},
        {"SOURCE http:u:PW@h/m HTTP/1.0", true, "SOURCE", "h/m"},
        {"SOURCE /a/b:PW@c HTTP/1.0", true, "SOURCE", "c"},
        {"SOURCE u:P/W@h/m HTTP/1.0", true, "SOURCE", "h/m"},
        {"SOURCE u:P?W@h/m HTTP/1.0", true, "SOURCE", ""},
        // An "@" inside the query never brings the query's tail back.
        {"PUT h/m?pass=u:PW@x HTTP/1.1", true, "PUT", "h/m"},
        {"GET /admin.cgi?pass=dj:se@cret99&mode=updinfo&song=Hi HTTP/1.0", true, "GET", "/admin.cgi"},
        // Percent-encoded logins, in either case.
        {"SOURCE u%3ASrcSecret35%40host/live HTTP/1.0", true, "SOURCE", "host/live"},
        {"SOURCE http://u%3aSrcSecret48%40host/l HTTP/1.0", true, "SOURCE", "http://host/l"},
        {"SOURCE http://u:Pw%40host:8000/l HTTP/1.0", true, "SOURCE", "http://host:8000/l"},
        {"SOURCE u%3AP/W%40h/m HTTP/1.0", true, "SOURCE", "h/m"},
        {"SOURCE http://h:8000/a%40b HTTP/1.0", true, "SOURCE", "http://b"},
        {"SOURCE a:PW@b//c@d HTTP/1.0", true, "SOURCE", "d"},
        {"SOURCE icecast+http://u:PW@h/m HTTP/1.0", true, "SOURCE", "icecast+http://h/m"},
        {"dj:secret", false, "", ""},
        {"dj:pass word HTTP/1.0", false, "", ""},  // a password with spaces, no method
        {"source /live HTTP/1.0", false, "", ""},   // methods are capitals
        {"SOURCE /live", false, "", ""},
        {"SOURCE  HTTP/1.0", false, "", ""},
        {" /live HTTP/1.0", false, "", ""},
        {"SOURCE /live FTP/1.0", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto &c : cases) {
        std::string method = "unchanged", path = "unchanged";
        EXPECT_EQ(parseHttpRequestLine(c.line, method, path), c.http) << c.line;
        if (c.http) {
            EXPECT_EQ(method, c.method) << c.line;
            EXPECT_EQ(path, c.path) << c.line;
        }
    }
}

TEST(djProtocolBase, recordingNamesFollowTheFolderAndThePattern)
{
    playlisttest::options opts;
    // The folder separator, a backslash on Windows, where a folder option
    // that ends in "/" gets one appended all the same.
    const std::string sep = testsupport::onPlatform("/", "\\");
    {
        const testsupport::pinnedZone utc("UTC");
        const struct {
            std::string folder, pattern, user, prefix, suffix;
        } cases[] = {
            {"archive", "_%Y.", "dj", "archive" + sep + "dj_2", ".mp3"},
            {"", "_%Y.", "dj", "dj_2", ".mp3"},
            {"recorded" + sep, "_%Y_%m_%d_%H_%M_%S.", "a/b\\c", "recorded" + sep + "a_b_c_2", ".mp3"},
            {"recorded" + sep, "", "dj", "recorded" + sep + "dj_baddatetime.mp3", ""},
            {"recorded" + sep, std::string(200, 'x'), "dj", "recorded" + sep + "dj_baddatetime.mp3", ""},
            {"recorded/", "_%Y.", "dj", testsupport::onPlatform("recorded/dj_2", "recorded/\\dj_2"), ".mp3"},
            // A time text that holds a folder separator ("%x": 12/15/26).
            {"recorded" + sep, "_%x.", "dj", "recorded" + sep + "dj_", ".mp3"},
        };
        for (const auto &c : cases) {
            opts.set("djbroadcasts", c.folder).set("djfilepattern", c.pattern);
            const std::string name = djProtocol::recordingFileName(c.user, "mp3").toStdString();
            EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix) << name;
            EXPECT_EQ(name.substr(name.size() - c.suffix.size()), c.suffix) << name;
            // The file is always in the folder, never below it.
            EXPECT_EQ(name.find_last_of("/\\"), c.prefix.find_last_of("/\\")) << name;
            if (c.pattern == "_%Y_%m_%d_%H_%M_%S.") {
                EXPECT_EQ(name.size(), std::string("recorded/a_b_c_2011_10_05_14_03_07.mp3").size());
            }
        }
    }

    // A taken name gets a number; an existing file is never overwritten.
    testsupport::TempDir dir;
    const std::string path = dir.write("dj_show.mp3", "keep");
    testsupport::LogCapture log;
    // The file is made with the first audio.
    const std::string audio = testsupport::mpegAudioFrames(4 * 417);
    djRecording first, second;
    first.open(path, "[TEST] ");
    second.open(path, "[TEST] ");
    EXPECT_EQ(first.path(), "");
    first.write(audio.data(), audio.size());
    second.write(audio.data(), audio.size());
    EXPECT_EQ(first.path(), dir.file("dj_show_1.mp3"));
    EXPECT_EQ(second.path(), dir.file("dj_show_2.mp3"));
    first.write("abc", 3);
    first.close();
    EXPECT_EQ(testsupport::readFile(path), "keep");
    EXPECT_TRUE(testsupport::readFile(first.path()) == audio + "abc");
    djRecording missing;
    missing.open(path + "/folder/x.mp3", "[TEST] ");
    missing.write(audio.data(), audio.size());
    EXPECT_FALSE(missing.isOpen());
    EXPECT_TRUE(
        log.waitFor("[TEST] Could not create the recording " + ZEV_logger::cleanLogText(path + "/folder/x.mp3")));
    // A DJ name is outside text: a TAB or a stray byte in the path is shown
    // cleaned, whichever step fails (the folder below a file, the file name
    // too long for the system).
    const std::string hostileName = "dj\tname\xff";
    const std::string unmadePath = path + "/" + hostileName + "/x.mp3";
    djRecording unmade, uncreated;
    unmade.open(unmadePath, "[TEST] ");
    uncreated.open(dir.file(hostileName + std::string(300, 'x') + ".mp3"), "[TEST] ");
    unmade.write(audio.data(), audio.size());
    uncreated.write(audio.data(), audio.size());
    EXPECT_FALSE(unmade.isOpen());
    EXPECT_FALSE(uncreated.isOpen());
    EXPECT_TRUE(log.waitFor("[TEST] Could not create the recording " + ZEV_logger::cleanLogText(unmadePath)));
    EXPECT_TRUE(log.waitFor("[TEST] Could not create the recording " +
                            ZEV_logger::cleanLogText(dir.file(hostileName))));
    log.flush();
    EXPECT_EQ(log.unsafeMessages({hostileName}), std::vector<std::string>());

    // A recording folder that is not there yet is made by the first show,
    // with the folders above it that are missing too, none world-writable
    // under a daemon's umask of 0.
    const mode_t umaskBefore = ::umask(0);
    djRecording show;
    show.open(dir.file("shows/2026/recorded/dj_show.mp3"), "[TEST] ");
    show.write(audio.data(), audio.size());
    ::umask(umaskBefore);
    ASSERT_TRUE(show.isOpen());
    show.close();
    EXPECT_TRUE(testsupport::readFile(dir.file("shows/2026/recorded/dj_show.mp3")) == audio);
    for (const char *made : {"shows", "shows/2026", "shows/2026/recorded"}) {
        struct stat folder {};
        ASSERT_EQ(::stat(dir.file(made).c_str(), &folder), 0) << made;
        EXPECT_TRUE(S_ISDIR(folder.st_mode)) << made;
#ifndef _WIN32
        // Windows folders carry no such permission bits.
        EXPECT_EQ(folder.st_mode & 07777, 0755u) << made;
#endif
    }
}

namespace {

// An MPEG-1 layer III frame (128 kbit/s, 44.1 kHz, stereo) that only tells a
// file's length, as an encoder writes it first: tag at the given offset.
std::string lengthFrame(const char *tag, std::size_t at)
{
    std::string frame = testsupport::mpegAudioFrames(417);
    std::fill(frame.begin() + 4, frame.end(), '\0');
    frame.replace(at, 4, tag);
    return frame;
}

// An AAC-LC ADTS frame (44.1 kHz, stereo) of length bytes, its payload zero.
std::string adtsFrame(std::size_t length)
{
    std::string frame(length, '\0');
    const unsigned char header[7] = {0xFF, 0xF1, 0x50, static_cast<unsigned char>(0x80 | (length >> 11)),
                                     static_cast<unsigned char>((length >> 3) & 0xFF),
                                     static_cast<unsigned char>(((length & 7) << 5) | 0x1F), 0xFC};
    std::copy(header, header + 7, frame.begin());
    return frame;
}

} // namespace

TEST(djProtocolBase, aRecordingIsMadeOnlyOnceAudioComesAndBeginsAtIt)
{
    testsupport::TempDir dir;
    const std::string frames = testsupport::mpegAudioFrames(20 * 417);
    std::string adts;
    for (int i = 0; i < 8; ++i)
        adts += adtsFrame(300 + 7 * i);
    std::string noise(100000, '\0');
    uint32_t seed = 12345;
    for (char &c : noise) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    const std::string id3 = "ID3\x03" + std::string(6, '\0') + std::string(200, '\xFF');
    const struct {
        const char *what;
        const char *extension;
        std::string sent;
        std::string recorded;  // empty: no file at all
    } cases[] = {
        {"nothing", ".mp3", "", ""},
        {"bytes no decoder plays", ".mp3", noise, ""},
        {"an Ogg page on the MP3 door", ".mp3", "OggS" + std::string(4000, '\x01'), ""},
        {"AAC where MP3 was announced", ".mp3", adts, ""},
        {"a few frames, then nothing", ".mp3", frames.substr(0, 3 * 417), ""},
        {"MP3 frames", ".mp3", frames, frames},
        {"junk before the frames", ".mp3", noise.substr(0, 5000) + frames, frames},
        // The tag and the length of the file the DJ plays are left out:
        // the recording claims no length but its own.
        {"a tag and an Info frame", ".mp3", id3 + lengthFrame("Info", 36) + frames, frames},
        {"a Xing frame", ".mp3", lengthFrame("Xing", 36) + frames, frames},
        {"a VBRI frame", ".mp3", lengthFrame("VBRI", 36) + frames, frames},
        {"AAC frames", ".aac", noise.substr(0, 999) + adts, adts},
        {"MP3 where AAC was announced", ".aac", frames, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        for (const std::size_t piece : {std::size_t(1), std::size_t(333), std::size_t(1) << 20}) {
            const std::string path = dir.file("show" + std::to_string(n++) + c.extension);
            const std::size_t filesBefore = testsupport::namesIn(dir.path()).size();
            djRecording r;
            r.open(path, "[TEST] ");
            for (std::size_t at = 0; at < c.sent.size(); at += piece)
                r.write(c.sent.data() + at, std::min(piece, c.sent.size() - at));
            EXPECT_EQ(r.isOpen(), !c.recorded.empty()) << c.what << ", " << piece;
            r.close();
            EXPECT_EQ(testsupport::namesIn(dir.path()).size(), filesBefore + (c.recorded.empty() ? 0 : 1))
                << c.what << ", " << piece;
            EXPECT_TRUE(testsupport::readFileOrEmpty(path) == c.recorded) << c.what << ", " << piece;
        }
    }
}

TEST_F(djProtocolRanzelTest, loginLinesAreSplitAtTheFirstColonAndBounded)
{
    // Each case in a window of the log's limit of its own.
    manualClock clock;
    scopedClock useIt(clock);
    const struct {
        std::string line;
        std::string answer;  // what the client reads before the close
    } cases[] = {
        {"long:" + std::string(246, 'p') + "\r\n", ""},             // 251 bytes
        {std::string(251, 'q') + "\n", ""},                          // 251 bytes, no name
        {"!POKE\n", ""},                                              // a probe: no reply
        {"nocolon\n", ""},                                            // no colon: no reply
        {"dj:secret\n", greeting},
        {"dj:secret\r\n", greeting},
        {"col:a:b:c\n", greeting},
        {"long:" + std::string(245, 'p') + "\n", greeting},         // 250 bytes
        {"c:olon:x\n", refusal},                                      // names hold no colon
    };
    for (const auto &c : cases) {
        clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
        DjClient client(port);
        ASSERT_TRUE(client.send(c.line));
        if (c.answer == greeting) {
            EXPECT_EQ(client.readAtLeast(greeting.size()), greeting) << c.line;
            client.close();
            ASSERT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJActive(); }, std::chrono::seconds(20)));
        } else {
            const std::string got = client.readUntilClosed();
            EXPECT_EQ(got, c.answer) << c.line;
            EXPECT_EQ(got.find("OK"), std::string::npos);
        }
    }
    EXPECT_TRUE(log.waitFor("Received password is in wrong format"));
    // A line too long is refused as any login is: the client's address
    // and port, the name when the line has one, and never the password.
    log.flush();
    const std::regex overlong(
        "W\tmsg:\\[DJPROTOCOLRANZEL\\] Login denied from 127\\.0\\.0\\.1:[0-9]+( DJ long)?: the login line "
        "is longer than 250 bytes");
    std::vector<std::string> refusals;
    for (const std::string &line : log.lines()) {
        if (std::regex_match(line, overlong))
            refusals.push_back(line);
        EXPECT_EQ(line.find("ppp"), std::string::npos) << line;
        EXPECT_EQ(line.find("qqq"), std::string::npos) << line;
    }
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_NE(refusals[0].find(" DJ long: "), std::string::npos) << refusals[0];
    EXPECT_EQ(refusals[1].find(" DJ "), std::string::npos) << refusals[1];
    // A probe and then a real login on a new connection.
    DjClient probe(port);
    probe.send("!POKE\r\n");
    EXPECT_EQ(probe.readUntilClosed(), "");
    auto dj = onAir("dj", "secret");
    EXPECT_TRUE(testsupport::waitUntil([&] { return streamType() == "mpeg"; }));
    // The probes are no errors: the one line of the wrong format is the
    // line without a colon.
    log.flush();
    EXPECT_EQ(log.count("wrong format"), 1u);
}

TEST_F(djProtocolRanzelTest, anHttpSourceClientIsToldWhatThePortTakes)
{
    // The password may come in a query or in the target's login part.
    const struct {
        const char *method, *target, *shown;
    } requests[] = {
        {"SOURCE", "/live?pass=topsecret", "/live"},
        {"PUT", "/live?pass=topsecret", "/live"},
        {"SOURCE", "http://source:topsecret@127.0.0.1/live", "http://127.0.0.1/live"},
        // (the other forms of a login are in the table above; more requests
        // here would pass the log's limit of lines a second)
        {"PUT", "source:topsecret@127.0.0.1:8000/live", "127.0.0.1:8000/live"},
    };
    for (const auto &r : requests) {
        DjClient client(port);
        ASSERT_TRUE(client.send(std::string(r.method) + " " + r.target +
                                " HTTP/1.1\r\nAuthorization: Basic c291cmNlOmhhY2ttZQ==\r\n"
                                "Content-Type: audio/mpeg\r\n\r\n"));
        EXPECT_EQ(client.readUntilClosed(), "") << r.target;
        EXPECT_TRUE(log.waitFor(std::string("[DJPROTOCOLRANZEL] Received an HTTP ") + r.method + " request for `" +
                                r.shown +
                                "'; this port takes ICY-style encoders, whose first line is the "
                                "password line name:password, and no HTTP source clients"))
            << r.target;
    }
    EXPECT_FALSE(mgr.isDJActive());
    log.flush();
    EXPECT_FALSE(log.contains("wrong format"));
    EXPECT_FALSE(log.contains("topsecret"));
    EXPECT_FALSE(log.contains("c291cmNl"));
    // The port still takes an ICY-style encoder.
    DjClient dj(port);
    ASSERT_TRUE(dj.send("dj:secret\r\n"));
    EXPECT_EQ(dj.readAtLeast(greeting.size()), greeting);
}

TEST_F(djProtocolRanzelTest, everyRefusalReadsInvalidPasswordAndNoPasswordIsLogged)
{
    // Each refusal in a window of the log's limit of its own.
    manualClock clock;
    scopedClock useIt(clock);
    auto onAirDJ = onAir("dj", "secret");
    mgr.banDJ("equal", 0);
    mgr.enableDJ("equal", true);
    // The DJ is told no more than "invalid password"; the log says why.
    const struct {
        std::string user, password, why;
    } refused[] = {{"nobody", "x", "no DJ account has that name"},
                   {"off", "opw", "no enabled calendar slot for the DJ now"},
                   {"dj", "wrongpw", "wrong password"},
                   {"equal", "epw", "DJ `dj' of the same or higher priority holds the slot (not on the air)"}};
    for (const auto &r : refused) {
        clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
        DjClient c(port);
        ASSERT_TRUE(c.login(r.user, r.password));
        EXPECT_EQ(c.readUntilClosed(), refusal) << r.user;
        log.flush();
        EXPECT_TRUE(log.contains(" DJ " + r.user + ": " + r.why)) << r.user;
    }
    // Banned: kicked off the air, then refused.
    clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
    mgr.banDJ("dj", 600);
    EXPECT_TRUE(onAirDJ->closedByServer());
    DjClient banned(port);
    banned.login("dj", "secret");
    EXPECT_EQ(banned.readUntilClosed(), refusal);
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[DJPROTOCOLRANZEL] Login denied from 127.0.0.1:"));
    EXPECT_TRUE(log.contains(" DJ dj: the DJ is banned"));
    for (const std::string &line : log.lines())
        for (const char *secret : {"wrongpw", "secret", "opw", "epw"})
            EXPECT_EQ(line.find(std::string(":") + secret), std::string::npos) << line;
}

TEST_F(djProtocolRanzelTest, aStrongerDJWaitsSilentlyForTheDJOnAirToLeave)
{
    auto low = onAir("dj", "secret");
    ASSERT_TRUE(testsupport::waitUntil([&] { return streamType() == "mpeg"; }));
    mgr.disallowTransitions();  // the decode thread still plays the DJ on air
    DjClient high(port);
    ASSERT_TRUE(high.login("high", "hpw"));
    EXPECT_TRUE(low->closedByServer());  // asked to stop, then done
    EXPECT_EQ(high.readAtLeast(1, std::chrono::seconds(2)), "");
    ring.write("stale", 5);
    mgr.allowTransitions();
    EXPECT_EQ(high.readAtLeast(greeting.size()), greeting);
    EXPECT_EQ(ring.stored(), 0u);  // the newcomer starts with an empty ring
    djInfo active;
    std::string type, address;
    int32_t peerPort = 0;
    ASSERT_TRUE(mgr.getActiveDJ(active, type, address, peerPort));
    EXPECT_EQ(active.name, "high");
    // The same name again takes over from the first connection, and a kick
    // ends the show; done is reported once per grant, so the air is free.
    DjClient again(port);
    again.login("high", "hpw");
    EXPECT_TRUE(high.closedByServer());
    EXPECT_EQ(again.readAtLeast(greeting.size()), greeting);
    EXPECT_TRUE(mgr.isDJActive());
    mgr.banDJ("high", 1);
    EXPECT_TRUE(again.closedByServer());
    EXPECT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJActive(); }));
}

TEST_F(djProtocolRanzelTest, headersSetTheStreamTypeAndBadOnesEndTheConnection)
{
    const struct {
        std::vector<std::string> headers;
        std::string type;   // empty: the connection ends
        std::string error;
    } cases[] = {
        {{"icy-name:show", "Content-Type: audio/aacp"}, "mpeg", ""},
        {{"content-type:audio/aacp"}, "aacp", ""},
        {{"content-type:audio/ogg"}, "", "Unsupported content type ogg"},
        {{}, "", "Empty ICY data line"},
        {{std::string(1025, 'h')}, "", overflow},
    };
    for (const auto &c : cases) {
        DjClient client(port);
        ASSERT_TRUE(client.login("dj", "secret"));
        ASSERT_EQ(client.readAtLeast(greeting.size()), greeting);
        ASSERT_TRUE(client.headers(c.headers));
        if (c.type.empty()) {
            EXPECT_TRUE(client.closedByServer());
            EXPECT_TRUE(log.waitFor("[DJPROTOCOLRANZEL] " + c.error)) << c.error;
        } else {
            EXPECT_TRUE(testsupport::waitUntil([&] { return streamType() == c.type; })) << c.type;
            client.close();
        }
        ASSERT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJActive(); }, std::chrono::seconds(20)));
    }
}

// On the test's clock, each line in a window of the log's rate limit of its
// own, whatever lines earlier tests left in the window of their last second.
TEST_F(djProtocolRanzelClockTest, outsideLoginAndHeaderBytesReachTheLogCleaned)
{
    // What encoders sent as their login line: binary bytes, broken UTF-8,
    // control bytes and a forged log line in the name.
    const struct {
        std::string line;
        std::string shown;  // the name as the log line shows it
    } logins[] = {
        {std::string("LAME3.100UUUU\xaa\xc3],!\0:x\n", 22), " DJ LAME3.100UUUU\\xaa\\xc3],!\\x00"},
        {"\x1b[31m\x7f\xc2\x85 caf\xe9 \xed\xa0\x80:x\r\n", " DJ \\x1b[31m\\x7f\\xc2\\x85 caf\\xe9 \\xed\\xa0\\x80"},
        {"a\x0b" "2026-01-01 00.00.00\tE\tmsg-forged:x\r\n", " DJ a\\x0b2026-01-01 00.00.00\\tE\\tmsg-forged"},
    };
    std::vector<std::string> names;  // the login lines without the password and line end
    for (const auto &l : logins) {
        clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
        names.push_back(l.line.substr(0, l.line.rfind(":x")));
        DjClient c(port);
        ASSERT_TRUE(c.send(l.line));
        EXPECT_EQ(c.readUntilClosed(), refusal);
        EXPECT_TRUE(log.waitFor(l.shown)) << l.shown;
    }
    // A content type no decoder plays, as the DJ wrote it.
    clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
    DjClient client(port);
    ASSERT_TRUE(client.login("dj", "secret"));
    ASSERT_EQ(client.readAtLeast(greeting.size()), greeting);
    ASSERT_TRUE(client.headers({std::string("content-type:audio/\xff\x01\xc2\x9f\xe2\x82", 25)}));
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLRANZEL] Unsupported content type \\xff\\x01\\xc2\\x9f\\xe2\\x82"));
    log.flush();
    EXPECT_EQ(log.unsafeMessages(names), std::vector<std::string>());
}

// The ring is never read here, as while capture holds the air: a spell of
// losses that goes on for many seconds is said once, with every byte lost.
TEST_F(djProtocolRanzelClockTest, theRecordingGetsEveryByteEvenWhenTheRingIsFull)
{
    // Audio in the blank line's segment is kept: the DJ takes the air with
    // its first second of audio, and the ring gets the show from its start.
    const std::string audio = testsupport::silentMp3(3 * inputRingBytes / 2);
    DjClient c(port);
    ASSERT_TRUE(c.login("dj", "secret"));
    ASSERT_EQ(c.readAtLeast(greeting.size()), greeting);
    ASSERT_TRUE(c.headers({"content-type:audio/mpeg"}, audio.substr(0, 65536)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return ring.stored() == 65536; })) << ring.stored();
    EXPECT_TRUE(mgr.isDJOnAir());
    // The rest in twenty pieces, half a second apart.
    const std::size_t piece = (audio.size() - 65536) / 20 + 1;
    for (std::size_t at = 65536; at < audio.size(); at += piece) {
        ASSERT_TRUE(c.send(audio.substr(at, piece)));
        const std::size_t sent = std::min(at + piece, audio.size());
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return testsupport::readFilesNamed(dir.path(), "dj_", ".mp3").size() == sent; }));
        clock.advance(500);
    }
    c.close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJActive(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(testsupport::readFilesNamed(dir.path(), "dj_", ".mp3") == audio);
    EXPECT_EQ(ring.stored(), inputRingBytes);
    EXPECT_TRUE(log.waitFor("DJ `dj' leaves the air with about "));
    log.flush();
    std::vector<std::string> losses;
    for (const std::string &line : log.lines())
        if (line.find("Data arriving too fast") != std::string::npos)
            losses.push_back(line);
    ASSERT_EQ(losses.size(), 1u) << ::testing::PrintToString(losses);
    EXPECT_NE(losses[0].find("E\tmsg:[DJPROTOCOLRANZEL] Data arriving too fast for processing - DJ `dj' lost " +
                             std::to_string(audio.size() - inputRingBytes) + " bytes, about "),
              std::string::npos)
        << losses[0];
}

// A DJ a little faster than real time into a ring that stays full loses
// audio in a spell that never ends: it is said at least once a minute, not
// only when the DJ leaves, and the lines together count every byte lost.
TEST_F(djProtocolRanzelClockTest, aSpellOfLossesThatGoesOnIsSaidOnceAMinute)
{
    constexpr std::size_t piece = 8000;  // half a second of audio each 0.45 s
    constexpr int pieces = 140;
    const std::string audio = testsupport::silentMp3(inputRingBytes + piece + pieces * piece);
    DjClient c(port);
    ASSERT_TRUE(c.login("dj", "secret"));
    ASSERT_EQ(c.readAtLeast(greeting.size()), greeting);
    ASSERT_TRUE(c.headers({"content-type:audio/mpeg"}, audio.substr(0, 65536)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return ring.stored() == 65536; })) << ring.stored();
    // The ring fills, and the losses begin.
    std::size_t sent = inputRingBytes + piece;
    ASSERT_TRUE(c.send(audio.substr(65536, sent - 65536)));
    const auto recorded = [&] { return testsupport::readFilesNamed(dir.path(), "dj_", ".mp3").size(); };
    ASSERT_TRUE(testsupport::waitUntil([&] { return recorded() == sent; })) << recorded();
    const auto losses = [&] {
        log.flush();
        std::vector<std::string> found;
        for (const std::string &line : log.lines())
            if (line.find("Data arriving too fast") != std::string::npos)
                found.push_back(line);
        return found;
    };
    // Each piece in the recording before the clock moves on. Its loss is
    // counted just after, maybe once the clock has moved: two losses are
    // never more than two steps, 0.9 s, apart, and the spell goes on.
    for (int k = 0; k < pieces; ++k) {
        clock.advance(450);
        ASSERT_TRUE(c.send(audio.substr(sent, piece)));
        sent += piece;
        ASSERT_TRUE(testsupport::waitUntil([&] { return recorded() == sent; })) << recorded();
    }
    ASSERT_TRUE(mgr.isDJOnAir());
    EXPECT_EQ(losses().size(), 1u) << ::testing::PrintToString(losses());
    c.close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJActive(); }, std::chrono::seconds(20)));
    const std::vector<std::string> lines = losses();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    uint64_t lost = 0;
    for (const std::string &line : lines) {
        const std::string::size_type at = line.find(" lost ");
        ASSERT_NE(at, std::string::npos) << line;
        lost += std::stoull(line.substr(at + 6));
    }
    EXPECT_EQ(lost, audio.size() - inputRingBytes);
}

// Tags in the show (a client may send one before each song, cover art and
// all, in one piece) cost the ring no room: the ring gets the audio alone,
// whole, while the recording gets the stream as sent.
TEST_F(djProtocolRanzelClockTest, theRingGetsTheAudioWithoutTheShowsTags)
{
    const auto tag = [](std::size_t body) {
        std::string t = "ID3";
        t += '\x03';
        t += '\x00';
        t += '\x00';
        for (int shift : {21, 14, 7, 0})
            t += static_cast<char>((body >> shift) & 0x7f);
        return t + std::string(body, '\x00');
    };
    const struct {
        const char *what;
        std::string tag;
        std::size_t cut;  // the tag goes in two pieces, cut here
    } cases[] = {
        {"a tag larger than the ring, in one piece", tag(2 * inputRingBytes), 0},
        {"a small tag cut inside its header", tag(5000), 4},
        {"a small tag cut inside its body", tag(5000), 2000},
    };
    int made = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each show records into a folder of its own.
        const std::string folder = dir.path() + "/" + std::to_string(++made);
        opts.set("djbroadcasts", folder + "/");
        ring.clear();
        const std::string audio = testsupport::silentMp3(3 * 65536);
        DjClient client(port);
        ASSERT_TRUE(client.login("dj", "secret"));
        ASSERT_EQ(client.readAtLeast(greeting.size()), greeting);
        ASSERT_TRUE(client.headers({"content-type:audio/mpeg"}, audio.substr(0, 65536)));
        ASSERT_TRUE(testsupport::waitUntil([&] { return ring.stored() == 65536; })) << ring.stored();
        ASSERT_TRUE(mgr.isDJOnAir());
        const std::string pieces[] = {c.tag.substr(0, c.cut), c.tag.substr(c.cut) + audio.substr(65536, 65536),
                                      audio.substr(2 * 65536)};
        std::size_t sent = 65536;
        for (const std::string &piece : pieces) {
            if (piece.empty())
                continue;
            ASSERT_TRUE(client.send(piece));
            sent += piece.size();
            ASSERT_TRUE(testsupport::waitUntil(
                [&] { return testsupport::readFilesNamed(folder, "dj_", ".mp3").size() == sent; }));
        }
        client.close();
        ASSERT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJActive(); }, std::chrono::seconds(20)));
        EXPECT_TRUE(testsupport::readFilesNamed(folder, "dj_", ".mp3") ==
                    audio.substr(0, 65536) + c.tag + audio.substr(65536));
        std::string aired(ring.stored(), '\0');
        aired.resize(ring.read(&aired[0], static_cast<uint32_t>(aired.size())));
        EXPECT_EQ(aired.size(), audio.size());
        EXPECT_TRUE(aired == audio);
        log.flush();
        for (const std::string &line : log.lines())
            EXPECT_EQ(line.find("Data arriving too fast"), std::string::npos) << line;
        clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
    }
}

// A newcomer of higher priority whose stream does not play leaves the DJ on
// the air there, and its line says so rather than that the playlist plays.
TEST_F(djProtocolRanzelClockTest, aNewcomerThatDoesNotPlaySaysWhoKeepsTheAir)
{
    DjClient low(port);
    ASSERT_TRUE(low.login("dj", "secret"));
    ASSERT_EQ(low.readAtLeast(greeting.size()), greeting);
    ASSERT_TRUE(low.headers({"content-type:audio/mpeg"}, testsupport::silentMp3(65536)));
    ASSERT_TRUE(testsupport::waitUntil([&] { return mgr.isDJOnAir(); }));
    clock.advance(ZEV_logger::rateLimiter::windowMilliseconds);
    DjClient high(port);
    ASSERT_TRUE(high.login("high", "hpw"));
    ASSERT_EQ(high.readAtLeast(greeting.size()), greeting);
    std::string noise(65536, '\0');
    uint32_t state = 12345;
    for (char &c : noise) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    ASSERT_TRUE(high.headers({"content-type:audio/mpeg"}, noise));
    EXPECT_TRUE(log.waitFor("[DJPROTOCOLRANZEL] DJ `high' does not take the air: its stream holds "));
    log.flush();
    for (const std::string &line : log.lines())
        if (line.find("DJ `high' does not take the air") != std::string::npos) {
            EXPECT_NE(line.find("; DJ `dj' keeps the air"), std::string::npos) << line;
        }
    EXPECT_TRUE(mgr.isDJOnAir());
}

TEST_F(djProtocolRanzelTest, silentPeersAreDroppedAfterAutodumpsourcetime)
{
    opts.set("autodumpsourcetime", "1");
    DjClient silent(port);                      // no login at all
    DjClient drip(port);                        // bytes, but not a whole line in time
    auto noHeaders = std::make_unique<DjClient>(port);
    noHeaders->login("dj", "secret");
    EXPECT_EQ(noHeaders->readAtLeast(greeting.size()), greeting);
    for (int i = 0; i < 3; ++i)
        drip.drip("ab", std::chrono::milliseconds(400));
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(drip.closedByServer());
    EXPECT_TRUE(noHeaders->closedByServer());
    EXPECT_TRUE(log.waitFor("Timeout while waiting to receive password"));
    EXPECT_TRUE(log.waitFor("Timeout waiting for icy data"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJActive(); }));

    auto streaming = onAir("dj", "secret");
    streaming->send("audio");
    EXPECT_TRUE(streaming->closedByServer());
    EXPECT_TRUE(log.waitFor("Auto dump timeout receiving stream"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJActive(); }));

    // Header lines that keep coming hold the slot no longer than none: the
    // header stage is bounded from the login.
    auto dripping = std::make_unique<DjClient>(port);
    dripping->login("dj", "secret");
    EXPECT_EQ(dripping->readAtLeast(greeting.size()), greeting);
    std::string lines;
    for (int i = 0; i < 20; ++i)
        lines += "icy-x:" + std::to_string(i) + "\r\n";
    EXPECT_FALSE(dripping->drip(lines, std::chrono::milliseconds(150)));  // about 25 s of lines unless cut
    EXPECT_TRUE(log.waitFor("Timeout waiting for icy data"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJActive(); }));
}

TEST_F(djProtocolRanzelClockTest, aStepOfTheSystemClockNeitherEndsNorStretchesTheTimeOut)
{
    opts.set("autodumpsourcetime", "30");
    const int64_t hour = int64_t{3600} * 1000000;
    // Two seconds of audio each time: enough to take the air.
    const std::string audio = testsupport::silentMp3(2 * 16000);
    auto dj = onAir("dj", "secret");
    ASSERT_TRUE(dj->send(audio));
    ASSERT_TRUE(testsupport::waitUntil([&] { return ring.stored() > 0; }));
    // Two hours forward and 29 s of real time: the show goes on.
    clock.setWallMicroseconds(clock.wallMicroseconds() + 2 * hour);
    clock.advance(29000);
    ASSERT_TRUE(dj->send(audio));
    // The quiet 29 s gave the air back: once the time off after a give-back
    // is over, the audio that comes takes it again.
    // (Asked of the manager: the lines go through the log's limit, which
    // tests sharing a process share.) The server may give the air back
    // before it reads the audio just sent: the clock moves on only once the
    // recording holds all of it, else that audio would be read after the
    // time off and take the air in place of the next.
    const auto recorded = [&] { return testsupport::readFilesNamed(dir.path(), "dj_", ".mp3").size(); };
    ASSERT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJOnAir() && recorded() == 2 * audio.size(); }))
        << recorded();
    clock.advance(liveAudioMeter::offAfterGiveBackMs);
    ASSERT_TRUE(dj->send(audio));
    // Taken again, and every byte read (the recording holds the whole show),
    // so the last byte came before the clock moves on: one read after it
    // would start the 30 s anew at the moved time, which never moves again.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return mgr.isDJOnAir() && ring.stored() >= audio.size() && recorded() == 3 * audio.size();
    })) << "dropped by a step forward";
    // Three hours back: a silent DJ is still dropped 30 s after its last byte.
    clock.setWallMicroseconds(clock.wallMicroseconds() - 3 * hour);
    clock.advance(31000);
    EXPECT_TRUE(dj->closedByServer());
    EXPECT_TRUE(log.waitFor("Auto dump timeout receiving stream"));
}

TEST_F(djProtocolRanzelTest, theServerServesThirtyTwoConnectionsTheLastFourForADJWhoLoggedIn)
{
    // The DJ has logged in from 127.0.0.1 before, and left.
    onAir("dj", "secret")->close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJActive(); }));
    // Eight from each of four other addresses: they get 28, the last four
    // are closed at once, and so is one more from another address.
    std::vector<std::unique_ptr<DjClient>> clients;
    for (int i = 0; i < 32; ++i)
        clients.emplace_back(new DjClient(port, 0, testsupport::loopbackAddress(i / 8)));
    for (int i = 28; i < 32; ++i)
        EXPECT_TRUE(clients[i]->closedByServer()) << i;
    DjClient extra(port, 0, testsupport::loopbackAddress(4));
    EXPECT_TRUE(extra.closedByServer());
    EXPECT_TRUE(log.waitFor("[MICROSERVER] Too many connections on port " + std::to_string(port)));
    // The DJ still gets in, and logs in.
    DjClient dj(port);
    ASSERT_TRUE(dj.login("dj", "secret"));
    EXPECT_EQ(dj.readAtLeast(greeting.size()), greeting);
    // The 28 are served.
    clients[27]->send("x:y\n");
    EXPECT_EQ(clients[27]->readUntilClosed(), refusal);
}

TEST_F(djProtocolRanzelTest, oneAddressHoldsEightConnectionsAndTheOthersAreServed)
{
    const std::string flooder = testsupport::loopbackAddress(0);
    std::vector<std::unique_ptr<DjClient>> idle;
    for (std::size_t i = 0; i < djConnection<djProtocolRanzel>::perAddressConnections; ++i)
        idle.emplace_back(new DjClient(port, 0, flooder));
    ASSERT_TRUE(idle.back()->send("x"));  // the server holds all eight
    DjClient ninth(port, 0, flooder);
    EXPECT_TRUE(ninth.closedByServer());
    EXPECT_TRUE(log.waitFor("[MICROSERVER] Too many connections from " + flooder + " on port " +
                            std::to_string(port)));
    // 127.0.0.1 is an address like any other: the DJ is served beside them.
    DjClient dj(port);
    ASSERT_TRUE(dj.login("dj", "secret"));
    EXPECT_EQ(dj.readAtLeast(greeting.size()), greeting);
    // A closed connection gives its address's share back.
    idle.pop_back();
    EXPECT_TRUE(testsupport::waitUntil([&] {
        DjClient again(port, 0, flooder);
        return again.send("x:y\n") && again.readUntilClosed() == refusal;
    }));
}

TEST_F(djProtocolRanzelTest, tenFailedLoginsHoldTheAddressWhileOthersLogIn)
{
    // Time stands still but when moved: the held refusal cannot come early.
    manualClock clock;
    scopedClock useIt(clock);
    const std::string guesser = testsupport::loopbackAddress(1);
    for (int i = 0; i < loginLimiter::maxFailures; ++i) {
        DjClient c(port, 0, guesser);
        ASSERT_TRUE(c.login("dj", "guess" + std::to_string(i)));
        ASSERT_EQ(c.readUntilClosed(), refusal) << i;
    }
    EXPECT_TRUE(log.waitFor("W\tmsg:[DJMGR] Too many failed logins from " + guesser +
                            ": its logins are refused for 60 seconds"));
    // Held: the right password is refused too, unchecked and late; the
    // refusal waits in its connection while a DJ from another address gets
    // on air.
    DjClient held(port, 0, guesser);
    ASSERT_TRUE(held.login("dj", "secret"));
    DjClient dj(port);
    ASSERT_TRUE(dj.login("dj", "secret"));
    EXPECT_EQ(dj.readAtLeast(greeting.size()), greeting);
    EXPECT_EQ(held.readAtLeast(1, std::chrono::milliseconds(200)), "");
    EXPECT_TRUE(testsupport::waitUntil([&] {
        clock.advance(500);
        return held.readAtLeast(refusal.size(), std::chrono::milliseconds(100)) == refusal;
    }));
    EXPECT_TRUE(log.waitFor("W\tmsg:[DJPROTOCOLRANZEL] Login denied from " + guesser +
                            ":" ));
    EXPECT_TRUE(log.waitFor(" DJ dj: too many failed logins: the login limit refuses its address unchecked"));
    std::size_t holdLines = 0;
    for (const std::string &line : log.lines())
        holdLines += line.find("Too many failed logins") != std::string::npos ? 1 : 0;
    EXPECT_EQ(holdLines, 1u);
    // A minute later the address logs in again.
    clock.advance(loginLimiter::holdMs);
    dj.close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !mgr.isDJActive(); }));
    DjClient back(port, 0, guesser);
    ASSERT_TRUE(back.login("dj", "secret"));
    EXPECT_EQ(back.readAtLeast(greeting.size()), greeting);
}

TEST_F(djProtocolRanzelTest, stoppingTheServerMidShowLeavesTheAir)
{
    auto dj = onAir("dj", "secret");
    ASSERT_TRUE(testsupport::waitUntil([&] { return streamType() == "mpeg"; }));
    server->stop();
    server->join();
    server.reset();
    EXPECT_FALSE(mgr.isDJActive());
    EXPECT_TRUE(dj->closedByServer());
    server.reset(new Tthread<djConnection<djProtocolRanzel>>(port));
    server->start();
}
