// The decode thread end to end: playlists of files made by sox, lame, flac
// and oggenc played through the real link into a fake encoder that counts
// PCM; cross-fades by the threshold rule, skips, file errors, the empty
// playlist, live sources taking over, pacing and the stop flag.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "audio/encoders/encoderFactory.h"
#include "decodeThreadTestSupport.h"
#include "audio/peer/flacOggTestSupport.h"
#include "audio/pcmTestSupport.h"
#include "foundation/clock.h"
#include "support/logCapture.h"

using namespace decodetest;
using flacoggtest::makeWav;
using flacoggtest::run;

namespace {

int countLines(const testsupport::LogCapture &log, const std::string &text) {
    const std::vector<std::string> lines = log.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

// Waits until the DJ's stream has gone through to the encoder: its ring is
// empty and the encoder got nothing new over several passes of the decode
// thread's live loop (a live decoder passes on what it still holds a frame
// per pass once its ring is empty). Passes are counted, not time, so a
// thread held up on a busy machine does not look finished.
bool waitForDJDrained(const pcmCounter &counter, const fakeLive &live, const ring &djRing) {
    constexpr uint64_t quietQuestions = 20;
    uint64_t lastConsumed = ~uint64_t(0);
    uint64_t askedSince = 0;
    return testsupport::waitUntil(
        [&] {
            const uint64_t asked = live.djAsked.load();
            const uint64_t consumed = counter.consumed();
            if (consumed != lastConsumed || counter.pending() > 0 || djRing.stored() > 0) {
                lastConsumed = consumed;
                askedSince = asked;
                return false;
            }
            return asked - askedSince >= quietQuestions;
        },
        std::chrono::seconds(60));
}

// The PCM seconds the encoder took between title i and title i + 1.
double secondsBetween(const std::vector<published> &titles, std::size_t i) {
    return seconds(titles[i + 1].pcmBytes - titles[i].pcmBytes);
}

// A stereo 44.1 kHz WAV of one tone at half of full scale, made by sox.
std::string makeTone(const testsupport::TempDir &dir, const std::string &name, double seconds, int hertz) {
    const std::string path = dir.file(name);
    run("sox -n -r 44100 -c 2 -b 16 " + path + " synth " + std::to_string(seconds) + " sine " +
        std::to_string(hertz) + " vol 0.5");
    return path;
}

// Frames of the windows in which toneLevels measures: 50 ms, so that 440,
// 660 and 880 Hz each make whole cycles in it and do not leak into each
// other.
constexpr std::size_t toneWindowFrames = 2205;

// The amplitude of one tone in each window of the recording's left channel
// (a Goertzel filter), in sample units.
std::vector<double> toneLevels(const std::vector<int16_t> &stereo, int hertz) {
    const double pi = 3.14159265358979323846;
    const double k = 2.0 * std::cos(2.0 * pi * hertz / 44100.0);
    std::vector<double> levels;
    for (std::size_t start = 0; (start + toneWindowFrames) * 2 <= stereo.size(); start += toneWindowFrames) {
        double s1 = 0.0, s2 = 0.0;
        for (std::size_t i = 0; i < toneWindowFrames; ++i) {
            const double s0 = stereo[(start + i) * 2] + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
        levels.push_back(2.0 * std::sqrt(std::max(power, 0.0)) / toneWindowFrames);
    }
    return levels;
}

// The window of the recording in which a title's audio is heard.
std::size_t windowOf(const published &title) { return title.heardFrom / 4 / toneWindowFrames; }

class DecodeThread : public ::testing::Test {
protected:
    void SetUp() override {
        if (flacoggtest::skipWithout({"sox", "lame", "flac", "oggenc"})) GTEST_SKIP();
    }
    testsupport::LogCapture log;
};

TEST_F(DecodeThread, PlaysEveryFileTypeInOrderAndPublishesEachTitle) {
    decodeRig rig;
    rig.link.setCrossfade(false);
    const std::string wav = makeWav(rig.dir, "a.wav", 1.0, 44100, 2);
    const std::string source = makeWav(rig.dir, "src.wav", 2.0, 44100, 2);
    const std::string mp3 = rig.dir.file("b.mp3");
    run("lame --quiet -b 192 " + source + " " + mp3);
    const std::string flac = rig.dir.file("c.flac");
    run("flac --silent -o " + flac + " " + source);
    const std::string ogg = rig.dir.file("d.ogg");
    run("oggenc --quiet -o " + ogg + " " + source);
    rig.playlist({wav, mp3, flac, ogg});

    rig.start();
    ASSERT_TRUE(rig.endpoint.waitForTitles(5));
    rig.stop();

    const std::vector<published> titles = rig.endpoint.titles();
    EXPECT_EQ(rig.endpoint.names(), (std::vector<std::string>{wav, mp3, flac, ogg, wav}));
    // Each file's PCM reaches the encoder whole (no cross-fade: the link's
    // flag is off); MP3 carries the coder's delay and padding.
    const double expected[] = {1.0, 2.0, 2.0, 2.0};
    const double tolerance[] = {0.01, 0.1, 0.01, 0.01};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(secondsBetween(titles, i), expected[i], tolerance[i]) << titles[i].name;
    }
    EXPECT_NE(titles[0].lookAheadXml.find("<extension>"), std::string::npos);
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[DECODE] Giving replay gain calculator a head start"));
    EXPECT_TRUE(log.contains("I\tmsg:[DECODE] Begin decoding"));
    EXPECT_TRUE(log.contains("I\tmsg:[DECODE] Next file is " + mp3));
    EXPECT_TRUE(log.contains("I\tmsg:[DECODE] Exiting decoder thread"));
    EXPECT_FALSE(log.contains("E\tmsg:"));
}

TEST_F(DecodeThread, PlaylistPlaysIntoARealEncoderThread) {
    if (!testsupport::haveTool("mpg123")) GTEST_SKIP() << "mpg123 is not installed";
    decodeRig rig;
    ASSERT_EQ(decoderEncoderLink::instance(), &rig.link);
    rig.link.setCrossfade(false);
    const std::string wav = makeWav(rig.dir, "a.wav", 2.0, 44100, 2);
    const std::string ogg = rig.dir.file("b.ogg");
    run("oggenc --quiet -o " + ogg + " " + makeWav(rig.dir, "b.wav", 2.0, 44100, 2));
    rig.playlist({wav, ogg});

    // An MP3 endpoint at its own rate and channel count: the link resamples.
    encoderInfo info;
    info.type = "mp3";
    info.bitrate = 64000;
    info.samplerate = 32000;
    info.channels = 1;
    std::unique_ptr<abstractEncoder> encoder = encoderFactory::makeThreaded(info);
    ASSERT_NE(encoder, nullptr);
    encoder->start();
    std::string stream;
    const auto drain = [&] {
        char buffer[8192];
        uint32_t n;
        while ((n = encoder->outputBuffer().read(buffer, sizeof buffer)) > 0) stream.append(buffer, n);
    };

    // The counting encoder holds the playlist after its two files.
    rig.counter.limit(static_cast<int64_t>(4 * bytesPerSecond));
    rig.start();
    ASSERT_TRUE(testsupport::waitUntil([&] {
        drain();
        return rig.counter.consumed() == 4 * bytesPerSecond && rig.counter.pending() > 0;
    }));
    std::size_t last = 0;
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        drain();
        const bool quiet = stream.size() == last;
        last = stream.size();
        return quiet;
    }));
    rig.stop();
    encoder->join();
    drain();

    const std::string mp3 = rig.dir.write("out.mp3", stream);
    const std::string raw = rig.dir.file("out.raw");
    const testsupport::CommandResult decoded = testsupport::runCommand("mpg123 -q -s " + mp3 + " > " + raw, true);
    ASSERT_EQ(decoded.exitCode, 0) << decoded.output;
    // Both files (and at most a block of the next) less what the coder still
    // held when it stopped, plus its start-up delay.
    const double heard = testsupport::readFile(raw).size() / 2.0 / 32000.0;
    EXPECT_GT(heard, 3.8);
    EXPECT_LT(heard, 4.3);
}

TEST_F(DecodeThread, CrossfadesOnlyBetweenTracksThatBothMeetTheThreshold) {
    decodeRig rig;
    rig.option("xfadethreshold", "2");
    rig.link.setCrossfade(true);  // the encoder's crossfader holds xfade = 1 s
    struct track {
        const char *name;
        double seconds;
        bool fadedIn;  // previous and this one both at least 2 s
    };
    const track tracks[] = {
        {"t1.wav", 1.5, false},  // first track: previous length 0
        {"t2.wav", 3.0, false},  // previous 1.5 s is too short
        {"t3.wav", 3.0, true},   // long enough to keep 1 s at full level between its fades
        {"t4.wav", 2.0, true},   // exactly the threshold counts
        {"t5.wav", 1.0, false},  // this one is too short
        {"t6.wav", 2.5, false},  // previous 1.0 s is too short
    };
    std::vector<std::string> paths;
    for (const track &t : tracks) paths.push_back(makeWav(rig.dir, t.name, t.seconds, 44100, 2));
    rig.playlist(paths);

    rig.start();
    ASSERT_TRUE(rig.endpoint.waitForTitles(7));
    rig.stop();

    const std::vector<published> titles = rig.endpoint.titles();
    // While the delay line is full, a track puts out its own length; a fade
    // overlaps one second of it with the previous track's tail.
    for (std::size_t i = 1; i < 6; ++i) {
        const double expected = tracks[i].seconds - (tracks[i].fadedIn ? 1.0 : 0.0);
        EXPECT_NEAR(secondsBetween(titles, i), expected, 0.02) << tracks[i].name;
    }
}

TEST_F(DecodeThread, SkipRequestEndsTheTrackAtTheNextBlock) {
    decodeRig rig;
    rig.link.setCrossfade(false);
    const std::string longTrack = makeWav(rig.dir, "long.wav", 30.0, 44100, 2);
    const std::string next = makeWav(rig.dir, "next.wav", 1.0, 44100, 2);
    rig.playlist({longTrack, next});

    rig.counter.limit(0);  // the first block waits in the link
    rig.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return rig.counter.pending() > 0; }));
    rig.skip = true;
    rig.counter.limit(-1);
    ASSERT_TRUE(rig.endpoint.waitForTitles(2));
    rig.stop();

    const std::vector<published> titles = rig.endpoint.titles();
    EXPECT_EQ(titles[1].name, next);
    EXPECT_LT(seconds(titles[1].pcmBytes), 1.0);  // a block or two of 30 s
    EXPECT_FALSE(rig.skip.load());
}

TEST_F(DecodeThread, UnreadableAndUnknownFilesAreSkippedWithTheirLines) {
    decodeRig rig;
    // Gone between the playlist's load and its turn.
    const std::string missing = makeWav(rig.dir, "missing.wav", 0.5, 44100, 2);
    // A folder under an audio name is no file to play: one put in a song's
    // place after the load (the load itself leaves folders out).
    const std::string folder = makeWav(rig.dir, "folder.wav", 0.5, 44100, 2);
    // A playlist may name a file without an extension; no decoder reads it.
    const std::string bare = rig.dir.write("jingle", "not audio\n");
    const std::string broken = rig.dir.write("broken.wav", "RIFF this is no wave file at all");
    // The FLAC decoder refuses both, and closes each file once.
    const std::string brokenFlac = rig.dir.write("broken.flac", "fLaC but nothing else of use");
    const std::string deepFlac = rig.dir.file("deep.flac");
    run("sox -n -r 44100 -b 24 -c 2 " + rig.dir.file("deep.wav") + " synth 0.5 sine 440 && flac --silent -o " +
        deepFlac + " " + rig.dir.file("deep.wav"));
    // Long enough to still play at the stop on a busy machine: the list must
    // not come round to the failures a second time.
    const std::string good = makeWav(rig.dir, "good.wav", 10, 44100, 2);
    rig.playlist({missing, folder, bare, broken, brokenFlac, deepFlac, good});
    std::remove(missing.c_str());
    std::remove(folder.c_str());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const int descriptors = testsupport::openDescriptors();

    rig.start();
    ASSERT_TRUE(rig.endpoint.waitForTitles(1));
    EXPECT_FALSE(stopFlag());
    rig.stop();
    EXPECT_EQ(testsupport::openDescriptors(), descriptors);

    EXPECT_EQ(rig.endpoint.names()[0], good);
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[DECODE] Error opening " + missing + ", skipped"));
    EXPECT_TRUE(log.contains("E\tmsg:[DECODE] Error opening " + folder + ", skipped"));
    EXPECT_TRUE(log.contains("E\tmsg:[DECODE] Error. No decoder for " + bare + ", skipped"));
    // The file's name, then the decoder's own text.
    EXPECT_TRUE(log.contains("E\tmsg:[DECODE] Error decoding " + broken + ", skipped: BAD WAV File."));
    EXPECT_TRUE(log.contains("E\tmsg:[DECODE] Error decoding " + brokenFlac + ", skipped: FLAC__STREAM_DECODER_"));
    EXPECT_TRUE(log.contains("E\tmsg:[DECODE] Error decoding " + deepFlac + ", skipped: Bad FLAC bits per sample (24)"));
    EXPECT_EQ(countLines(log, "E\tmsg:[DECODE] "), 6);
}

// Files that do not open count like files without audio: once the list has
// failed a whole pass, each is followed by the growing wait, and only 100 in
// a row stop the program.
TEST_F(DecodeThread, HundredConsecutiveFailuresStopTheProgram) {
    // Files that do not open, and a main list without entries (its files
    // never come), whose every attempt is a failed pass.
    struct failing {
        const char *name;
        bool emptyList;
    };
    for (const failing &c : {failing{"files gone", false}, failing{"an empty main list", true}}) {
        SCOPED_TRACE(c.name);
        log.clear();
        manualClock clock;
        scopedClock useIt(clock);
        decodeRig rig;
        if (c.emptyList) {
            rig.playlist({});
        } else {
            const std::string gone1 = makeWav(rig.dir, "gone1.wav", 0.1, 44100, 2);
            const std::string gone2 = makeWav(rig.dir, "gone2.wav", 0.1, 44100, 2);
            rig.playlist({gone1, gone2});
            std::remove(gone1.c_str());
            std::remove(gone2.c_str());
        }

        rig.start();
        ASSERT_TRUE(log.waitFor("W\tmsg:[DECODE] No audio from any source; next attempt in 1 s"));
        EXPECT_EQ(countLines(log, "[DECODE] Error opening "), c.emptyList ? 0 : 2);
        // Each wait is let pass at once, until the program gives up.
        for (int wait = 0; wait < decode::maxConsecutiveFileErrors && !stopFlag(); ++wait) {
            const int waits = countLines(log, "[DECODE] No audio from any source; next attempt in ");
            ASSERT_TRUE(clock.waitForSleepers(1));
            clock.advance(decode::noAudioLongestWaitMilliseconds);
            ASSERT_TRUE(testsupport::waitUntil([&] {
                return stopFlag() || countLines(log, "[DECODE] No audio from any source; next attempt in ") > waits;
            }));
        }
        ASSERT_TRUE(log.waitFor("[DECODE] Exiting decoder thread"));
        EXPECT_TRUE(stopFlag());
        rig.stop();
        log.flush();
        EXPECT_TRUE(log.contains("E\tmsg:[DECODE] Too many consecutive file errors, bailing out."));
        EXPECT_EQ(countLines(log, "[DECODE] Error opening "), c.emptyList ? 0 : decode::maxConsecutiveFileErrors);
        EXPECT_EQ(countLines(log, "[DECODE] Playlist is empty"), c.emptyList ? 1 : 0);
        EXPECT_TRUE(rig.endpoint.titles().empty());
    }
}

// A live source that takes the air while the station waits after files that
// failed plays at once, not after the wait.
TEST_F(DecodeThread, ALiveSourceEndsTheWaitAfterFailedFiles) {
    manualClock clock;
    scopedClock useIt(clock);
    decodeRig rig;
    rig.link.setCrossfade(false);
    const std::string gone = makeWav(rig.dir, "gone.wav", 0.1, 44100, 2);
    rig.playlist({gone});
    std::remove(gone.c_str());
    rig.start();
    ASSERT_TRUE(log.waitFor("W\tmsg:[DECODE] No audio from any source; next attempt in 1 s"));
    ASSERT_TRUE(clock.waitForSleepers(1));

    const std::string pcm(static_cast<std::size_t>(bytesPerSecond / 4), '\0');
    rig.captureRing.write(pcm.data(), static_cast<uint32_t>(pcm.size()));
    rig.live.capture = true;
    // The clock stands still: only the end of the wait lets the capture play.
    ASSERT_TRUE(rig.endpoint.waitForTitles(1));
    ASSERT_TRUE(testsupport::waitUntil([&] { return rig.counter.consumed() >= pcm.size(); }));
    rig.stop();
    EXPECT_EQ(rig.endpoint.names()[0], "Live");
}

// A main list whose only entry is a command that fails: each pass without a
// song counts as a failed file, so the growing wait applies, and the list
// is asked again after it; it is never dropped.
TEST_F(DecodeThread, AMainListOfAFailingCommandIsAskedAgainAfterGrowingWaits) {
    manualClock clock;
    scopedClock useIt(clock);
    decodeRig rig;
    rig.realTimeConsumer = true;
    rig.playlist({"#!false"});

    rig.start();
    ASSERT_TRUE(log.waitFor("W\tmsg:[DECODE] No audio from any source; next attempt in 1 s"));
    for (int seconds : {2, 4}) {
        ASSERT_TRUE(clock.waitForSleepers(1));
        const int runs = countLines(log, "the command exited with status 1 [false ");
        clock.advance(1000LL * seconds / 2);
        ASSERT_TRUE(log.waitFor("next attempt in " + std::to_string(seconds) + " s")) << seconds;
        EXPECT_GT(countLines(log, "the command exited with status 1 [false "), runs) << "the command was not run again";
    }
    rig.stop();
    EXPECT_EQ(countLines(log, "Deactivating playlist=master"), 0);
    EXPECT_EQ(countLines(log, "[DECODE] Playlist is empty"), 0);
}

TEST_F(DecodeThread, FilesWithoutAudioAreFailedFilesAndThePlaylistWaitsInsteadOfSpinning) {
    manualClock clock;
    scopedClock useIt(clock);
    decodeRig rig;
    rig.realTimeConsumer = true;
    const std::string empty = rig.dir.write("empty.mp3", "");
    const std::string junk = rig.dir.write("junk.mp3", std::string(4096, 'j'));
    // An ID3v2 tag of ten bytes of padding and no frame after it.
    const std::string tagOnly = rig.dir.write("tag.mp3", std::string("ID3\x03\x00\x00\x00\x00\x00\x0a", 10) +
                                                             std::string(10, '\0'));
    rig.playlist({empty, junk, tagOnly});

    rig.start();
    // One file per pass, then a wait on the clock: while it stands still no
    // further file starts.
    ASSERT_TRUE(clock.waitForSleepers(1));
    ASSERT_TRUE(log.waitFor("W\tmsg:[DECODE] No audio from any source; next attempt in 1 s"));
    const int starts = countLines(log, "[DECODE] Next file is ");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countLines(log, "[DECODE] Next file is "), starts);

    // Each wait doubles, up to its longest.
    for (int seconds : {2, 4, 8, 16, 30, 30}) {
        clock.advance(1000LL * seconds);
        ASSERT_TRUE(log.waitFor("next attempt in " + std::to_string(seconds) + " s")) << seconds;
        ASSERT_TRUE(clock.waitForSleepers(1));
    }
    rig.stop();
    log.flush();
    // Every file got its error line and counted; none sent a title.
    for (const std::string &file : {empty, junk, tagOnly})
        EXPECT_GE(countLines(log, "E\tmsg:[DECODE] No audio in " + file + ", skipped") +
                      countLines(log, "[DECODE] Error opening " + file),
                  1)
            << file;
    // The first pass tries each of the three files, then one file follows
    // each wait (six), and one may start as the thread stops.
    EXPECT_LE(countLines(log, "[DECODE] Next file is "), 10);
    EXPECT_TRUE(rig.endpoint.titles().empty());
    EXPECT_EQ(rig.counter.consumed(), 0u);
}

TEST_F(DecodeThread, EmptyPlaylistIsLoggedOncePerStretch) {
    manualClock clock;
    scopedClock useIt(clock);
    decodeRig rig;
    rig.playlist({});

    rig.start();
    // Five attempts at the empty main list, each after the growing wait.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return countLines(log, "[DECODE] No audio from any source; next attempt in ") >= attempt; }));
        ASSERT_TRUE(clock.waitForSleepers(1, testsupport::scaled(std::chrono::seconds(20))));
        clock.advance(decode::noAudioLongestWaitMilliseconds);
    }
    // Its song comes: the list is read again at the next attempt, without a
    // reload.
    const std::string song = makeWav(rig.dir, "song.wav", 0.5, 44100, 2);
    rig.dir.write("master.lst", song + "\n");
    clock.setAutoAdvance(true);
    ASSERT_TRUE(rig.endpoint.waitForTitles(1));
    rig.stop();

    log.flush();
    EXPECT_EQ(countLines(log, "W\tmsg:[DECODE] Playlist is empty"), 1);
    EXPECT_GE(countLines(log, "[DECODE] No audio from any source; next attempt in "), 5);
    EXPECT_EQ(countLines(log, "Too many consecutive file errors"), 0);
    EXPECT_EQ(rig.endpoint.names()[0], song);
}

TEST_F(DecodeThread, AQueuedPlaylistEndsTheEmptyPlaylistPause) {
    manualClock clock;  // never advanced: only the queued playlist can end the pause
    scopedClock useIt(clock);
    decodeRig rig;
    rig.playlist({});
    rig.start();
    ASSERT_TRUE(clock.waitForSleepers(1, testsupport::scaled(std::chrono::seconds(20))));

    const std::string song = makeWav(rig.dir, "song.wav", 0.5, 44100, 2);
    rig.playlists.registerPlaylist("extra", rig.dir.write("extra.lst", song + "\n"), false);
    ASSERT_TRUE(rig.playlists.activatePlaylist(7, "extra", false, 5, false, 0, 0));
    ASSERT_TRUE(rig.endpoint.waitForTitles(1));
    rig.stop();
    EXPECT_EQ(rig.endpoint.names()[0], song);
}

TEST_F(DecodeThread, DJTakesOverMidTrackAndTheTrackResumesAfterwards) {
    struct variant {
        bool crossfade;
        // The PCM taken when the next track starts: the track's 6 s and the
        // DJ's 3 s; with cross-fading the DJ's start and the resumed track's
        // start (some 4 s of it are left) each overlap one second, and the
        // delay line holds one more.
        double expectedSeconds;
    };
    for (const variant v : {variant{false, 9.0}, variant{true, 6.0}}) {
        SCOPED_TRACE(v.crossfade ? "cross-fading" : "no cross-fade");
        log.clear();
        decodeRig rig;
        rig.link.setCrossfade(v.crossfade);
        const std::string track = makeWav(rig.dir, "track.wav", 6.0, 44100, 2);
        const std::string after = makeWav(rig.dir, "after.wav", 0.5, 44100, 2);
        // The list loops: a long last file keeps the track from coming round
        // again before the stop on a slow machine.
        const std::string hold = makeWav(rig.dir, "hold.wav", 10.0, 44100, 2);
        rig.playlist({track, after, hold});
        const std::string djWav = makeWav(rig.dir, "dj.wav", 3.0, 44100, 2);
        const std::string djMp3 = rig.dir.file("dj.mp3");
        run("lame --quiet -b 128 " + djWav + " " + djMp3);
        const std::string stream = testsupport::readFile(djMp3);
        ASSERT_EQ(rig.djRing.write(stream.data(), static_cast<uint32_t>(stream.size())), stream.size());

        rig.counter.limit(static_cast<int64_t>(bytesPerSecond));  // the track waits after a second
        rig.start();
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return rig.counter.consumed() == bytesPerSecond && rig.counter.pending() > 0; }));

        // The DJ connects; its protocol publishes the DJ's title.
        rig.live.dj = true;
        rig.sources.setSourceMetadata(metadataRecord("DJ show", metadata(), 0), sourceKey::dj("dj1"));
        rig.counter.limit(-1);
        ASSERT_TRUE(waitForDJDrained(rig.counter, rig.live, rig.djRing));
        EXPECT_TRUE(log.contains("[BROADCASTSTALLMANAGER] Timed content set to TRUE"));
        EXPECT_FALSE(rig.live.transitionsAllowed.load());
        rig.live.dj = false;

        ASSERT_TRUE(rig.endpoint.waitForTitles(4));
        rig.stop();

        // The track was published by the playlist, and again when it resumed.
        std::vector<std::string> names = rig.endpoint.names();
        names.resize(4);  // the long last file may have started too
        EXPECT_EQ(names, (std::vector<std::string>{track, "DJ show", track, after}));
        EXPECT_NEAR(seconds(rig.endpoint.titles()[3].pcmBytes), v.expectedSeconds, 0.15);
        EXPECT_TRUE(rig.live.transitionsAllowed.load());
        log.flush();
        EXPECT_EQ(countLines(log, "[DECODE] Next file is " + track), 1);
        EXPECT_TRUE(log.contains("[BROADCASTSTALLMANAGER] Timed content set to FALSE"));
    }
}

// A song that a DJ cut into comes back with less left of it than the fade
// (xfade 6): its fade-in is planned on what it has left, like any short
// song's, so it is heard at full level before its end, the next song fades
// in over it, and its title is due while it is heard. Planned as a source
// of unknown length, it would end inside its own fade-in, the DJ's end would
// fade out over silence and the next song would start at full level, its
// title due after its audio.
TEST_F(DecodeThread, ASongResumedWithLessLeftThanTheFadeIsHeardAtFullLevelWithItsTitle) {
    pcmtest::scopedOption xfade("xfade", "6");
    ASSERT_TRUE(xfade.found());
    decodeRig rig;
    rig.option("xfadethreshold", "1");
    rig.link.setCrossfade(true);
    const std::string track = makeTone(rig.dir, "track.wav", 11.0, 440);
    const std::string next = makeTone(rig.dir, "next.wav", 8.0, 880);
    const std::string hold = makeTone(rig.dir, "hold.wav", 30.0, 1100);
    rig.playlist({track, next, hold});
    const std::string djWav = makeTone(rig.dir, "dj.wav", 14.0, 660);
    const std::string djMp3 = rig.dir.file("dj.mp3");
    run("lame --quiet -b 128 " + djWav + " " + djMp3);
    const std::string stream = testsupport::readFile(djMp3);
    ASSERT_EQ(rig.djRing.write(stream.data(), static_cast<uint32_t>(stream.size())), stream.size());

    rig.counter.record(static_cast<std::size_t>(60 * 44100 * 2));
    // The track waits after half a second has gone out: with the 6 s the
    // delay line holds, some 6.5 s of its 11 s are decoded.
    rig.counter.limit(static_cast<int64_t>(bytesPerSecond / 2));
    rig.start();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return rig.counter.consumed() == bytesPerSecond / 2 && rig.counter.pending() > 0; }));

    rig.live.dj = true;
    rig.sources.setSourceMetadata(metadataRecord("DJ show", metadata(), 0), sourceKey::dj("dj1"));
    rig.counter.limit(-1);
    ASSERT_TRUE(waitForDJDrained(rig.counter, rig.live, rig.djRing));
    rig.live.dj = false;

    ASSERT_TRUE(rig.endpoint.waitForTitles(4));
    const std::vector<published> titles = rig.endpoint.titles();
    ASSERT_EQ(titles[2].name, track);
    ASSERT_EQ(titles[3].name, next);
    // Three seconds past the next song's title.
    const std::size_t wanted = titles[3].heardFrom / 2 + 3 * 44100 * 2;
    ASSERT_TRUE(testsupport::waitUntil([&] { return rig.counter.recorded().size() >= wanted; }));
    rig.stop();

    std::vector<int16_t> out = rig.counter.recorded();
    out.resize(std::min(out.size(), wanted));  // the list comes round to the track again later
    const std::vector<double> a440 = toneLevels(out, 440);
    const std::vector<double> a660 = toneLevels(out, 660);
    const std::vector<double> a880 = toneLevels(out, 880);
    const double full = 16384.0 * 0.89;   // within 1 dB of the tones' level
    const double heard = 16384.0 * 0.03;  // -30 dB below it
    const std::size_t windows = a440.size();
    const double windowSeconds = static_cast<double>(toneWindowFrames) / 44100.0;

    // The DJ's last window at full level.
    std::size_t djFull = windows;
    while (djFull > 0 && a660[djFull - 1] < full) --djFull;
    ASSERT_GT(djFull, 0u) << "the DJ never reached full level";

    // The resumed track: the windows after the DJ's last at full level in
    // which it is heard, and those in which it is heard alone at full level.
    std::size_t resumedFirst = windows, resumedLast = 0, resumedAlone = 0;
    for (std::size_t w = djFull; w < windows; ++w) {
        if (a440[w] < heard) continue;
        resumedFirst = std::min(resumedFirst, w);
        resumedLast = w;
        if (a440[w] >= full && a660[w] < heard && a880[w] < heard) ++resumedAlone;
    }
    ASSERT_LT(resumedFirst, windows) << "the resumed track was never heard";
    const double resumedSeconds = (resumedLast + 1 - resumedFirst) * windowSeconds;
    // What the track had left is shorter than the fade.
    EXPECT_LT(resumedSeconds, 6.0);
    EXPECT_GT(resumedSeconds, 2.0);
    // The crossfader leaves it at least a second at full level alone: some
    // half a second of that is plenty for the check.
    EXPECT_GE(resumedAlone * windowSeconds, 0.5)
        << "the resumed track, heard for " << resumedSeconds << " s, never reached full level on its own";

    // The next song fades in: it rises from first heard to full level over
    // more than a moment.
    std::size_t nextFirst = resumedFirst;
    while (nextFirst < windows && a880[nextFirst] < heard) ++nextFirst;
    std::size_t nextFull = nextFirst;
    while (nextFull < windows && a880[nextFull] < full) ++nextFull;
    ASSERT_LT(nextFull, windows) << "the next song never reached full level";
    EXPECT_GE((nextFull - nextFirst) * windowSeconds, 0.5) << "the next song started without a fade";

    // Each title is due while its audio is heard: the resumed track's within
    // its stretch, the next song's once it has begun.
    EXPECT_GE(windowOf(titles[2]) + 2, resumedFirst);
    EXPECT_LE(windowOf(titles[2]), resumedLast) << "the resumed title is due after its audio, which ended "
                                                << (windowOf(titles[2]) - resumedLast) * windowSeconds
                                                << " s before";
    EXPECT_GE(windowOf(titles[3]) + 2, nextFirst);
    EXPECT_LE(windowOf(titles[3]), nextFull + 2);
}

TEST_F(DecodeThread, LiveSourceTakesTheAirWhileThePlaylistIsEmpty) {
    // Never advanced: the live source ends the wait after the empty list.
    manualClock clock;
    scopedClock useIt(clock);
    decodeRig rig;
    rig.link.setCrossfade(false);
    rig.playlist({});
    rig.start();
    ASSERT_TRUE(log.waitFor("[DECODE] Playlist is empty"));

    const std::string pcm(static_cast<std::size_t>(bytesPerSecond / 4), '\0');
    rig.captureRing.write(pcm.data(), static_cast<uint32_t>(pcm.size()));
    rig.live.capture = true;
    ASSERT_TRUE(rig.endpoint.waitForTitles(1));
    ASSERT_TRUE(testsupport::waitUntil([&] { return rig.counter.consumed() >= pcm.size(); }));
    rig.stop();
    EXPECT_EQ(rig.endpoint.names()[0], "Live");
}

TEST_F(DecodeThread, CaptureAndRelayDecodeTheirRings) {
    {
        SCOPED_TRACE("capture");
        decodeRig rig;
        rig.link.setCrossfade(false);
        rig.playlist({});
        const std::string pcm(static_cast<std::size_t>(bytesPerSecond / 2), '\0');
        rig.captureRing.write(pcm.data(), static_cast<uint32_t>(pcm.size()));
        rig.live.capture = true;

        rig.start();
        ASSERT_TRUE(rig.endpoint.waitForTitles(1));
        ASSERT_TRUE(testsupport::waitUntil([&] { return rig.counter.consumed() >= pcm.size(); }));
        rig.stop();
        EXPECT_EQ(rig.endpoint.names()[0], "Live");
        EXPECT_EQ(rig.counter.consumed(), pcm.size());
    }
    {
        SCOPED_TRACE("relay");
        decodeRig rig;
        rig.link.setCrossfade(false);
        rig.playlist({});
        const std::string wav = makeWav(rig.dir, "relay.wav", 2.0, 44100, 2);
        const std::string mp3 = rig.dir.file("relay.mp3");
        run("lame --quiet -b 128 " + wav + " " + mp3);
        const std::string stream = testsupport::readFile(mp3);
        rig.relayRing.write(stream.data(), static_cast<uint32_t>(stream.size()));
        rig.live.relay = true;

        rig.start();
        ASSERT_TRUE(testsupport::waitUntil([&] { return seconds(rig.counter.consumed()) > 1.9; }));
        // Off while the relay is decoded, so no new relay connection starts.
        EXPECT_FALSE(rig.live.relayOutputOn.load());
        rig.live.relay = false;
        ASSERT_TRUE(testsupport::waitUntil([&] { return rig.live.relayOutputOn.load(); }));
        rig.stop();
        log.flush();
        EXPECT_TRUE(log.contains("[BROADCASTSTALLMANAGER] Timed content set to TRUE"));
    }
}

TEST_F(DecodeThread, DJStreamWithoutDecoderIsLoggedOncePerStretchAndDoesNotSpin) {
    manualClock clock;
    scopedClock useIt(clock);
    decodeRig rig;
    rig.playlist({makeWav(rig.dir, "short.wav", 0.2, 44100, 2)});
    rig.live.djSubtype = "x-unknown";
    rig.live.dj = true;

    rig.start();
    ASSERT_TRUE(log.waitFor("[DECODE] No DJ decoder for type x-unknown"));
    // After the failed pass the thread pauses on the clock; while the clock
    // stands still no further pass runs.
    ASSERT_TRUE(clock.waitForSleepers(1));
    const int passes = rig.live.transitionsForbidden.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rig.live.transitionsForbidden.load(), passes);

    clock.setAutoAdvance(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return rig.live.transitionsForbidden.load() >= passes + 5; }));
    rig.live.dj = false;  // the playlist plays; the stretch ends
    ASSERT_TRUE(rig.endpoint.waitForTitles(1));
    const int offPass = rig.live.transitionsForbidden.load();
    ASSERT_TRUE(testsupport::waitUntil([&] { return rig.live.transitionsForbidden.load() > offPass; }));
    const int later = rig.live.transitionsForbidden.load();
    rig.live.dj = true;  // a new stretch
    ASSERT_TRUE(testsupport::waitUntil([&] { return rig.live.transitionsForbidden.load() >= later + 5; }));
    rig.stop();
    log.flush();
    EXPECT_EQ(countLines(log, "E\tmsg:[DECODE] No DJ decoder for type x-unknown"), 2);
    EXPECT_TRUE(rig.live.transitionsAllowed.load());
}

TEST_F(DecodeThread, WithoutRealTimeConsumerTheDiskLoopKeepsRealTime) {
    manualClock clock;
    scopedClock useIt(clock);
    decodeRig rig;
    rig.link.setCrossfade(false);
    rig.realTimeConsumer = false;
    const std::string a = makeWav(rig.dir, "a.wav", 3.0, 44100, 2);
    const std::string b = makeWav(rig.dir, "b.wav", 0.5, 44100, 2);
    rig.playlist({a, b});
    const int64_t begin = clock.steadyMilliseconds();

    rig.start();
    // Asleep after its first block: the track is not raced through.
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_LT(seconds(rig.counter.consumed()), 0.5);
    clock.setAutoAdvance(true);
    ASSERT_TRUE(rig.endpoint.waitForTitles(2));
    rig.stop();
    // By the time b starts, the clock has moved by a's playing time (read
    // when b's title came: the thread goes on with b until the stop).
    EXPECT_NEAR((rig.endpoint.titles()[1].clockMilliseconds - begin) / 1000.0, 3.0, 0.2);
}

// Every place the thread can be when the program stops.
TEST_F(DecodeThread, StopFlagEndsTheThreadFromEveryLoop) {
    struct scenario {
        const char *name;
        void (*arrange)(decodeRig &);
        bool headStart;
        const char *ready;  // a log line that shows the thread is there
    };
    const scenario scenarios[] = {
        {"head start never given", [](decodeRig &r) { r.playlist({}); }, false,
         "[DECODE] Giving replay gain calculator a head start"},
        {"empty playlist", [](decodeRig &r) { r.playlist({}); }, true, "[DECODE] Playlist is empty"},
        {"encoder not consuming",
         [](decodeRig &r) {
             r.playlist({makeWav(r.dir, "long.wav", 10.0, 44100, 2)});
             r.counter.limit(0);
         },
         true, "[DECODE] Next file is"},
        {"DJ with an empty ring",
         [](decodeRig &r) {
             r.playlist({});
             r.live.dj = true;
         },
         true, "[BROADCASTSTALLMANAGER] Timed content set to TRUE"},
        {"capture with an empty ring",
         [](decodeRig &r) {
             r.playlist({});
             r.live.capture = true;
         },
         true, "[BROADCASTSTALLMANAGER] Timed content set to TRUE"},
        {"relay with an empty ring",
         [](decodeRig &r) {
             r.playlist({});
             r.live.relay = true;
         },
         true, "[BROADCASTSTALLMANAGER] Timed content set to TRUE"},
        {"relay marked active but not connected",
         [](decodeRig &r) {
             r.playlist({});
             r.live.relaySubtype = "";
             r.live.relay = true;
         },
         true, "[DECODE] Begin decoding"},
    };
    for (const scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        log.clear();
        decodeRig rig;
        s.arrange(rig);
        rig.start(s.headStart);
        ASSERT_TRUE(log.waitFor(s.ready));
        setStopFlag(true);
        EXPECT_TRUE(log.waitFor("[DECODE] Exiting decoder thread", std::chrono::seconds(5)));
        rig.stop();
        EXPECT_TRUE(rig.live.relayOutputOn.load());
    }
}

} // namespace

namespace {

// The WAV sox wrote (a 44-byte header) with a 32-bit field of its header
// replaced, written to name.
std::string withHeaderField(const testsupport::TempDir &dir, const std::string &wav, const std::string &name,
                            std::size_t at, uint32_t value) {
    std::string bytes = testsupport::readFile(wav);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return dir.write(name, bytes);
}

// A 44.1 kHz stereo WAV of sox whose header gives another rate.
std::string wavClaimingRate(const testsupport::TempDir &dir, const std::string &name, double seconds, uint32_t rate) {
    const std::string wav = makeWav(dir, "real_" + name, seconds, 44100, 2);
    const std::string renamed = withHeaderField(dir, wav, name, 24, rate);
    return withHeaderField(dir, renamed, name, 28, static_cast<uint32_t>(4ull * rate));
}

} // namespace

// A list holding only a file whose header gives a rate the station cannot
// carry costs what a list of a missing file does: the file is refused when
// it is opened, with one line, it sends no title and no audio, and the
// growing wait follows; while the clock stands still no further attempt
// starts.
TEST_F(DecodeThread, AListOfOnlyAFileAtARateThatCannotBeCarriedWaitsInsteadOfSpinning) {
    for (const uint32_t rate : {1u, 99u, 100u, 7999u, 4294967295u}) {
        SCOPED_TRACE(rate);
        log.clear();
        manualClock clock;
        scopedClock useIt(clock);
        decodeRig rig;
        const std::string file = wavClaimingRate(rig.dir, "rate.wav", 0.5, rate);
        rig.playlist({file});

        rig.start();
        ASSERT_TRUE(clock.waitForSleepers(1));
        ASSERT_TRUE(log.waitFor("W\tmsg:[DECODE] No audio from any source; next attempt in 1 s"));
        for (int seconds : {2, 4}) {
            clock.advance(1000LL * seconds);
            ASSERT_TRUE(log.waitFor("next attempt in " + std::to_string(seconds) + " s")) << seconds;
            ASSERT_TRUE(clock.waitForSleepers(1));
        }
        const std::size_t lines = log.lines().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        log.flush();
        EXPECT_EQ(log.lines().size(), lines);
        rig.stop();
        log.flush();
        // One attempt per pass: the first, and one after each wait let pass.
        EXPECT_EQ(countLines(log, "[DECODE] Next file is "), 3);
        EXPECT_EQ(countLines(log, "E\tmsg:[DECODE] Error decoding " + file + ", skipped: BAD WAV File. The sample rate of " +
                                      std::to_string(rate) + " Hz is outside"),
                  3);
        EXPECT_EQ(countLines(log, "E\tmsg:"), 3);
        EXPECT_LE(log.lines().size(), 40u);
        EXPECT_TRUE(rig.endpoint.titles().empty());
        EXPECT_EQ(rig.counter.consumed(), 0u);
    }
}

// Two seconds of 44.1 kHz audio under a header of 100 Hz would play as 882 s
// of a slow swing: the file is refused, and the songs around it play.
TEST_F(DecodeThread, AFileWhoseHeaderGivesAHundredHertzNeverReachesTheAir) {
    decodeRig rig;
    const std::string before = makeWav(rig.dir, "before.wav", 1.0, 44100, 2);
    const std::string slow = wavClaimingRate(rig.dir, "slow.wav", 2.0, 100);
    const std::string after = makeWav(rig.dir, "after.wav", 1.0, 44100, 2);
    rig.playlist({before, slow, after});

    rig.start();
    ASSERT_TRUE(rig.endpoint.waitForTitles(2));
    rig.stop();

    const std::vector<published> titles = rig.endpoint.titles();
    EXPECT_EQ(titles[0].name, before);
    EXPECT_EQ(titles[1].name, after);
    for (const published &t : titles) EXPECT_NE(t.name, slow);
    // Only the song before played between the two titles.
    EXPECT_NEAR(secondsBetween(titles, 0), 1.0, 0.02);
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[DECODE] Error decoding " + slow +
                             ", skipped: BAD WAV File. The sample rate of 100 Hz is outside"));
}

// With xfade 6, a WAV whose "data" chunk claims 20 s while the file holds
// 2 s is planned as the 2 s it is: a fade of a second into it, so a second
// of it is heard at full level, and none out of it (it has no second left
// at full level to give). Planned on its claim, all of it would play under
// the fade out of the song before.
TEST_F(DecodeThread, ASongIsPlannedOnWhatItsFileHoldsNotOnWhatItsHeaderClaims) {
    pcmtest::scopedOption xfade("xfade", "6");
    ASSERT_TRUE(xfade.found());
    decodeRig rig;
    rig.option("xfadethreshold", "1");
    rig.link.setCrossfade(true);
    const std::string first = makeWav(rig.dir, "first.wav", 10.0, 44100, 2);
    // 20 s of 44.1 kHz stereo claimed in the "data" chunk's size.
    const std::string claiming = withHeaderField(rig.dir, makeWav(rig.dir, "held.wav", 2.0, 44100, 2),
                                                 "claiming.wav", 40, 20u * 176400u);
    const std::string last = makeWav(rig.dir, "last.wav", 10.0, 44100, 2);
    rig.playlist({first, claiming, last});

    rig.start();
    ASSERT_TRUE(rig.endpoint.waitForTitles(3));
    rig.stop();

    const std::vector<published> titles = rig.endpoint.titles();
    ASSERT_EQ(titles[1].name, claiming);
    // While the delay line is full, a song puts out its own length less its
    // fade-in.
    EXPECT_NEAR(secondsBetween(titles, 1), 2.0 - 1.0, 0.02);
}
