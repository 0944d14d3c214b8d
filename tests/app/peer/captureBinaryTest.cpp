// Sound-card capture in the real program without a sound card: alsa-lib's
// file plugin plays a tone as the card, at the pace of a real card, through
// the ALSA backend and,
// under the OSS emulation library, through the OSS backend. The captured
// tone (not the playlist's) reaches the Ranzel test server titled "Live";
// devices that fail leave the playlist on the air with their log line. A
// tone sequence in a plain file, as docs/capture.md gives it, goes on the
// air as it went in, and its end gives the air back to the playlist with a
// log line or two. A pipe whose writer stalls while capture has the air
// gives the air back after 10 s, and its next tone takes it again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"

using testsupport::runCommand;

namespace {

using testsupport::patience;
// The OSS emulation library of the program's own architecture: Debian keeps
// one architecture of alsa-oss installed, so the 32-bit x86 build usually
// finds none and skips that case.
#if defined(__i386__)
const char *const aossLibrary = "/usr/lib/i386-linux-gnu/libaoss.so.0";
#else
const char *const aossLibrary = "/usr/lib/x86_64-linux-gnu/libaoss.so.0";
#endif

// Sets an environment variable for the object's lifetime (for the program
// started meanwhile), then puts the old value back.
class scopedEnv {
public:
    scopedEnv(const char *name, const std::string &value) : m_name(name) {
        const char *old = std::getenv(name);
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~scopedEnv() {
        if (m_had)
            ::setenv(m_name, m_old.c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    scopedEnv(const scopedEnv &) = delete;
    scopedEnv &operator=(const scopedEnv &) = delete;

private:
    const char *m_name;
    bool m_had = false;
    std::string m_old;
};

// The sound of the test card arriving in real time, as from a real card.
// alsa-lib's file plugin reads its input file as fast as the program asks
// (hundreds of times real time natively), which would flood a program that
// runs slower, such as one under an emulator. So its input is a named pipe
// that a thread fills at the card's rate, one piece of 1024 frames at a time
// (the program's own read size, so each read takes exactly one piece),
// repeating the sound; a piece the program has no room for is dropped, as a
// card drops what nobody reads in time.
class realTimeCard {
public:
    realTimeCard(const std::string &pipePath, std::string sound, int bytesPerSecond)
        : m_sound(std::move(sound)), m_period(std::chrono::microseconds(piece * 1000000LL / bytesPerSecond)) {
        // Read and write: opening never waits for the program, and the pipe
        // stays open when the program closes its end.
        if (m_sound.size() < piece || ::mkfifo(pipePath.c_str(), 0600) != 0 ||
            (m_fd = ::open(pipePath.c_str(), O_RDWR | O_NONBLOCK)) < 0)
            return;
        m_feeder = std::thread([this] { feed(); });
    }
    ~realTimeCard() {
        m_stop = true;
        if (m_feeder.joinable())
            m_feeder.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    realTimeCard(const realTimeCard &) = delete;
    realTimeCard &operator=(const realTimeCard &) = delete;

    bool ready() const { return m_fd >= 0; }

private:
    static constexpr std::size_t piece = 4096;  // 1024 frames of 16-bit stereo; written whole or not at all

    void feed() {
        const auto start = std::chrono::steady_clock::now();
        std::size_t at = 0;
        for (long long n = 1; !m_stop; ++n) {
            if (at + piece > m_sound.size())
                at = 0;
            const ssize_t written = ::write(m_fd, m_sound.data() + at, piece);
            (void)written;  // a full pipe drops the piece
            at += piece;
            std::this_thread::sleep_until(start + n * m_period);
        }
    }

    const std::string m_sound;
    const std::chrono::microseconds m_period;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_feeder;
};

// RMS amplitude of a decoded recording within a frequency band (sox).
double bandLevel(const std::string &wav, const std::string &band) {
    const std::string out = runCommand("sox '" + wav + "' -n sinc " + band + " stat 2>&1").output;
    const std::string key = "RMS     amplitude:";
    const std::size_t at = out.find(key);
    return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + key.size());
}

// The playlist's one song, made in dir as <songName>.mp3; its title on the
// air is the name.
constexpr const char *songName = "Song Artist - Song Title";

// Options of a test server that records every stream into folder and takes
// the password of the station's output lines.
testsupport::ranzelPeerOptions recordingInto(const testsupport::TempDir &folder) {
    testsupport::ranzelPeerOptions o;
    o.password = "pw";
    o.recordDir = folder.path();
    return o;
}

// An alsa-lib device that reads raw audio from infile (alsa-lib's file
// plugin over its null device), as a line of .asoundrc after "pcm.<name> ".
std::string filePluginDevice(const std::string &infile) {
    return "{ type file slave.pcm \"null\" file \"/dev/null\" infile \"" + infile + "\" format \"raw\" }\n";
}

// Writes orvid.conf in dir for a station that plays the song over and
// captures 44.1 kHz stereo from device, sent as mp3 to the server on port,
// with more option lines; its path.
std::string captureStation(const testsupport::TempDir &dir, const std::string &device, int port,
                           const std::string &more = "") {
    const std::string playlist = dir.write("list.lst", dir.file(std::string(songName) + ".mp3") + "\n");
    return dir.write("orvid.conf", testsupport::stationConfigLines(dir, playlist) + "capture=1\ncapturedevice=" +
                                       device + "\ncapturesamplerate=44100\ncapturechannels=2\n" +
                                       testsupport::mp3OutputLines(port) + more);
}

struct captureCase {
    std::string name;
    std::string device;    // capturedevice
    bool underAoss;        // run the program with the OSS emulation library
    std::string failure;   // expected error line; empty: capture works
};

class captureRun : public ::testing::TestWithParam<captureCase> {};

} // namespace

TEST_P(captureRun, theCapturedToneOrThePlaylistReachesTheServer) {
    const captureCase &c = GetParam();
    for (const char *tool : {"sox", "lame", "ffmpeg"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    if (c.underAoss && runCommand(std::string("test -e ") + aossLibrary).exitCode != 0)
        GTEST_SKIP() << "alsa-oss is not installed for this architecture (" << aossLibrary << ")";

    testsupport::TempDir dir;
    // The card's audio: a tone with whole periods in 1024 frames, so its
    // repetition keeps it (as does the plugin's repetition of its last
    // buffer when a read comes up short); the playlist's tone is another.
    const std::string raw = dir.file("card.raw");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 -e signed -t raw '" + raw +
                         "' synth 10240s sine 430.6640625 gain -6")
                  .exitCode,
              0);
    const realTimeCard testCard(dir.file("card.pipe"), testsupport::readFile(raw), 44100 * 4);
    ASSERT_TRUE(testCard.ready()) << "named pipe: " << std::strerror(errno);
    const std::string pcm = filePluginDevice(dir.file("card.pipe"));
    dir.write(".asoundrc", "pcm.orvidcap " + pcm + "pcm.dsp0 " + pcm);
    ASSERT_TRUE(testsupport::makeToneMp3(dir, songName, 1500, 30, ""));
    testsupport::TempDir record;
    testsupport::ranzelPeer server(recordingInto(record));
    const std::string config = captureStation(dir, c.device, server.port());

    scopedEnv home("HOME", dir.path());
    std::unique_ptr<scopedEnv> preload;
    if (c.underAoss)
        preload.reset(new scopedEnv("LD_PRELOAD", aossLibrary));
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    preload.reset();
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };

    ASSERT_TRUE(server.waitForTitles(1, patience)) << programLog();
    // Capture takes the air with its first audio: the playlist may go out
    // for a moment before it. What is measured is the air after the title
    // of the source that holds it (the last title by then).
    const std::string expected = c.failure.empty() ? "Live" : songName;
    const auto titled = [&] {
        for (const auto &t : server.titles())
            if (t.song == expected)
                return true;
        return false;
    };
    EXPECT_TRUE(server.waitFor(titled, patience)) << programLog();
    const uint64_t atTitle = server.connections().at(0).audioBytes;
    ASSERT_TRUE(server.waitForAudio(1, atTitle + 6 * 16000, patience)) << programLog();
    const std::string title = server.titles().back().song;
    const std::string file = server.connections().at(0).audioFile;
    EXPECT_EQ(run.stop(patience), 0);
    const std::string log = programLog();
    EXPECT_NE(log.find("[captureUnix] Opening audio device " + (c.device.empty() ? "default" : c.device)),
              std::string::npos)
        << log;

    // The last four seconds the server received.
    const std::string wav = dir.file("received.wav");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -sseof -4 -i '" + file + "' '" + wav + "'").exitCode, 0);
    const double card = bandLevel(wav, "380-480"), playlistTone = bandLevel(wav, "1400-1600");
    if (c.failure.empty()) {
        EXPECT_EQ(title, "Live");
        EXPECT_GT(card, 4 * playlistTone) << "the programme is the captured tone";
        EXPECT_EQ(log.find("[captureUnix] Error"), std::string::npos) << log;
        // "Live" is a title of its own, not a file name for the title pattern.
        EXPECT_EQ(log.find("Failure converting filename to metadata"), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find(c.failure), std::string::npos) << log;
        EXPECT_EQ(title, "Song Artist - Song Title");
        EXPECT_GT(playlistTone, 4 * card) << "the playlist stays on the air";
    }
}

INSTANTIATE_TEST_SUITE_P(
    devices, captureRun,
    ::testing::Values(
        captureCase{"alsaFilePlugin", "orvidcap", false, ""},
        captureCase{"ossUnderTheEmulation", "/dev/dsp", true, ""},
        captureCase{"missingPath", "/nonexistent/dsp", false,
                    "[captureUnix] Error opening audio device /nonexistent/dsp No such file or directory"},
        captureCase{"regularFile", "/etc/hostname", false,
                    "[captureUnix] Error setting format to 16 bit little endian Inappropriate ioctl for device"},
        captureCase{"unknownPcm", "nosuchpcm", false,
                    "[captureUnix] Error opening audio device nosuchpcm No such file or directory"}),
    [](const ::testing::TestParamInfo<captureCase> &device) { return device.param.name; });

// A named pipe as the file plugin's input: without a writer alsa-lib blocks
// in opening it, with a writer that never writes in reading it. Either holds
// the capture alone: the playlist goes on the air under its title (capture
// never takes the air without audio) and the stop ends the program.
TEST(captureFromAPipe, aPipeThatGivesNothingLeavesThePlaylistOnTheAirAndTheStopEndsIt) {
    for (const char *tool : {"sox", "lame"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "a writer that never writes" : "no writer");
        testsupport::TempDir dir;
        const std::string pipe = dir.file("card.pipe");
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
        // Read and write: opening never waits, and the pipe has a writer.
        const int writerFd = writer ? ::open(pipe.c_str(), O_RDWR | O_NONBLOCK) : -1;
        ASSERT_TRUE(!writer || writerFd >= 0) << std::strerror(errno);
        dir.write(".asoundrc", "pcm.orvidcap " + filePluginDevice(pipe));
        ASSERT_TRUE(testsupport::makeToneMp3(dir, songName, 1500, 30, ""));
        testsupport::TempDir record;
        testsupport::ranzelPeer server(recordingInto(record));
        const std::string config = captureStation(dir, "orvidcap", server.port());
        scopedEnv home("HOME", dir.path());
        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };

        ASSERT_TRUE(server.waitForTitles(1, patience)) << programLog();
        ASSERT_TRUE(server.waitForAudio(1, 4 * 16000, patience)) << programLog();
        EXPECT_EQ(run.stop(patience), 0) << programLog();
        if (writerFd >= 0)
            ::close(writerFd);
        for (const auto &t : server.titles())
            EXPECT_EQ(t.song, songName);
        const std::string log = programLog();
        EXPECT_NE(log.find("[captureUnix] Opening audio device orvidcap"), std::string::npos) << log;
        EXPECT_EQ(log.find("Failure converting filename to metadata"), std::string::npos) << log;
    }
}

namespace {

// The tone of each 20 ms window of 16-bit mono audio at 44.1 kHz: the first
// of the candidates that holds most of the window's energy (Goertzel), or 0
// for none (silence, a transition, noise).
std::vector<int> tonesPerWindow(const std::string &pcm, const std::vector<int> &candidates) {
    constexpr std::size_t window = 882;
    const std::size_t samples = pcm.size() / 2;
    std::vector<int> out;
    for (std::size_t at = 0; at + window <= samples; at += window) {
        std::vector<double> x(window);
        double energy = 0;
        for (std::size_t i = 0; i < window; ++i) {
            const auto lo = static_cast<unsigned char>(pcm[2 * (at + i)]);
            const auto hi = static_cast<unsigned char>(pcm[2 * (at + i) + 1]);
            x[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))) / 32768.0;
            energy += x[i] * x[i];
        }
        int best = 0;
        double bestShare = 0.5;
        for (const int f : candidates) {
            const double coefficient = 2 * std::cos(2 * M_PI * f / 44100.0);
            double s1 = 0, s2 = 0;
            for (const double v : x) {
                const double s0 = v + coefficient * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
            const double share = energy > 1e-6 ? power / (energy * window / 2) : 0;
            if (share > bestShare) {
                best = f;
                bestShare = share;
            }
        }
        out.push_back(best);
    }
    return out;
}

// Runs of equal tones as (tone, windows), runs of under 3 windows (a
// transition) left out and their neighbours of the same tone joined.
std::vector<std::pair<int, int>> toneRuns(const std::vector<int> &windows) {
    std::vector<std::pair<int, int>> raw;
    for (const int t : windows) {
        if (raw.empty() || raw.back().first != t)
            raw.emplace_back(t, 0);
        ++raw.back().second;
    }
    std::vector<std::pair<int, int>> runs;
    for (const auto &r : raw) {
        if (r.second < 3)
            continue;
        if (!runs.empty() && runs.back().first == r.first)
            runs.back().second += r.second;
        else
            runs.push_back(r);
    }
    return runs;
}

} // namespace

TEST(captureFromAFile, aToneSequenceGoesOnTheAirAsItWentInAndItsEndGivesTheAirBack) {
    for (const char *tool : {"sox", "lame", "ffmpeg"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    // A lead-in (on the air before the output connects, or not), then the
    // sequence: tones of 500-1300 Hz lasting 1, 0.5, 1.5, 1 and 0.7 s.
    const std::vector<std::pair<int, double>> sequence = {{300, 2}, {500, 1}, {700, 0.5}, {900, 1.5}, {1100, 1}, {1300, 0.7}};
    std::string card;
    for (const auto &tone : sequence) {
        const std::string raw = dir.file("tone.raw");
        ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 -e signed -t raw '" + raw + "' synth " +
                             std::to_string(tone.second) + " sine " + std::to_string(tone.first) + " gain -6")
                      .exitCode,
                  0);
        card += testsupport::readFile(raw);
    }
    const std::string raw = dir.write("card.raw", card);
    dir.write(".asoundrc", "pcm.orvidcap " + filePluginDevice(raw));
    ASSERT_TRUE(testsupport::makeToneMp3(dir, songName, 2000, 60, ""));
    testsupport::TempDir record;
    testsupport::ranzelPeer server(recordingInto(record));
    // Without cross-fading: the playlist's song is opened as the station
    // starts, mostly before the capture's first audio, and a song that capture
    // took the air from fades in over the capture's last second when it
    // comes back, which leaves the last tone in the lead only for half of it.
    // The lengths measured here are the capture's alone.
    const std::string config = captureStation(dir, "orvidcap", server.port(), "xfade=0\n");
    scopedEnv home("HOME", dir.path());
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    // What a failure shows of the log: its end (a flooded log is huge).
    const auto logEnd = [&] {
        const std::string l = programLog();
        return l.size() > 4096 ? "…" + l.substr(l.size() - 4096) : l;
    };
    const std::string ended = "[captureUnix] The input file of the ALSA file plugin has ended";

    ASSERT_TRUE(testsupport::waitUntil([&] { return programLog().find(ended) != std::string::npos; }, patience))
        << logEnd();
    ASSERT_TRUE(server.waitForConnections(1, patience)) << logEnd();
    // The playlist back on the air after "Live" (its title goes out with its
    // audio: the capture's end, and whatever of the song played before the
    // capture's first audio, can still be on the way when the device ends),
    // then three seconds of the air.
    const auto titlesNow = [&] { return testsupport::withoutRepeats(server.titles()); };
    const auto playlistAgain = [&] {
        const std::vector<testsupport::ranzelTitleUpdate> t = titlesNow();
        return t.size() >= 2 && t[t.size() - 2].song == "Live" && t.back().song == songName;
    };
    EXPECT_TRUE(server.waitFor(playlistAgain, patience)) << logEnd();
    const uint64_t atEnd = server.connections().at(0).audioBytes;
    ASSERT_TRUE(server.waitForAudio(1, atEnd + 3 * 16000, patience)) << logEnd();
    const std::string file = server.connections().at(0).audioFile;
    const std::vector<testsupport::ranzelTitleUpdate> titles = titlesNow();
    EXPECT_EQ(run.stop(patience), 0);
    const std::string log = programLog();

    const std::string pcm = dir.file("received.raw");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -i '" + file + "' -ac 1 -ar 44100 -f s16le '" + pcm + "'").exitCode, 0);
    std::vector<int> candidates;
    for (const auto &tone : sequence)
        candidates.push_back(tone.first);
    candidates.push_back(2000);
    const std::vector<std::pair<int, int>> runs = toneRuns(tonesPerWindow(testsupport::readFile(pcm), candidates));
    std::string seen;
    for (const auto &r : runs)
        seen += std::to_string(r.first) + "x" + std::to_string(r.second) + " ";
    SCOPED_TRACE("tones on the air (Hz x 20 ms): " + seen);

    // The sequence after the lead-in, each tone as long as it went in
    // (20 ms windows, a transition either way).
    std::size_t at = 0;
    while (at < runs.size() && runs[at].first != sequence[1].first)
        ++at;
    ASSERT_LT(at, runs.size()) << "the sequence never reached the air";
    for (std::size_t i = 1; i < sequence.size(); ++i, ++at) {
        ASSERT_LT(at, runs.size());
        EXPECT_EQ(runs[at].first, sequence[i].first);
        EXPECT_NEAR(runs[at].second, sequence[i].second * 50, 3) << sequence[i].first << " Hz";
    }
    // After it no captured tone again (nothing repeated), and the playlist is
    // back.
    bool playlistBack = false;
    for (; at < runs.size(); ++at) {
        EXPECT_TRUE(runs[at].first == 0 || runs[at].first == 2000) << runs[at].first << " Hz after the end";
        playlistBack = playlistBack || runs[at].first == 2000;
    }
    EXPECT_TRUE(playlistBack);
    std::string titleList;
    for (const auto &t : titles)
        titleList += t.song + "; ";
    ASSERT_GE(titles.size(), 2u) << titleList;
    EXPECT_EQ(titles.at(titles.size() - 2).song, "Live") << titleList;
    EXPECT_EQ(titles.back().song, "Song Artist - Song Title");

    // The end is said, once; the library's own lines are a few.
    EXPECT_EQ(log.find(ended), log.rfind(ended)) << logEnd();
    std::size_t libraryLines = 0;
    for (std::size_t p = log.find("[captureUnix] ALSA"); p != std::string::npos;
         p = log.find("[captureUnix] ALSA", p + 1))
        ++libraryLines;
    EXPECT_LE(libraryLines, 5u) << logEnd();
    EXPECT_LT(log.size(), 65536u);
}

// A named pipe whose writer stops writing while capture has the air, the pipe
// kept open: the file plugin holds the capture thread in its read. The air
// goes back to the playlist after 10 s without audio, and the writer's next
// tone takes it again: the server, on its one connection, gets the first
// tone, the playlist, the second tone and the playlist again, without a
// stretch of silence between them.
TEST(captureFromAPipe, aWriterThatStallsGivesTheAirBackAndItsNextToneTakesItAgain) {
    for (const char *tool : {"sox", "lame", "ffmpeg"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    const std::string pipe = dir.file("card.pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
    // Read and write: opening never waits, and the pipe keeps a writer.
    const int writerFd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writerFd, 0) << std::strerror(errno);
    const auto toneBytes = [&](int hz, double seconds) {
        const std::string raw = dir.file("tone.raw");
        EXPECT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 -e signed -t raw '" + raw + "' synth " +
                             std::to_string(seconds) + " sine " + std::to_string(hz) + " gain -6")
                      .exitCode,
                  0);
        return testsupport::readFile(raw);
    };
    constexpr int firstTone = 600, secondTone = 900, playlistTone = 2000;
    const std::string first = toneBytes(firstTone, 3), second = toneBytes(secondTone, 8);
    dir.write(".asoundrc", "pcm.orvidcap " + filePluginDevice(pipe));
    ASSERT_TRUE(testsupport::makeToneMp3(dir, songName, playlistTone, 120, ""));
    testsupport::TempDir record;
    testsupport::ranzelPeer server(recordingInto(record));
    const std::string config = captureStation(dir, "orvidcap", server.port(), "xfade=0\n");
    scopedEnv home("HOME", dir.path());
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const std::string gaveBack = "[captureUnix] The audio device has given no audio for 10 seconds";
    const std::string again = "[captureUnix] The audio device gives audio again";

    // Writes sound at real time, in the program's read size; a piece the
    // full pipe does not take is dropped, as a card drops it.
    std::atomic<bool> quit{false};
    const auto play = [&](const std::string &sound) {
        constexpr std::size_t piece = 4096;
        const auto period = std::chrono::microseconds(piece * 1000000LL / (44100 * 4));
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0, n = 1; at < sound.size() && !quit; at += piece, ++n) {
            const ssize_t written = ::write(writerFd, sound.data() + at, std::min(piece, sound.size() - at));
            (void)written;
            std::this_thread::sleep_until(start + n * period);
        }
    };
    ASSERT_TRUE(server.waitForConnections(1, patience)) << programLog();
    play(first);
    // The writer stalls, its end open, until the air went back; the first
    // seconds of its next tone come within the few seconds after that,
    // which capture stays off the air, the rest takes it again.
    EXPECT_TRUE(testsupport::waitUntil([&] { return programLog().find(gaveBack) != std::string::npos; }, patience))
        << programLog();
    play(second);
    EXPECT_TRUE(testsupport::waitUntil([&] { return programLog().find(again) != std::string::npos; }, patience))
        << programLog();
    // And stalls again: the air goes back once more.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            const std::string l = programLog();
            return l.find(gaveBack) != l.rfind(gaveBack);
        },
        patience))
        << programLog();
    // What the station sends runs behind its air by what its outputs
    // hold: the titles go out with their audio. "Live" twice, the playlist
    // after each, then three seconds more.
    const auto bothBack = [&] {
        std::vector<std::string> songs;
        for (const auto &t : testsupport::withoutRepeats(server.titles()))
            songs.push_back(t.song);
        const auto live = std::count(songs.begin(), songs.end(), std::string("Live"));
        return live >= 2 && songs.back() == songName;
    };
    EXPECT_TRUE(server.waitFor(bothBack, 2 * patience)) << programLog();
    const uint64_t atEnd = server.connections().at(0).audioBytes;
    ASSERT_TRUE(server.waitForAudio(1, atEnd + 3 * 16000, patience)) << programLog();
    quit = true;
    const std::string file = server.connections().at(0).audioFile;
    const std::size_t connections = server.connections().size();
    EXPECT_EQ(run.stop(patience), 0);
    ::close(writerFd);
    EXPECT_EQ(connections, 1u) << "the server lost the station";

    const std::string pcm = dir.file("received.raw");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -i '" + file + "' -ac 1 -ar 44100 -f s16le '" + pcm + "'").exitCode, 0);
    const std::vector<std::pair<int, int>> runs =
        toneRuns(tonesPerWindow(testsupport::readFile(pcm), {firstTone, secondTone, playlistTone}));
    std::string seen;
    std::vector<int> order;  // the tones in order, silence left out
    for (const auto &r : runs) {
        seen += std::to_string(r.first) + "x" + std::to_string(r.second) + " ";
        if (r.first != 0 && (order.empty() || order.back() != r.first))
            order.push_back(r.first);
    }
    SCOPED_TRACE("tones on the air (Hz x 20 ms): " + seen);
    // The playlist may come before the first tone.
    if (!order.empty() && order.front() == playlistTone)
        order.erase(order.begin());
    EXPECT_EQ(order, (std::vector<int>{firstTone, playlistTone, secondTone, playlistTone}));
    // Nothing silent for a second or more from the first tone on.
    bool begun = false;
    for (const auto &r : runs) {
        begun = begun || r.first == firstTone;
        if (begun) {
            EXPECT_TRUE(r.first != 0 || r.second < 50) << "silence of " << r.second * 20 << " ms";
        }
    }
    const std::string log = programLog();
    EXPECT_EQ(log.find(again), log.rfind(again)) << log;
}
