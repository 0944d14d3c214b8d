// Sound-card capture in the real program without a sound card: alsa-lib's
// file plugin plays a tone as the card, at the pace of a real card, through
// the ALSA backend and,
// under the OSS emulation library, through the OSS backend. The captured
// tone (not the playlist's) reaches the Ranzel test server titled "Live";
// devices that fail leave the playlist on the air with their log line.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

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
    const std::string pcm = "{ type file slave.pcm \"null\" file \"/dev/null\" infile \"" +
                            dir.file("card.pipe") + "\" format \"raw\" }\n";
    dir.write(".asoundrc", "pcm.orvidcap " + pcm + "pcm.dsp0 " + pcm);
    const std::string song = dir.file("Song Artist - Song Title.mp3");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 -t wav - synth 30 sine 1500 gain -6 | lame --quiet -b 128 - '" +
                         song + "'")
                  .exitCode,
              0);
    const std::string playlist = dir.write("list.lst", song + "\n");

    testsupport::TempDir record;
    testsupport::ranzelPeerOptions o;
    o.password = "pw";
    o.recordDir = record.path();
    testsupport::ranzelPeer server(o);
    const std::string config = dir.write(
        "orvid.conf",
        testsupport::stationConfigLines(dir, playlist) +
            "capture=1\ncapturedevice=" + c.device + "\ncapturesamplerate=44100\ncapturechannels=2\n" +
            testsupport::mp3OutputLines(server.port()));

    scopedEnv home("HOME", dir.path());
    std::unique_ptr<scopedEnv> preload;
    if (c.underAoss)
        preload.reset(new scopedEnv("LD_PRELOAD", aossLibrary));
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    preload.reset();
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };

    ASSERT_TRUE(server.waitForTitles(1, patience)) << programLog();
    ASSERT_TRUE(server.waitForAudio(1, 6 * 16000, patience)) << programLog();
    const std::string title = server.titles().at(0).song;
    const std::string file = server.connections().at(0).audioFile;
    EXPECT_EQ(run.stop(patience), 0);
    const std::string log = programLog();
    EXPECT_NE(log.find("[captureUnix] Opening audio device " + (c.device.empty() ? "default" : c.device)),
              std::string::npos)
        << log;

    const std::string wav = dir.file("received.wav");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -i '" + file + "' '" + wav + "'").exitCode, 0);
    const double card = bandLevel(wav, "380-480"), playlistTone = bandLevel(wav, "1400-1600");
    if (c.failure.empty()) {
        EXPECT_EQ(title, "Live");
        EXPECT_GT(card, 4 * playlistTone) << "the programme is the captured tone";
        EXPECT_EQ(log.find("[captureUnix] Error"), std::string::npos) << log;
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
