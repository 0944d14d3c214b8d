// The real orvid binary playing songs whose gain would drive them past full
// scale, with the default boost of 6 dB: none is clipped (a tone stays a
// tone: its crest factor stays a sine's 3 dB), a peak in the tags or the
// one the program measured limits the gain as the song starts, and a WAV
// file, which holds no tag, plays with the gain measured for it.

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::runCommand;

// A tone in a recording (mono 44100 Hz samples), from the 100 ms windows
// where it plays at its full level (within 1 dB of its loudest): the
// median of its amplitude there, and of each window's crest factor (peak
// against RMS). Medians, so that a window disturbed on a loaded machine (a
// gap, a song's edge) does not decide.
struct toneWindow {
    double amplitude = 0;
    double crest = 0;  // in dB
    double crestDb() const { return crest; }
    double levelDb() const { return 20 * std::log10(amplitude / 32768); }
};

toneWindow loudestWindow(const std::vector<int16_t> &pcm, double hz)
{
    const std::size_t window = 4410;
    const double step = 2 * 3.14159265358979323846 * hz / 44100;
    struct measured {
        double amplitude, crest;
    };
    std::vector<measured> windows;
    double loudest = 0;
    for (std::size_t start = 0; start + window <= pcm.size(); start += window / 2) {
        double re = 0, im = 0, square = 0, peak = 0;
        for (std::size_t i = 0; i < window; ++i) {
            const double v = pcm[start + i];
            re += v * std::cos(step * static_cast<double>(i));
            im += v * std::sin(step * static_cast<double>(i));
            square += v * v;
            peak = std::max(peak, std::fabs(v));
        }
        const double amplitude = 2 * std::hypot(re, im) / window;
        const double rms = std::sqrt(square / window);
        windows.push_back({amplitude, rms > 0 ? 20 * std::log10(peak / rms) : 0});
        loudest = std::max(loudest, amplitude);
    }
    std::vector<double> amplitudes, crests;
    for (const measured &m : windows) {
        if (loudest > 0 && m.amplitude >= loudest * std::pow(10.0, -1.0 / 20)) {
            amplitudes.push_back(m.amplitude);
            crests.push_back(m.crest);
        }
    }
    toneWindow tone;
    if (amplitudes.empty())
        return tone;
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    tone.amplitude = median(amplitudes);
    tone.crest = median(crests);
    return tone;
}

// The number after key in text (the first time key comes after from).
double numberAfter(const std::string &text, const std::string &from, const std::string &key)
{
    const std::size_t start = text.find(from);
    const std::size_t at = start == std::string::npos ? start : text.find(key, start);
    return at == std::string::npos ? std::nan("") : std::atof(text.c_str() + at + key.size());
}

TEST(songLevel, GainsNeverClipAndWavFilesAreLevelled)
{
    for (const char *tool : {"sox", "flac", "metaflac", "ffmpeg"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const auto make = [&](const std::string &command) { ASSERT_EQ(runCommand(command).exitCode, 0) << command; };
    const std::string sox = "sox -q -n -r 44100 -b 16 -c 2 ";
    // A -12 dBFS tone tagged +25 dB, with no peak (31 dB up with the boost).
    const std::string clipping = dir.file("clipping.flac");
    make(sox + "-t wav - synth 3 sine 500 vol 0.25 | flac -s -f -o " + clipping + " -");
    make("metaflac --set-tag=REPLAYGAIN_TRACK_GAIN=+25.00\\ dB " + clipping);
    // The same with its peak.
    const std::string peaked = dir.file("peaked.flac");
    make(sox + "-t wav - synth 3 sine 1000 vol 0.25 | flac -s -f -o " + peaked + " -");
    make("metaflac --set-tag=REPLAYGAIN_TRACK_GAIN=+25.00\\ dB --set-tag=REPLAYGAIN_TRACK_PEAK=0.250000 " + peaked);
    // A quiet WAV file, measured by the program.
    const std::string wav = dir.file("quiet.wav");
    make(sox + wav + " synth 3 sine 1300 vol 0.02");
    // A quiet tone that ends in a short loud burst, measured and tagged by
    // the program: its gain (set by the quiet tone) would clip the burst.
    const std::string burst = dir.file("burst.flac");
    make(sox + dir.file("tone.wav") + " synth 3 sine 2200 vol 0.03");
    make(sox + dir.file("bang.wav") + " synth 0.1 sine 3000 vol 0.9");
    make("sox " + dir.file("tone.wav") + " " + dir.file("bang.wav") + " " + dir.file("burst.wav"));
    make("flac -s -f -o " + burst + " " + dir.file("burst.wav"));
    const std::string playlist = dir.write("list.lst", clipping + "\n" + peaked + "\n" + wav + "\n" + burst + "\n");

    testsupport::TempDir record;
    testsupport::ranzelPeerOptions o;
    o.password = "pw";
    o.recordDir = record.path();
    testsupport::ranzelPeer server(o);
    const std::string config = dir.write(
        "orvid.conf", testsupport::stationConfigLines(dir, playlist) +
                          "shuffle=0\napplyreplaygain=1\ncalculatereplaygain=1\nreplaygainrunahead=4\n"
                          "rgcalcdebug=1\nreplaygaintmpdir=" + dir.path() + "/\n" +
                          testsupport::mp3OutputLines(server.port()));
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(server.waitForTitles(1, testsupport::patience)) << programLog();
    // The four files, 12 s at 16000 bytes a second.
    ASSERT_TRUE(server.waitForAudio(1, 14 * 16000, testsupport::patience)) << programLog();
    const std::string file = server.connections().at(0).audioFile;
    EXPECT_EQ(run.stop(testsupport::patience), 0);
    const std::string log = programLog();

    // One line for each song whose gain was limited, naming it.
    EXPECT_NE(log.find("[REPLAYGAIN] Gain of " + clipping + " lowered from +31 dB to +12.0"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[REPLAYGAIN] Gain of " + peaked + " limited from +31 dB to +12.04 dB by its peak of 0.25"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[REPLAYGAIN] Gain of " + burst + " limited from "), std::string::npos) << log;
    EXPECT_EQ(testsupport::occurrences(log, "[REPLAYGAIN] Gain of " + clipping),
              testsupport::occurrences(log, "Next file is " + clipping))
        << log;
    // What the program measured: the WAV file's gain, and the burst's peak.
    const double wavGain = numberAfter(log, "Calculating replay gain for " + wav, "[RGCALC] Result is ");
    ASSERT_FALSE(std::isnan(wavGain)) << log;
    // The burst's largest sample is 0.9 of full scale.
    const double burstLimit = 20 * std::log10(1 / 0.9);
    EXPECT_NEAR(numberAfter(log, "[REPLAYGAIN] Gain of " + burst + " limited from ", " dB to "), burstLimit, 0.05)
        << log;

    const std::string raw = dir.file("received.raw");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -i '" + file + "' -ac 1 -ar 44100 -f s16le '" + raw + "'").exitCode, 0);
    const std::string bytes = testsupport::readFile(raw);
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);

    // The two loud-tagged tones reach full scale as tones: a sine's crest
    // factor is 3 dB, a clipped one's far less.
    for (double hz : {500.0, 1000.0}) {
        SCOPED_TRACE(hz);
        const toneWindow w = loudestWindow(pcm, hz);
        EXPECT_NEAR(w.levelDb(), 0.0, 0.6);
        EXPECT_NEAR(w.crestDb(), 3.01, 0.3);
    }
    // The WAV file plays at its own level raised by its measured gain and
    // the boost.
    EXPECT_NEAR(loudestWindow(pcm, 1300).levelDb(), 20 * std::log10(0.02) + wavGain + 6, 0.5) << wavGain;
    // The quiet tone before the burst plays, from its start, at the gain its
    // measured peak allows, not at the gain its loudness asks.
    EXPECT_NEAR(loudestWindow(pcm, 2200).levelDb(), 20 * std::log10(0.03) + burstLimit, 0.5);
}

} // namespace
