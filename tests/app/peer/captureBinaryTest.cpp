// Sound-card capture in the real program without a sound card: alsa-lib's
// file plugin plays a raw tone as the card, through the ALSA backend and,
// under the OSS emulation library, through the OSS backend. The captured
// tone (not the playlist's) reaches the Ranzel test server titled "Live";
// devices that fail leave the playlist on the air with their log line.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

using testsupport::runCommand;

namespace {

const std::chrono::seconds patience(60);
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
    // The card's audio: a tone with whole periods in 1024 frames, so the
    // plugin's repetition of its last buffer keeps it; the playlist's tone
    // is another.
    const std::string raw = dir.file("card.raw");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 -e signed -t raw '" + raw +
                         "' synth 5 sine 430.6640625 gain -6")
                  .exitCode,
              0);
    const std::string pcm = "{ type file slave.pcm \"null\" file \"/dev/null\" infile \"" + raw +
                            "\" format \"raw\" }\n";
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
            "capture=1\ncapturedevice=" + c.device + "\ncapturesamplerate=44100\ncapturechannels=2\n"
            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
            "\npassword_1=pw\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");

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
    [](const ::testing::TestParamInfo<captureCase> &info) { return info.param.name; });
