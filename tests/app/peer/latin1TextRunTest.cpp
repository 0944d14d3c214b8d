// Text that is not UTF-8 in the running program: an MP3 whose only tag is
// ID3v1 (Latin-1 by definition), a file name in Latin-1 read for its title,
// a station title in Latin-1 in the configuration file and one given to
// setoptions as %E9. Every one reaches a Ranzel and a Zarnoph server in
// UTF-8 with every letter, the admin API shows it so, and the replay-gain
// writer gives the ID3v1-only file an ID3v2 tag that keeps every letter.

#include <gtest/gtest.h>

#include <string>

#include "foundation/textUtils.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/zarnophPeer.h"

using testsupport::runCommand;

namespace {

// A 3-second MP3 without tags at path; false when the tools fail.
bool makeMp3(const testsupport::TempDir &dir, const std::string &path)
{
    const std::string wav = dir.file("tone.wav");
    return runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth 3 sine 440 gain -9").exitCode == 0 &&
           runCommand("lame --quiet -b 128 '" + wav + "' '" + path + "'").exitCode == 0;
}

// The 128 bytes of an ID3v1 tag; genre 255 is no genre.
std::string id3v1(const std::string &title, const std::string &artist)
{
    const auto field = [](const std::string &text, std::size_t width) {
        std::string f = text;
        f.resize(width, '\0');
        return f;
    };
    return "TAG" + field(title, 30) + field(artist, 30) + field("", 30) + field("", 4) + field("", 30) +
           std::string(1, '\xFF');
}

// A station on the playlist, without a calendar event, its admin server on
// adminPort, sending MP3 to the Ranzel and the Zarnoph server.
std::string stationConfig(const testsupport::TempDir &dir, const std::string &playlist, int adminPort,
                          const testsupport::ranzelPeer &ranzel, const testsupport::zarnophPeer &zarnoph,
                          const std::string &more)
{
    const std::string calendar =
        dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n</eventlist>\n");
    return dir.write(
        "orvid.conf",
        "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + playlist +
            "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
            "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" +
            std::to_string(adminPort) + "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=0\n"
            "flashpolicyserverport=0\n"
            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(ranzel.port()) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n"
            "outprotocol_2=2\nserverip_2=127.0.0.1\nserverport_2=" + std::to_string(zarnoph.port()) +
            "\nzarnuserid_2=source\npassword_2=changeme\nstreamid_2=1\nencoder_2=mp3\nbitrate_2=128000\n"
            "samplerate_2=44100\nchannels_2=2\n" + more);
}

testsupport::ranzelPeerOptions ranzelOptions()
{
    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    return o;
}

bool ranzelGot(const testsupport::ranzelPeer &server, const std::string &title)
{
    for (const testsupport::ranzelTitleUpdate &t : server.titles()) {
        if (t.song == title)
            return true;
    }
    return false;
}

// Whether a frame-form document holds every element.
bool zarnophGot(const testsupport::zarnophPeer &server, const std::vector<std::string> &elements)
{
    for (const testsupport::zarnophConnection &c : server.connections()) {
        for (const testsupport::zarnophTitle &t : c.titles) {
            bool all = t.type == 0x3902;
            for (const std::string &e : elements)
                all = all && t.text.find(e) != std::string::npos;
            if (all)
                return true;
        }
    }
    return false;
}

// Every metadata document the server got is valid UTF-8.
void expectUtf8Documents(const testsupport::zarnophPeer &server)
{
    for (const testsupport::zarnophConnection &c : server.connections()) {
        for (const testsupport::zarnophTitle &t : c.titles)
            EXPECT_TRUE(isWellFormedUtf8(t.text)) << t.text;
    }
}

// Whether a Ranzel connection sent the stream name in its header block.
bool ranzelNamed(const testsupport::ranzelPeer &server, const std::string &name)
{
    for (const testsupport::ranzelSourceConnection &c : server.connections()) {
        for (const std::string &line : c.headerLines) {
            if (line == "icy-name:" + name)
                return true;
        }
    }
    return false;
}

// Whether a Zarnoph connection set the stream name (ICY-NAME) to name.
bool zarnophNamed(const testsupport::zarnophPeer &server, const std::string &name)
{
    for (const testsupport::zarnophConnection &c : server.connections()) {
        for (const testsupport::zarnophFrameRecord &f : c.frames) {
            if (f.type == 0x1100 && f.payload.substr(0, f.payload.find('\0')) == name)
                return true;
        }
    }
    return false;
}

// The admin API's reply to the form body.
std::string api(const testsupport::TempDir &dir, int port, const std::string &body)
{
    const std::string form = dir.write("form", body);
    return runCommand("curl -s -m 30 -u admin:pw --data-binary @" + form + " http://127.0.0.1:" +
                      std::to_string(port) + "/api")
        .output;
}

class latin1TextRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"sox", "lame", "curl"}) {
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        }
    }

    std::string programLog() const { return testsupport::readFileOrEmpty(dir.file("orvid.log")); }

    testsupport::TempDir dir;
    testsupport::ranzelPeer ranzel{ranzelOptions()};
    testsupport::zarnophPeer zarnoph{testsupport::zarnophPeerOptions()};
    const std::chrono::seconds patience{90};
};

} // namespace

// "Björk - Señor Ñu" in an ID3v1 tag goes out whole, and the replay-gain
// writer's new ID3v2 tag reads the same; "Radio Café" in the file and
// "Café Zwei" given to setoptions as Caf%E9 name the stream in UTF-8.
TEST_F(latin1TextRun, anId3v1TagAndStationTitlesInLatin1GoOutWhole)
{
    if (runCommand("/usr/bin/python3 -c 'import mutagen'").exitCode != 0)
        GTEST_SKIP() << "python3-mutagen is not installed";
    const std::string song = dir.file("song.mp3");
    ASSERT_TRUE(makeMp3(dir, song));
    dir.write("song.mp3", testsupport::readFile(song) + id3v1("Se\xF1or \xD1u", "Bj\xF6rk"));
    const std::string playlist = dir.write("master.lst", song + "\n");
    const int adminPort = testsupport::freeTcpPort();
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(),
                              stationConfig(dir, playlist, adminPort, ranzel, zarnoph,
                                            "streamtitle=Radio Caf\xE9\ncalculatereplaygain=1\nreplaygainrunahead=1\n"
                                            "rgcalcdebug=1\nreplaygaintmpdir=" + dir.path() + "/\n"));

    EXPECT_TRUE(ranzel.waitFor([&] { return ranzelGot(ranzel, "Bj\xC3\xB6rk - Se\xC3\xB1or \xC3\x91u"); }, patience))
        << programLog();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return zarnophGot(zarnoph, {"<TIT2>Se\xC3\xB1or \xC3\x91u</TIT2>", "<TPE1>Bj\xC3\xB6rk</TPE1>"}); },
        patience))
        << programLog();
    EXPECT_TRUE(ranzelNamed(ranzel, "Radio Caf\xC3\xA9"));
    EXPECT_TRUE(zarnophNamed(zarnoph, "Radio Caf\xC3\xA9"));

    // setoptions: the value the API shows, the file /writeconfig writes and
    // the stream name after the restart on that file.
    std::string reply = api(dir, adminPort, "op=setoptions&seq=1&streamtitle=Caf%E9%20Zwei");
    EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
    reply = api(dir, adminPort, "op=getoptions&seq=2");
    EXPECT_NE(reply.find("<streamtitle>Caf\xC3\xA9 Zwei</streamtitle>"), std::string::npos) << reply;
    EXPECT_TRUE(isWellFormedUtf8(reply)) << reply;
    // The file written keeps the value in UTF-8, and the restart reads it.
    const std::string config = dir.file("orvid.conf");
    EXPECT_EQ(runCommand("curl -s -f -o /dev/null -u admin:pw http://127.0.0.1:" + std::to_string(adminPort) +
                         "/writeconfig")
                  .exitCode,
              0);
    EXPECT_NE(testsupport::readFile(config).find("\nstreamtitle=Caf\xC3\xA9 Zwei\n"), std::string::npos)
        << testsupport::readFile(config);
    reply = api(dir, adminPort, "op=restart&seq=3");
    EXPECT_NE(reply.find("<response seq=\"3\">"), std::string::npos) << reply;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return ranzelNamed(ranzel, "Caf\xC3\xA9 Zwei") && zarnophNamed(zarnoph, "Caf\xC3\xA9 Zwei"); },
        patience))
        << programLog();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return programLog().find("[RGCALC] No file") != std::string::npos; }, patience))
        << programLog();
    EXPECT_EQ(run.stop(), 0);
    expectUtf8Documents(zarnoph);

    // The new tag as mutagen reads it (without the ID3v1 tag): every letter,
    // no frame for the empty album, year and comment, none for genre 255.
    const std::string script = dir.write(
        "frames.py", "import sys\nfrom mutagen.id3 import ID3\n"
                     "t = ID3(sys.argv[1], translate=False, load_v1=False)\nout = ''\n"
                     "for k in sorted(t.keys()):\n"
                     "    if not k.startswith('TXXX'):\n"
                     "        out += '%s %s\\n' % (k, '|'.join(str(x) for x in t[k].text))\n"
                     "sys.stdout.buffer.write(out.encode('utf-8'))\n");
    EXPECT_EQ(runCommand("/usr/bin/python3 " + script + " " + song).output,
              "TIT2 Se\xC3\xB1or \xC3\x91u\nTPE1 Bj\xC3\xB6rk\n");
}

// With usemetadata=0 the title comes from the file name, "Café Ñu.mp3" in
// Latin-1 on the disk.
TEST_F(latin1TextRun, aFileNameInLatin1GoesOutWhole)
{
    const std::string song = dir.file("Caf\xE9 \xD1u.mp3");
    ASSERT_TRUE(makeMp3(dir, song));
    const std::string playlist = dir.write("master.lst", song + "\n");
    testsupport::orvidRun run(
        testsupport::orvidBinary(ORVID_BINARY), dir.path(),
        stationConfig(dir, playlist, testsupport::freeTcpPort(), ranzel, zarnoph, "usemetadata=0\n"));
    EXPECT_TRUE(ranzel.waitFor([&] { return ranzelGot(ranzel, "Caf\xC3\xA9 \xC3\x91u"); }, patience)) << programLog();
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return zarnophGot(zarnoph, {"<TIT2>Caf\xC3\xA9 \xC3\x91u</TIT2>"}); }, patience))
        << programLog();
    EXPECT_EQ(run.stop(), 0);
    expectUtf8Documents(zarnoph);
}
