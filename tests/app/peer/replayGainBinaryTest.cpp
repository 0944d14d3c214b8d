// The real orvid binary measuring a playlist's replay gain: every file gets
// the gain metaflac's analysis gives, tagged files are skipped, the audio,
// modes and links stay, playback waits for the run-ahead, and nothing is
// left in the temporary folder, which lies on another file system.

#include "support/orvidRun.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using testsupport::orvidRun;
using testsupport::readFile;
using testsupport::runCommand;

// A folder under /dev/shm (a tmpfs: another file system than the media),
// removed with its content at the end.
class shmFolder {
public:
    shmFolder()
    {
        char name[] = "/dev/shm/orvid-rg-XXXXXX";
        if (::mkdtemp(name))
            m_path = name;
    }
    ~shmFolder()
    {
        if (!m_path.empty())
            runCommand("rm -rf " + m_path);
    }
    const std::string &path() const { return m_path; }
private:
    std::string m_path;
};

// One run of the program in its own folder on the playlist, logging there.
class orvidOnPlaylist {
public:
    explicit orvidOnPlaylist(const std::string &extraConfig)
    {
        folder.write("calendar.xml", "");
        const std::string config = folder.write(
            "orvid.conf", "logfile=" + folder.file("orvid.log") + "\ncalendarfile=" + folder.file("calendar.xml") +
                              "\nadminport=0\nplaylists=" + folder.path() + "/priority/\narchive=" + folder.path() +
                              "/archived/\n" + extraConfig);
        run.reset(new orvidRun(testsupport::orvidBinary(ORVID_BINARY), folder.path(), config));
    }
    std::string log() const
    {
        try {
            return readFile(folder.file("orvid.log"));
        } catch (const std::exception &) {
            return std::string();
        }
    }
    bool waitForLog(const std::string &text, int seconds) const
    {
        return testsupport::waitUntil([&] { return log().find(text) != std::string::npos; },
                                      std::chrono::seconds(seconds));
    }

    testsupport::TempDir folder;
    std::unique_ptr<orvidRun> run;
};

class replayGainRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"sox", "flac", "metaflac", "lame", "mpg123", "oggenc", "oggdec", "vorbiscomment"})
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " missing";
        ASSERT_FALSE(tmp.path().empty());
    }

    std::string noise(const std::string &name, const char *format = "-r 44100 -c 2", int seconds = 3)
    {
        const std::string path = media.file(name);
        const std::string s = std::to_string(seconds);
        EXPECT_EQ(runCommand(std::string("sox -R -n ") + format + " -b 16 " + path + " synth " + s +
                             " pinknoise vol 0.5 fade t 1 " + s + " 1")
                      .exitCode,
                  0);
        return path;
    }

    std::string run(const std::string &command)
    {
        const auto r = runCommand(command);
        EXPECT_EQ(r.exitCode, 0) << command;
        return r.output;
    }

    // metaflac's gain for the PCM of a WAV file.
    double referenceGain(const std::string &wav)
    {
        const std::string flac = media.file("reference.flac");
        run("flac -s -f -o " + flac + " " + wav);
        run("metaflac --add-replay-gain " + flac);
        const std::string tag = run("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + flac);
        ::unlink(flac.c_str());
        return std::atof(tag.substr(tag.find('=') + 1).c_str());
    }

    // The number in front of " db" after the key.
    static double gainAfter(const std::string &text, const std::string &key)
    {
        const std::size_t at = text.find(key);
        if (at == std::string::npos)
            return 1000.0;
        EXPECT_NE(text.find(" db", at), std::string::npos) << text;
        return std::atof(text.c_str() + at + key.size());
    }

    std::string config(const std::string &playlist) const
    {
        return "playlistfile=" + playlist + "\nshuffle=0\ncalculatereplaygain=1\nreplaygainrunahead=2\n"
               "rgcalcdebug=1\napplyreplaygain=1\nreplaygaintmpdir=" + tmp.path() + "\n";
    }

    testsupport::TempDir media;
    shmFolder tmp;
};

TEST_F(replayGainRun, PlaylistFilesTaggedAsMetaflacMeasures)
{
    // FLAC (mode 0640), MP3 without padding, Ogg, WAV, a FLAC that has a
    // gain already (lower-case key), and a link to a FLAC file.
    const std::string a = media.file("a.flac");
    run("flac -s -f -o " + a + " " + noise("a.wav"));
    ::chmod(a.c_str(), 0640);
    const double aRef = referenceGain(media.file("a.wav"));
    const std::string b = media.file("b.mp3");
    run("lame --quiet --id3v2-only --tt B --pad-id3v2-size 0 " + noise("b.wav", "-r 22050 -c 1") + " " + b);
    run("mpg123 -q -w " + media.file("b.dec.wav") + " " + b);
    const double bRef = referenceGain(media.file("b.dec.wav"));
    const std::string c = media.file("c.ogg");
    run("oggenc -Q -o " + c + " " + noise("c.wav", "-r 48000 -c 2"));
    run("oggdec -Q -o " + media.file("c.dec.wav") + " " + c);
    const double cRef = referenceGain(media.file("c.dec.wav"));
    const std::string d = noise("d.wav", "-r 32000 -c 1");
    const std::string e = media.file("e.flac");
    run("flac -s -f -o " + e + " " + noise("e.wav"));
    run("metaflac --set-tag=replaygain_track_gain=-1.00\\ dB " + e);
    const std::string f = media.file("f.flac");
    run("flac -s -f -o " + f + " " + noise("f.wav", "-r 16000 -c 2"));
    const double fRef = referenceGain(media.file("f.wav"));
    const std::string link = media.file("link.flac");
    ASSERT_EQ(::symlink(f.c_str(), link.c_str()), 0);
    // mp3gain and vorbisgain run the same analysis over their own decoders,
    // which differ from ours (and mpg123's, oggdec's) by a few hundredths.
    const std::string mp3gain = runCommand("mp3gain -q -o -s s " + b).output;
    const std::string vorbisgain = runCommand("vorbisgain -d " + c + " 2>/dev/null").output;
    const std::string dBytes = readFile(d);
    const std::string eBytes = readFile(e);
    struct stat dBefore;
    ASSERT_EQ(::stat(d.c_str(), &dBefore), 0);
    const std::string list = media.write("list.lst", a + "\n" + b + "\n" + c + "\n" + d + "\n" + e + "\n" + link + "\n");

    {
        orvidOnPlaylist orvid(config(list));
        ASSERT_TRUE(orvid.waitForLog("[RGCALC] No file", 120)) << orvid.log();
        EXPECT_EQ(orvid.run->stop(), 0);
        const std::string log = orvid.log();
        // Playback began once two files were measured, at the third request.
        const std::size_t begin = log.find("[DECODE] Begin decoding");
        const std::size_t secondDone = log.find("Calculating replay gain for " + b);
        ASSERT_NE(begin, std::string::npos);
        ASSERT_NE(secondDone, std::string::npos);
        EXPECT_GT(begin, log.find("[RGCALC] Done", secondDone));
        EXPECT_NE(log.find("[RGCALC] Looking at file " + c), std::string::npos);
        EXPECT_EQ(log.find("Calculating replay gain for " + e), std::string::npos);
        EXPECT_EQ(log.find("\tE\t"), std::string::npos) << log;
    }

    EXPECT_NEAR(gainAfter(run("metaflac --export-tags-to=- " + a), "REPLAYGAIN_TRACK_GAIN="), aRef, 0.0151);
    EXPECT_NEAR(gainAfter(run("/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3; "
                              "print(ID3(sys.argv[1]).getall('TXXX:replaygain_track_gain')[0].text[0])\" " +
                              b),
                          ""),
                bRef, 0.0151);
    EXPECT_NEAR(gainAfter(run("vorbiscomment -l " + c), "REPLAYGAIN_TRACK_GAIN="), cRef, 0.0151);
    if (testsupport::haveTool("mp3gain")) {
        // "<file>\t<mp3 gain>\t<dB gain>\t..." on the second line.
        const std::size_t line = mp3gain.find(b + "\t");
        ASSERT_NE(line, std::string::npos) << mp3gain;
        const std::size_t tab = mp3gain.find('\t', line + b.size() + 1);
        EXPECT_NEAR(std::atof(mp3gain.c_str() + tab + 1), bRef, 0.1) << mp3gain;
    }
    if (testsupport::haveTool("vorbisgain")) {
        const std::size_t dash = vorbisgain.find("------\n");
        ASSERT_NE(dash, std::string::npos) << vorbisgain;
        EXPECT_NEAR(std::atof(vorbisgain.c_str() + dash + 7), cRef, 0.1) << vorbisgain;
    }
    EXPECT_NEAR(gainAfter(run("metaflac --export-tags-to=- " + f), "REPLAYGAIN_TRACK_GAIN="), fRef, 0.0151);
    struct stat st;
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, dBefore.st_ino);
    EXPECT_EQ(readFile(d), dBytes);
    EXPECT_EQ(readFile(e), eBytes);
    for (const std::string &file : {a, b, c, f})
        EXPECT_EQ(runCommand("test -e " + file + "_orv_eta -o -e " + file + "_orv_tmp_").exitCode, 1);
    EXPECT_EQ(testsupport::entriesIn(tmp.path()), 0);

    // A second run measures only what it could not tag (the WAV file).
    orvidOnPlaylist again(config(list));
    ASSERT_TRUE(again.waitForLog("[RGCALC] No file", 120)) << again.log();
    EXPECT_EQ(again.run->stop(), 0);
    const std::string log = again.log();
    EXPECT_EQ(testsupport::occurrences(log, "Calculating replay gain for "), 1u) << log;
    EXPECT_NE(log.find("Calculating replay gain for " + d), std::string::npos);
    EXPECT_EQ(testsupport::entriesIn(tmp.path()), 0);
}

TEST_F(replayGainRun, StopDuringAnalysisRemovesTheCopy)
{
    const std::string path = media.file("long.flac");
    run("flac -s -f -o " + path + " " + noise("long.wav", "-r 44100 -c 2", 180));
    const std::string bytes = readFile(path);
    const std::string list = media.write("list.lst", path + "\n");
    orvidOnPlaylist orvid(config(list));
    ASSERT_TRUE(orvid.waitForLog("[RGCALC] Analyzing ", 60)) << orvid.log();
    EXPECT_EQ(orvid.run->stop(), 0);
    EXPECT_NE(orvid.log().find("[RGCALC] analyzeFile killed"), std::string::npos) << orvid.log();
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_EQ(testsupport::entriesIn(tmp.path()), 0);
}

} // namespace
