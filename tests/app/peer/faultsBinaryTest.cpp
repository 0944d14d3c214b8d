// The real orvid binary run as an unattended station is run: bad media,
// bad settings, vanished folders and floods of outside requests. A fault
// that stops the station ends the process with the fault status, and no
// outside input can make it spin or fill the disk.

#include "foundation/fileUtils.h"
#include "foundation/stopFlag.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One orvid process in a folder of its own, on a configuration of the
// lines given (its calendar and priority folders in the folder, the admin
// port picked by the system); the log goes to its standard output and error.
class faultyStation {
public:
    explicit faultyStation(const std::string &configLines)
    {
        m_dir.write("calendar.xml", "");
        const std::string config = m_dir.write(
            "orvid.conf", "logfile=" + m_dir.file("orvid.log") + "\ncalendarfile=" + m_dir.file("calendar.xml") + "\nadminport=0\nplaylists=" +
                              m_dir.path() + "/priority/\narchive=" + m_dir.path() + "/archived/\n" + configLines);
        m_run.reset(new testsupport::orvidRun(testsupport::orvidBinary(ORVID_BINARY), m_dir.path(), config));
    }

    testsupport::orvidRun &run() { return *m_run; }
    // The station's folder: its priority folder is priority/, its archive
    // archived/ (neither made by the test station).
    const testsupport::TempDir &dir() const { return m_dir; }
    std::string out() const { return read("stdout"); }
    std::string err() const { return read("stderr"); }
    // Waits until standard output or error holds the text.
    bool waitFor(const std::string &text, std::chrono::milliseconds limit = 30s) const
    {
        return testsupport::waitUntil(
            [&] { return out().find(text) != std::string::npos || err().find(text) != std::string::npos; }, limit);
    }

private:
    std::string read(const std::string &name) const
    {
        try {
            return testsupport::readFile(m_dir.file(name));
        } catch (const std::exception &) {
            return std::string();
        }
    }

    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::orvidRun> m_run;
};

// A folder of short 16-bit WAV tones and a playlist file naming them.
struct mediaFolder {
    testsupport::TempDir dir;
    std::string folder = dir.file("media");
    std::string playlist = dir.file("list.lst");

    explicit mediaFolder(int count)
    {
        const std::string first = folder + "/t0.wav";
        const testsupport::CommandResult made = testsupport::runCommand(
            "mkdir -p " + folder + " && sox -n -r 44100 -b 16 -c 2 " + first + " synth 1 sine 440", true);
        EXPECT_EQ(made.exitCode, 0) << made.output;
        std::string list;
        for (int i = 0; i < count; ++i) {
            const std::string name = folder + "/t" + std::to_string(i) + ".wav";
            if (i > 0)
                testsupport::runCommand("cp " + first + " " + name);
            list += name + "\n";
        }
        dir.write("list.lst", list);
    }
};

// The lines of a station that plays media's playlist in order, sent as mp3
// to the Ranzel test server on port (password s3cret).
std::string mainListTo(const mediaFolder &media, int port)
{
    return "playlistfile=" + media.playlist + "\nshuffle=0\noutprotocol_1=1\nserverip_1=127.0.0.1\n"
           "serverport_1=" + std::to_string(port) + "\npassword_1=s3cret\nencoder_1=mp3\n"
           "bitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n";
}

// Dates a file's last change a minute back: a list its writer finished
// long ago, which the station takes at once.
void writtenLongAgo(const std::string &path)
{
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - 60s);
}

} // namespace

// Files that do not open count like files without audio: once a whole pass
// has failed the station waits longer each time (it gives up only after 100
// such files in a row, minutes later), and plays again once the folder is
// back.
TEST(faults, aVanishedMediaFolderMakesTheStationWaitUntilItIsBack)
{
    mediaFolder media(12);
    faultyStation p("playlistfile=" + media.playlist + "\n");
    ASSERT_TRUE(p.waitFor("[DECODE] Next file is ")) << p.out() << p.err();
    // The playlist is cached; its folder goes away while the station plays.
    ASSERT_EQ(std::rename(media.folder.c_str(), (media.folder + ".gone").c_str()), 0);
    ASSERT_TRUE(p.waitFor("[DECODE] No audio from any source; next attempt in 2 s", 90s)) << p.err();
    ASSERT_EQ(std::rename((media.folder + ".gone").c_str(), media.folder.c_str()), 0);
    // Each file fails with a line of its own: once the folder is back, the
    // count stops while songs go on being taken.
    const std::size_t failed = testsupport::occurrences(p.err(), "[DECODE] Error opening ");
    const std::size_t taken = testsupport::occurrences(p.out(), "[DECODE] Next file is ");
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::occurrences(p.out(), "[DECODE] Next file is ") >= taken + 4; }, 90s));
    EXPECT_LE(testsupport::occurrences(p.err(), "[DECODE] Error opening "), failed + 1) << p.err();
    EXPECT_EQ(p.err().find("Too many consecutive file errors"), std::string::npos) << p.err();
    EXPECT_EQ(p.run().stop(30s), 0) << p.err();
}

TEST(faults, aPlaylistThatYieldsNoAudioWaitsLongerEachPassAndSendsNoTitle)
{
    testsupport::TempDir media;
    // Pseudo-random bytes without 0xFF, so no MPEG frame sync hides in them.
    std::string noise;
    uint32_t seed = 12345;
    for (int i = 0; i < 4096; ++i) {
        seed = seed * 1103515245u + 12345u;
        noise += static_cast<char>((seed >> 16) % 255);
    }
    // An ID3v2.3 tag holding only the title "Junk Title", and no audio.
    const std::string tagOnly = std::string("ID3\x03\x00\x00\x00\x00\x00\x15", 10) + "TIT2" +
                                std::string("\x00\x00\x00\x0b\x00\x00\x00", 7) + "Junk Title";
    // In list order, the folder first: it is left out when the list is read,
    // with one line. The first pass is tried at once; the waits come only
    // once the whole list has failed, after each silent file.
    const std::string folder = media.file("folder.mp3");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::vector<std::string> files = {media.write("empty.mp3", ""), media.write("noise.mp3", noise),
                                            media.write("tagonly.mp3", tagOnly)};
    std::string list = folder + "\n";
    for (const std::string &f : files)
        list += f + "\n";
    const std::string playlist = media.write("list.lst", list);

    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);
    faultyStation p("playlistfile=" + playlist + "\nshuffle=0\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" +
              std::to_string(server.port()) + "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\n"
              "samplerate_1=44100\nchannels_1=2\n");
    // Waits of 1 s and 2 s have passed: each silent file after the first
    // pass was followed by one.
    ASSERT_TRUE(p.waitFor("No audio from any source; next attempt in 4 s", 60s)) << p.out() << p.err();
    const std::string out = p.out();
    const std::string err = p.err();
    for (const std::string &f : files)
        EXPECT_NE(err.find(f + ", skipped"), std::string::npos) << f << "\n" << err;
    EXPECT_EQ(testsupport::occurrences(out + err, "[PLAYLISTMGR] The playlist entry " + folder +
                                                      " generated no entries: what it names is a folder, not a file"),
              1u)
        << out << err;
    EXPECT_EQ((out + err).find("[DECODE] Next file is " + folder), std::string::npos) << out << err;
    EXPECT_EQ(testsupport::occurrences(out, "next attempt in 1 s"), 1u) << out;
    EXPECT_EQ(testsupport::occurrences(out, "next attempt in 2 s"), 1u) << out;
    // The first pass, then three silent files, and one more under way at
    // most: no retrying at once after the first pass.
    EXPECT_LE(testsupport::occurrences(out, "[DECODE] Next file is "), 8u) << out;
    EXPECT_LE(testsupport::occurrences(out + err, "\n"), 120u) << out << err;
    EXPECT_EQ(p.run().stop(), 0) << err;
    EXPECT_TRUE(server.titles().empty()) << server.titles().front().song;
}

// A pipe and a device under song names in the playlist, with the replay-gain
// measurement off and on. Each is left out when the list is read, with one
// line, and never opened: not by the decoder, the look-ahead of the next
// titles or the measurement, at no lap of the playlist; the station streams
// on through the laps, and a stop ends it at once.
TEST(faults, aPipeOrDeviceInThePlaylistIsSkippedAndTheStationStreamsOnAndStops)
{
    for (const bool measure : {false, true}) {
        SCOPED_TRACE(measure ? "replay gain measured" : "replay gain not measured");
        testsupport::TempDir media;
        const std::string song = media.file("song.mp3");
        const testsupport::CommandResult made = testsupport::runCommand(
            "sox -n -r 44100 -b 16 -c 2 -t wav - synth 2 sine 440 | lame --quiet - " + song, true);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const std::string pipe = media.file("pipe.mp3");
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        const std::string device = media.file("zero.mp3");
        ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
        const std::string playlist = media.write("list.lst", song + "\n" + pipe + "\n" + device + "\n");
        ASSERT_TRUE(testsupport::makeFolder(media.file("rg")));

        testsupport::ranzelPeerOptions o;
        o.password = "s3cret";
        testsupport::ranzelPeer server(o);
        faultyStation p("playlistfile=" + playlist + "\nshuffle=0\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" +
                        std::to_string(server.port()) +
                        "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n" +
                        (measure ? "calculatereplaygain=1\nreplaygainrunahead=2\nreplaygaintmpdir=" + media.file("rg") + "\n"
                                 : std::string()));
        // Two laps of the playlist and more: the song starts a third time.
        const std::string started = "[DECODE] Next file is " + song;
        EXPECT_TRUE(testsupport::waitUntil([&] { return testsupport::occurrences(p.out(), started) >= 3; }, 90s))
            << p.out() << p.err();
        for (const std::string &f : {pipe, device}) {
            const std::string said = "[PLAYLISTMGR] The playlist entry " + f +
                                     " generated no entries: what it names is not a regular file";
            EXPECT_EQ(testsupport::occurrences(p.out() + p.err(), said), 1u) << said << "\n" << p.out() << p.err();
        }
        const std::string all = p.out() + p.err();
        for (const std::string &never : {"[DECODE] Next file is " + pipe, "[DECODE] Next file is " + device,
                                         std::string("Could not load metadata"), std::string("[RGCALC] Error opening")})
            EXPECT_EQ(all.find(never), std::string::npos) << never << "\n" << all;
        // Streaming on: a lap's worth of the song's audio more.
        ASSERT_TRUE(server.waitForConnections(1));
        const uint64_t before = server.connections().front().audioBytes;
        EXPECT_TRUE(server.waitFor([&] { return server.connections().front().audioBytes >= before + 48000; }, 60s));
        EXPECT_EQ(p.run().stop(30s), 0) << p.err();
    }
}

// The priority folder from outside: a list written a line a second by a
// slow writer beside the temporary names of copy tools. The list is taken
// only once its writer is done, and plays whole; the temporary names are
// never taken.
TEST(faults, aPriorityListWrittenSlowlyPlaysWholeAndTemporaryNamesStayAlone)
{
    mediaFolder media(2);
    faultyStation p("playlistfile=" + media.playlist + "\nshuffle=0\n");
    ASSERT_TRUE(testsupport::makeFolder(p.dir().file("priority")));
    ASSERT_TRUE(testsupport::makeFolder(p.dir().file("archived")));
    const testsupport::CommandResult made = testsupport::runCommand(
        "cd " + media.folder + " && sox -n -r 44100 -b 16 -c 2 n1.wav synth 0.3 sine 660 && for i in 2 3 4 5 x; do "
        "cp n1.wav n$i.wav; done", true);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::vector<std::string> temporary = {".news.lst.Ab12Cd", "news.lst.part"};
    for (const std::string &name : temporary)
        p.dir().write("priority/" + name, media.folder + "/nx.wav\n");
    ASSERT_TRUE(p.waitFor("[DECODE] Next file is " + media.folder + "/t0.wav")) << p.out() << p.err();

    {
        std::ofstream list(p.dir().file("priority/news.lst"));
        for (int i = 1; i <= 5; ++i) {
            list << media.folder << "/n" << i << ".wav\n" << std::flush;
            std::this_thread::sleep_for(1s);
        }
    }
    ASSERT_TRUE(p.waitFor("[DECODE] Next file is " + media.folder + "/n5.wav")) << p.out() << p.err();
    ASSERT_TRUE(p.waitFor("[PLAYLISTMGR] Deactivating playlist=news_")) << p.out() << p.err();
    const std::string out = p.out();
    std::string::size_type at = 0;
    for (int i = 1; i <= 5; ++i) {
        const std::string line = "[DECODE] Next file is " + media.folder + "/n" + std::to_string(i) + ".wav";
        EXPECT_EQ(testsupport::occurrences(out, line), 1u) << line << "\n" << out;
        at = out.find(line, at);
        ASSERT_NE(at, std::string::npos) << "out of order: " << line << "\n" << out;
    }
    EXPECT_EQ(out.find(media.folder + "/nx.wav"), std::string::npos) << out;
    for (const std::string &name : temporary)
        EXPECT_TRUE(fileExists(p.dir().file("priority/" + name))) << name;
    EXPECT_EQ(testsupport::readFile(p.dir().file("archived/news.lst")).size(), 5 * (media.folder.size() + 8));
    EXPECT_EQ(p.run().stop(), 0) << p.err();
}

// An archive that cannot take the list: the list plays all the same, from
// beside itself, and the log gives the system's own reason. A full file
// system is a tiny tmpfs, where mounting is allowed.
TEST(faults, aPriorityListPlaysWhenTheArchiveCannotTakeItWithTheRealReason)
{
    struct row {
        const char *what;
        std::function<bool(const std::string &archive)> breakArchive;
        const char *reason;
    };
    const std::vector<row> rows = {
        {"missing", [](const std::string &) { return true; }, "No such file or directory"},
        {"a file",
         [](const std::string &archive) { return std::ofstream(archive).good(); },
         "Not a directory"},
        {"full",
         [](const std::string &archive) {
             if (!testsupport::makeFolder(archive) ||
                 ::mount("tmpfs", archive.c_str(), "tmpfs", 0, "size=16k") != 0)
                 return false;
             testsupport::runCommand("dd if=/dev/zero of=" + archive + "/fill bs=4k count=64 2>/dev/null");
             return true;
         },
         "No space left on device"},
    };
    mediaFolder media(2);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        faultyStation p("playlistfile=" + media.playlist + "\nshuffle=0\n");
        const std::string archive = p.dir().file("archived");
        if (!r.breakArchive(archive)) {
            std::printf("no tmpfs could be mounted here: the full archive is not tried\n");
            continue;
        }
        struct unmount {
            std::string path;
            ~unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } done{archive};
        ASSERT_TRUE(testsupport::makeFolder(p.dir().file("priority")));
        const std::string list = p.dir().write("priority/news.lst", media.folder + "/t1.wav\n");
        writtenLongAgo(list);
        const std::string kept = list + ".unarchived";
        ASSERT_TRUE(p.waitFor("Could not move priority playlist " + list + " to " + archive + "/news.lst because " +
                              r.reason + "; it plays from " + kept, 20s))
            << p.out() << p.err();
        ASSERT_TRUE(p.waitFor("[PLAYLISTMGR] Deactivating playlist=news_")) << p.out() << p.err();
        EXPECT_TRUE(fileExists(kept));
        EXPECT_FALSE(fileExists(list));
        EXPECT_EQ(p.run().stop(), 0) << p.err();
    }
}

// A priority list of 120 files that cannot be decoded (text under audio
// names, garbage named .ogg and .flac) over a good main playlist: each file
// is passed over at once, the list is dropped with a line, the station goes
// on sending the main list's audio, and the process does not end.
TEST(faults, aPriorityListOfUndecodableFilesIsDroppedAndTheStationStreamsOn)
{
    mediaFolder media(2);
    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);
    faultyStation p(mainListTo(media, server.port()));
    ASSERT_TRUE(server.waitFor([&] { return !server.connections().empty() && server.connections()[0].audioBytes > 0; },
                               30s));
    std::string garbage;
    uint32_t seed = 99;
    for (int i = 0; i < 8192; ++i) {
        seed = seed * 1103515245u + 12345u;
        garbage += static_cast<char>(seed >> 24);
    }
    const char *const kinds[] = {".mp3", ".ogg", ".flac", ".wav"};
    std::string entries;
    for (int i = 0; i < 120; ++i) {
        const std::string name = "bad" + std::to_string(i) + kinds[i % 4];
        entries += p.dir().write(name, i % 2 == 0 ? std::string("not audio at all\n") : garbage) + "\n";
    }
    ASSERT_TRUE(testsupport::makeFolder(p.dir().file("priority")));
    ASSERT_TRUE(testsupport::makeFolder(p.dir().file("archived")));
    const std::string list = p.dir().write("priority/bad.lst", entries);
    writtenLongAgo(list);
    const std::string dropped = "could be played; the playlist is dropped";
    ASSERT_TRUE(p.waitFor(dropped, 60s)) << p.out() << p.err();
    const uint64_t before = server.connections()[0].audioBytes;
    // Two seconds of the main list's audio at 128 kbit/s after the drop.
    EXPECT_TRUE(server.waitFor([&] { return server.connections()[0].audioBytes >= before + 32000; }, 30s));
    const std::string out = p.out() + p.err();
    EXPECT_EQ(testsupport::occurrences(out, dropped), 1u);
    EXPECT_EQ(out.find("Too many consecutive file errors"), std::string::npos) << out;
    EXPECT_EQ(out.find("No audio from any source"), std::string::npos) << out;
    EXPECT_EQ(::kill(p.run().pid(), 0), 0);
    EXPECT_EQ(p.run().stop(), 0) << p.err();
}

// A priority list holding a WAV whose header gives 1 Hz over a good main
// playlist: the file is refused when it is opened, with one line, no title
// of it reaches the server, the list is dropped, and the main list's audio
// goes on.
TEST(faults, aPriorityListOfAFileAtARateThatCannotBeCarriedIsDroppedWithoutItsTitle)
{
    mediaFolder media(2);
    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);
    faultyStation p(mainListTo(media, server.port()));
    ASSERT_TRUE(server.waitFor([&] { return !server.connections().empty() && server.connections()[0].audioBytes > 0; },
                               30s));
    // A second of 44.1 kHz audio under a header of 1 Hz.
    std::string bytes = testsupport::readFile(media.folder + "/t0.wav");
    ASSERT_GT(bytes.size(), 44u);
    for (int i = 0; i < 8; ++i) bytes[24 + i] = i == 0 ? '\1' : i == 4 ? '\4' : '\0';
    const std::string slow = p.dir().write("slowheader.wav", bytes);
    ASSERT_TRUE(testsupport::makeFolder(p.dir().file("priority")));
    ASSERT_TRUE(testsupport::makeFolder(p.dir().file("archived")));
    const std::string list = p.dir().write("priority/slow.lst", slow + "\n");
    writtenLongAgo(list);
    const std::string dropped = "could be played; the playlist is dropped";
    ASSERT_TRUE(p.waitFor(dropped, 60s)) << p.out() << p.err();
    const uint64_t before = server.connections()[0].audioBytes;
    // Two seconds of the main list's audio at 128 kbit/s after the drop.
    EXPECT_TRUE(server.waitFor([&] { return server.connections()[0].audioBytes >= before + 32000; }, 30s));
    const std::string out = p.out() + p.err();
    EXPECT_EQ(testsupport::occurrences(out, "Error decoding " + slow +
                                                ", skipped: BAD WAV File. The sample rate of 1 Hz is outside"),
              1u)
        << out;
    EXPECT_EQ(testsupport::occurrences(out, "unsupported PCM format"), 0u) << out;
    for (const testsupport::ranzelTitleUpdate &t : server.titles())
        EXPECT_EQ(t.song.find("slowheader"), std::string::npos) << t.song;
    EXPECT_EQ(::kill(p.run().pid(), 0), 0);
    EXPECT_EQ(p.run().stop(), 0) << p.err();
}
