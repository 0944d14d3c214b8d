// The replay-gain calculator on real files: gain texts, measuring without
// writing, files it cannot measure, and failures that must cost nothing.

#include <gtest/gtest.h>

#include "audio/measuredLevels.h"
#include "audio/replayGainCalculator.h"
#include "audio/pcmTestSupport.h"
#include "foundation/stopFlag.h"
#include "audio/playlistSource.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::entriesIn;
using testsupport::thrownText;

ino_t inodeOf(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The calculator's partner when it is driven file by file.
struct noPlaylist : playlistSource {
    nextSongSet nextSong() override { return nextSongSet(); }
    songFile nextReplayGainFile() override { return songFile(); }
    void headStartDone() override {}
    bool waitForHeadStart(int) override { return true; }
};

TEST(replayGainCalculatorText, GainTexts)
{
    const struct {
        float gain;
        const char *text;
    } cases[] = {{-6.4149f, "-6.41 dB"}, {-12.345678f, "-12.35 dB"}, {3.0f, "3.00 dB"}, {64.82f, "64.82 dB"},
                 {0.0f, "0.00 dB"}, {-0.3f, "-0.30 dB"}, {-0.300003f, "-0.30 dB"}, {-0.004f, "0.00 dB"}};
    for (const auto &c : cases)
        EXPECT_EQ(replayGainCalculator::gainText(c.gain), c.text);
}

class calculatorFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"sox", "flac", "lame"})
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " missing";
        ::mkdir(tmp.c_str(), 0700);
    }

    std::string noise(const std::string &name, const std::string &format = "-r 44100 -c 2", const char *length = "3")
    {
        const std::string path = dir.file(name);
        EXPECT_EQ(runCommand("sox -R -n " + format + " -b 16 " + path + " synth " + length +
                             " pinknoise vol 0.4 fade t 1 " + length + " 1")
                      .exitCode,
                  0);
        return path;
    }
    std::string flac(const std::string &name, const std::string &args = "")
    {
        const std::string wav = noise(name + ".wav");
        const std::string path = dir.file(name);
        EXPECT_EQ(runCommand("flac -s -f " + args + " -o " + path + " " + wav).exitCode, 0);
        ::unlink(wav.c_str());
        return path;
    }

    // A FLAC file two minutes long, so that its measurement takes a while
    // with a paced calculator.
    std::string longFlac(const std::string &name)
    {
        const std::string wav = dir.file(name + ".wav");
        EXPECT_EQ(runCommand("sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 120 pinknoise vol 0.2").exitCode, 0);
        const std::string path = dir.file(name + ".flac");
        EXPECT_EQ(runCommand("flac -s -f -o " + path + " " + wav).exitCode, 0);
        ::unlink(wav.c_str());
        return path;
    }

    // Waits until the folder holds a copy of the given size: the measurement
    // is then under way.
    static bool copyComplete(const std::string &folder, std::size_t size)
    {
        return testsupport::waitUntil(
            [&] {
                DIR *d = opendir(folder.c_str());
                bool full = false;
                while (dirent *e = d ? readdir(d) : nullptr) {
                    struct stat st;
                    if (e->d_name[0] != '.' && ::stat((folder + "/" + e->d_name).c_str(), &st) == 0)
                        full = static_cast<std::size_t>(st.st_size) == size;
                }
                if (d)
                    closedir(d);
                return full;
            },
            std::chrono::seconds(60));
    }

    testsupport::TempDir dir;
    std::string tmp = dir.file("tmp");
    pcmtest::scopedOption tmpdir{"replaygaintmpdir", tmp.c_str()};  // no trailing "/"
    noPlaylist playlists;
    replayGainCalculator calculator{playlists, false};
};

TEST_F(calculatorFiles, MeasuredWithoutWritingLeavesTheFileAlone)
{
    const std::string wav = noise("a.wav");
    const std::string bytes = readFile(wav);
    const ino_t inode = inodeOf(wav);
    testsupport::LogCapture log;
    calculator.calcFileGain(uniString::utf8(wav));
    EXPECT_EQ(inodeOf(wav), inode);
    EXPECT_EQ(readFile(wav), bytes);
    EXPECT_NE(calculator.lastGainText().find(" dB"), std::string::npos);

    const std::string f = flac("b.flac");
    const std::string flacBytes = readFile(f);
    {
        pcmtest::scopedOption dontWrite("replaygaindontwrite", "1");
        calculator.calcFileGain(uniString::utf8(f));
    }
    EXPECT_EQ(readFile(f), flacBytes);
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[RGCALC] DO NOT WRITE set. File not updated"));
    EXPECT_EQ(entriesIn(tmp), 0);
    EXPECT_FALSE(calculator.fileHasReplayGain(uniString::utf8(f), true));
    calculator.calcFileGain(uniString::utf8(f));
    EXPECT_TRUE(calculator.fileHasReplayGain(uniString::utf8(f), true));
    EXPECT_EQ(entriesIn(tmp), 0);
}

TEST_F(calculatorFiles, FilesThatCannotBeMeasured)
{
    const std::string odd = noise("odd.wav", "-r 37800 -c 2");
    const std::string empty = dir.write("empty.mp3", std::string(3000, '\0'));
    const std::string unknown = dir.write("x.xyz", "abc");
    // A folder below a file cannot be made (a missing one is made, with the
    // folders above it).
    const std::string missingTmp = dir.write("plain", "x") + "/tmp";
    EXPECT_EQ(thrownText([&] { calculator.calcFileGain(uniString::utf8(odd)); }).find(
                  "analyzeFile Sample rate 37800 not supported for " + tmp + "/orv-"),
              0u);
    EXPECT_EQ(thrownText([&] { calculator.calcFileGain(uniString::utf8(empty)); }).find(
                  "analyzeFile No audio decoded from " + tmp + "/orv-"),
              0u);
    EXPECT_EQ(thrownText([&] { calculator.fileHasReplayGain(uniString::utf8(unknown), true); }),
              "No decoder found for " + unknown);
    {
        pcmtest::scopedOption gone("replaygaintmpdir", missingTmp.c_str());
        EXPECT_EQ(thrownText([&] { calculator.calcFileGain(uniString::utf8(odd)); }),
                  "calcFileGain could not make tmp name from template " + missingTmp + "/orv-XXXXXX");
    }
    {
        const std::string newTmp = dir.file("new/tmp");
        pcmtest::scopedOption made("replaygaintmpdir", newTmp.c_str());
        EXPECT_EQ(thrownText([&] { calculator.calcFileGain(uniString::utf8(odd)); }).find(
                      "analyzeFile Sample rate 37800 not supported for " + newTmp + "/orv-"),
                  0u);
    }
    EXPECT_EQ(readFile(empty), std::string(3000, '\0'));
    EXPECT_EQ(entriesIn(tmp), 0);
}

// Writes that fail part way (the file-size limit of a child process) leave
// the audio file byte-identical and no temporary file anywhere.
TEST_F(calculatorFiles, FailedWritesLoseNothing)
{
    const std::string tight = flac("tight.flac", "--no-padding");
    const std::string mp3 = dir.file("bare.mp3");
    ASSERT_EQ(runCommand("lame --quiet " + noise("m.wav") + " " + mp3).exitCode, 0);
    struct {
        std::string path;
        off_t limit;
    } cases[] = {
        {tight, static_cast<off_t>(readFile(tight).size() / 2)},  // the copy fails
        {tight, static_cast<off_t>(readFile(tight).size() + 10)},  // the tag writer's rewrite fails
        {mp3, static_cast<off_t>(readFile(mp3).size() + 10)},
    };
    const int before = entriesIn(dir.path());
    for (const auto &c : cases) {
        const std::string bytes = readFile(c.path);
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {
                static_cast<rlim_t>(c.limit), static_cast<rlim_t>(c.limit)
            };
            ::setrlimit(RLIMIT_FSIZE, &limit);
            try {
                calculator.calcFileGain(uniString::utf8(c.path));
            } catch (const std::exception &) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A failed copy throws; a tag writer that fails leaves the file with a
        // warning.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (&c == &cases[0] ? 1 : 0)) << c.path << " " << c.limit;
        EXPECT_EQ(readFile(c.path), bytes) << c.path << " " << c.limit;
        EXPECT_EQ(entriesIn(tmp), 0);
        EXPECT_EQ(entriesIn(dir.path()), before);
    }
}

// A file touched while it is measured is not overwritten.
TEST_F(calculatorFiles, FileChangedMeanwhileIsKept)
{
    const std::string path = longFlac("long");
    const std::string bytes = readFile(path);
    replayGainCalculator paced(playlists, true);
    std::string failure;
    std::thread worker([&] { failure = thrownText([&] { paced.calcFileGain(uniString::utf8(path)); }); });
    EXPECT_TRUE(copyComplete(tmp, bytes.size()));
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    worker.join();
    EXPECT_EQ(failure, "calcFileGain " + path + " changed while being measured, not updated");
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_EQ(entriesIn(tmp), 0);
}

// What the calculator measured is kept for the very file it measured: a WAV
// file and a file measured without writing as they are, a tagged file as
// it is once tagged; a file changed while it was measured, or since, is not
// found.
TEST_F(calculatorFiles, MeasuredLevelsAreKeptForTheFileMeasured)
{
    measuredLevels levels;
    replayGainCalculator keeping(playlists, false, &levels);
    const auto kept = [&](const std::string &path, measuredLevel &level) {
        return levels.find(fileStampOf(path), level);
    };
    const auto largestSample = [&](const std::string &path) {
        const std::string text = runCommand("sox " + path + " -n stat 2>&1").output;
        const std::size_t at = text.find("Maximum amplitude:");
        const std::size_t low = text.find("Minimum amplitude:");
        return std::max(std::atof(text.c_str() + at + 18), -std::atof(text.c_str() + low + 18));
    };

    const std::string wav = noise("a.wav");
    keeping.calcFileGain(uniString::utf8(wav));
    measuredLevel level;
    ASSERT_TRUE(kept(wav, level));
    EXPECT_FLOAT_EQ(static_cast<float>(level.gainDb), keeping.lastGain());
    EXPECT_NEAR(level.peak, largestSample(wav), 1.0 / 32768);

    const std::string untagged = flac("b.flac");
    {
        pcmtest::scopedOption dontWrite("replaygaindontwrite", "1");
        keeping.calcFileGain(uniString::utf8(untagged));
    }
    EXPECT_TRUE(kept(untagged, level));
    const std::string tagged = flac("c.flac");
    const fileStamp before = fileStampOf(tagged);
    keeping.calcFileGain(uniString::utf8(tagged));
    EXPECT_TRUE(keeping.fileHasReplayGain(uniString::utf8(tagged), true));
    EXPECT_TRUE(kept(tagged, level));
    EXPECT_FALSE(levels.find(before, level));

    // Edited in place, the same size, its modification time set back: the
    // change time tells it apart.
    struct stat st;
    ASSERT_EQ(::stat(wav.c_str(), &st), 0);
    const std::string probe = dir.file("probe");
    ASSERT_TRUE(testsupport::waitUntil([&] {
        dir.write("probe", "tick");
        return fileStampOf(probe).changedNs > fileStampOf(wav).changedNs;
    }));
    {
        std::FILE *f = std::fopen(wav.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 1000, SEEK_SET);
        std::fputs("edit", f);
        std::fclose(f);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, wav.c_str(), times, 0);
    EXPECT_FALSE(kept(wav, level));

    // Changed while it was measured: nothing kept.
    const std::string wavLong = dir.file("long.wav");
    ASSERT_EQ(runCommand("sox -R -n -r 44100 -c 2 -b 16 " + wavLong + " synth 120 pinknoise vol 0.2").exitCode, 0);
    const fileStamp longBefore = fileStampOf(wavLong);
    replayGainCalculator paced(playlists, true, &levels);
    std::thread worker([&] { paced.calcFileGain(uniString::utf8(wavLong)); });
    EXPECT_TRUE(copyComplete(tmp, static_cast<std::size_t>(longBefore.size)));
    struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, wavLong.c_str(), now, 0);
    worker.join();
    EXPECT_FALSE(levels.find(longBefore, level));
    EXPECT_FALSE(kept(wavLong, level));
    EXPECT_EQ(entriesIn(tmp), 0);
}

// The temporary folder is a link repointed while a file is measured: the
// copy is still installed (or removed) through the folder it was made in,
// and no copy is left behind in either folder.
TEST_F(calculatorFiles, ACopyIsUsedThroughTheFolderItWasMadeInWhenTheLinkMoves)
{
    const std::string first = dir.file("first"), second = dir.file("second"), link = dir.file("tmplink");
    ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(second.c_str(), 0700), 0);
    const std::string path = longFlac("linked");
    pcmtest::scopedOption linked{"replaygaintmpdir", link.c_str()};
    for (const bool touched : {false, true}) {
        SCOPED_TRACE(touched ? "file changed meanwhile" : "file unchanged");
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(first.c_str(), link.c_str()), 0);
        replayGainCalculator paced(playlists, true);
        std::string failure = "not run";
        std::thread worker([&] { failure = thrownText([&] { paced.calcFileGain(uniString::utf8(path)); }); });
        EXPECT_TRUE(copyComplete(first, readFile(path).size()));
        // The link now leads to the other folder, replaced at once.
        const std::string moved = dir.file("tmplink.new");
        ::unlink(moved.c_str());
        EXPECT_EQ(::symlink(second.c_str(), moved.c_str()), 0);
        EXPECT_EQ(::rename(moved.c_str(), link.c_str()), 0);
        if (touched) {
            struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
            ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
        worker.join();
        if (touched)
            EXPECT_EQ(failure, "calcFileGain " + path + " changed while being measured, not updated");
        else
            EXPECT_EQ(failure, "(no error)");
        EXPECT_EQ(entriesIn(first), 0);
        EXPECT_EQ(entriesIn(second), 0);
    }
    EXPECT_TRUE(calculator.fileHasReplayGain(uniString::utf8(path), true));
}

// A FLAC or Ogg Vorbis file with damaged bytes in its middle is measured all
// the same: the damaged frame or page is skipped. The FLAC file gets its tag;
// the Ogg file's copy, which has lost the damaged page, fails the check
// against the original, so the file stays as it was, with one warning.
TEST_F(calculatorFiles, ADamagedFileIsMeasured)
{
    if (!testsupport::haveTool("oggenc"))
        GTEST_SKIP() << "oggenc missing";
    const std::string ogg = dir.file("damaged.ogg");
    const std::string wav = noise("damaged-ogg.wav");
    ASSERT_EQ(runCommand("oggenc --quiet -o " + ogg + " " + wav).exitCode, 0);
    const struct {
        std::string path;
        bool tagged;
    } cases[] = {{flac("damaged.flac"), true}, {ogg, false}};
    for (const auto &c : cases) {
        std::string bytes = readFile(c.path);
        for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 800; ++i)
            bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
        ASSERT_EQ(dir.write(c.path.substr(c.path.rfind('/') + 1), bytes), c.path);
        testsupport::LogCapture log;
        EXPECT_EQ(thrownText([&] { calculator.calcFileGain(uniString::utf8(c.path)); }), "(no error)") << c.path;
        log.flush();
        EXPECT_EQ(calculator.fileHasReplayGain(uniString::utf8(c.path), true), c.tagged) << c.path;
        if (!c.tagged) {
            EXPECT_EQ(readFile(c.path), bytes);
            EXPECT_EQ(log.count("W\tmsg:[RGCALC] " + c.path + " left as it was: "), 1u)
                << testing::PrintToString(log.lines());
        }
    }
}

// Files at the high rates get metaflac's gain; a measured gain no recording
// needs (silence, a whisper of a tone) is refused with the figure and the
// file stays as it was.
// A gain outside the range a recording can need is refused naming the song,
// not its temporary copy, and the refusal is kept with the other measures:
// a later run of the calculator with the same levels (a restart) looks at
// the file and does not measure it again, until the file changes.
TEST_F(calculatorFiles, ARefusedGainNamesTheSongAndIsNotMeasuredAgain)
{
    const std::string silent = dir.file("silent.wav");
    ASSERT_EQ(runCommand("sox -R -n -r 44100 -c 2 -b 16 " + silent + " synth 3 sine 1000 vol 0").exitCode, 0);
    // Offers the song once to each calculator that asks.
    struct oneSong : noPlaylist {
        songFile file;
        bool given = false;
        songFile nextReplayGainFile() override
        {
            if (given)
                return songFile();
            given = true;
            return file;
        }
    };
    measuredLevels levels;
    testsupport::LogCapture log;
    const auto runOnce = [&] {
        oneSong offer;
        offer.file.path = uniString::utf8(silent);
        replayGainCalculator run(offer, false, &levels);
        return thrownText([&] { run.processNextFile(); });
    };
    EXPECT_EQ(runOnce(), "analyzeFile Measured gain 64.82 dB of " + silent + " is outside +-30 dB, not written");
    measuredLevel level;
    ASSERT_TRUE(levels.find(fileStampOf(silent), level));
    EXPECT_TRUE(level.gainRefused);
    EXPECT_LE(level.peak, 2.0 / 32768);
    EXPECT_EQ(runOnce(), "(no error)");
    log.flush();
    EXPECT_EQ(log.count("[RGCALC] Calculating replay gain for " + silent), 1u);
    EXPECT_EQ(entriesIn(tmp), 0);

    // Changed, it is measured again.
    testsupport::editKeepingTime(silent, readFile(silent) + std::string(4, '\0'));
    EXPECT_NE(runOnce().find(" of " + silent + " is outside"), std::string::npos);
    log.flush();
    EXPECT_EQ(log.count("[RGCALC] Calculating replay gain for " + silent), 2u);
}

TEST_F(calculatorFiles, GainsAsMetaflacMeasuresAndNoneOutOfRange)
{
    const struct {
        int rate;
        const char *synth;
        bool written;
    } cases[] = {
        {88200, "3 pinknoise vol 0.4", true},   {96000, "3 pinknoise vol 0.4", true},
        {64000, "3 pinknoise vol 0.4", true},   {44100, "3 sine 1000 vol 0", false},
        {48000, "3 sine 1000 vol 0.0005", false}, {44100, "3 pinknoise vol 0.99", true},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string name = "f" + std::to_string(n++);
        const std::string wav = dir.file(name + ".wav");
        ASSERT_EQ(runCommand("sox -R -n -r " + std::to_string(c.rate) + " -c 2 -b 16 " + wav + " synth " + c.synth)
                      .exitCode,
                  0);
        const std::string path = dir.file(name + ".flac");
        const std::string reference = dir.file(name + "-ref.flac");
        ASSERT_EQ(runCommand("flac -s -f -o " + path + " " + wav + " && cp " + path + " " + reference).exitCode, 0);
        const std::string before = readFile(path);
        testsupport::LogCapture log;
        const std::string thrown = thrownText([&] { calculator.calcFileGain(uniString::utf8(path)); });
        EXPECT_EQ(calculator.fileHasReplayGain(uniString::utf8(path), true), c.written) << c.rate << " " << c.synth;
        if (!c.written) {
            EXPECT_NE(thrown.find("analyzeFile Measured gain " + calculator.lastGainText()), std::string::npos)
                << thrown;
            EXPECT_NE(thrown.find(" of " + path + " is outside +-30 dB, not written"), std::string::npos) << thrown;
            EXPECT_EQ(readFile(path), before);
            continue;
        }
        EXPECT_EQ(thrown, "(no error)");
        ASSERT_EQ(runCommand("metaflac --add-replay-gain " + reference).exitCode, 0);
        const std::string theirs = runCommand("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + reference).output;
        const std::size_t eq = theirs.find('=');
        ASSERT_NE(eq, std::string::npos) << theirs;
        EXPECT_NEAR(std::atof(calculator.lastGainText().c_str()), std::atof(theirs.c_str() + eq + 1), 0.0151)
            << c.rate << " " << c.synth;
    }
    EXPECT_EQ(entriesIn(tmp), 0);
}

} // namespace
