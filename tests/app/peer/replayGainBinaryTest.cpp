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
#include <vector>

namespace {

using testsupport::orvidRun;
using testsupport::readFile;
using testsupport::runCommand;

// A folder under /dev/shm (a tmpfs: another file system than the media),
// removed with its content at the end.
class shmFolder {
public:
    // mkdtemp replaces the trailing XXXXXX in place; when it fails the path stays empty, and
    // SetUp's assertion on the path then fails the test.
    shmFolder()
    {
        char name[] = "/dev/shm/orvid-rg-XXXXXX";
        if (::mkdtemp(name))
            m_path = name;
    }
    ~shmFolder()
    {
        // The folder is removed only when it was made, so a failed mkdtemp never turns into a
        // removal of an empty path.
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
    // Writes an empty calendar and a config that logs into this folder, takes the playlist and
    // archive folders from it and sets the admin port to zero, then appends the caller's lines.
    // The run starts last because it needs the written config.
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
        // Reading the log before the program has written it can throw; any std::exception gives
        // empty text, so polling callers keep waiting instead of failing.
        try {
            return readFile(folder.file("orvid.log"));
        } catch (const std::exception &) {
            return std::string();
        }
    }
    // Re-reads the whole log on each poll and reports whether the text appeared before the given
    // number of seconds ran out.
    bool waitForLog(const std::string &text, int seconds) const
    {
        return testsupport::waitUntil([&] { return log().find(text) != std::string::npos; },
                                      std::chrono::seconds(seconds));
    }

    // Declared before the run, so members are destroyed in reverse order and the run goes before
    // its folder.
    testsupport::TempDir folder;
    std::unique_ptr<orvidRun> run;
};

class replayGainRun : public ::testing::Test {
protected:
    // Skips the whole test when any of the eight command-line tools is missing, and fails when the
    // tmpfs folder could not be made.
    void SetUp() override
    {
        for (const char *tool : {"sox", "flac", "metaflac", "lame", "mpg123", "oggenc", "oggdec", "vorbiscomment"})
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " missing";
        ASSERT_FALSE(tmp.path().empty());
    }

    // sox -R makes the pink noise repeatable; the fade takes one second at each end of the given
    // length. The default format is 44.1 kHz stereo for three seconds.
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

    // Every command is expected to exit with zero; its output is returned either way, so a failure
    // shows the command without stopping the test.
    std::string run(const std::string &command)
    {
        const auto r = runCommand(command);
        EXPECT_EQ(r.exitCode, 0) << command;
        return r.output;
    }

    // metaflac's gain for the PCM of a WAV file.
    double referenceGain(const std::string &wav)
    {
        // Encodes the PCM into a scratch FLAC, lets metaflac add and print its own track gain,
        // then deletes the scratch file so it never appears in the media folder.
        const std::string flac = media.file("reference.flac");
        run("flac -s -f -o " + flac + " " + wav);
        run("metaflac --add-replay-gain " + flac);
        const std::string tag = run("metaflac --show-tag=REPLAYGAIN_TRACK_GAIN " + flac);
        ::unlink(flac.c_str());
        // The tag line reads "REPLAYGAIN_TRACK_GAIN=-3.21 dB"; atof starts after the '=' and stops
        // at the space, giving -3.21.
        return std::atof(tag.substr(tag.find('=') + 1).c_str());
    }

    // The number in front of " dB" after the key.
    static double gainAfter(const std::string &text, const std::string &key)
    {
        const std::size_t at = text.find(key);
        // A missing key returns 1000 dB, far outside any tolerance, so the following EXPECT_NEAR
        // fails and prints the value.
        if (at == std::string::npos)
            return 1000.0;
        EXPECT_NE(text.find(" dB", at), std::string::npos) << text;
        // With an empty key the search matches at position zero and the number is read from the
        // start of the text, as for mutagen's bare "-3.21 dB".
        return std::atof(text.c_str() + at + key.size());
    }

    std::string config(const std::string &playlist) const { return "playlistfile=" + playlist + "\n" + gainSettings(); }

    std::string gainSettings() const
    {
        // Shuffle is off so files are taken in playlist order; the run-ahead of two lets two files
        // be measured before playback needs the first, and the debug flag writes the [RGCALC]
        // lines the tests wait for.
        return "shuffle=0\ncalculatereplaygain=1\nreplaygainrunahead=2\nrgcalcdebug=1\napplyreplaygain=1\n"
               "replaygaintmpdir=" + tmp.path() + "\n";
    }

    testsupport::TempDir media;
    shmFolder tmp;
};

TEST_F(replayGainRun, PlaylistFilesTaggedAsMetaflacMeasures)
{
    // FLAC (mode 0640), MP3 without padding, Ogg, WAV, a FLAC that has a
    // gain already (lower-case key), and a link to a FLAC file.
    const std::string a = media.file("a.flac");
    // Mode 0640 is set after encoding so that the check after the run shows that rewriting the
    // file kept its permissions.
    run("flac -s -f -o " + a + " " + noise("a.wav"));
    ::chmod(a.c_str(), 0640);
    const double aRef = referenceGain(media.file("a.wav"));
    const std::string b = media.file("b.mp3");
    // A 22.05 kHz mono MP3 with an ID3v2 tag but no padding, so the gain frame cannot fit into
    // space already in the file.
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
    // The key is in lower case, so the program has to match it without regard to case and skip
    // this file; its bytes are compared after the run.
    run("metaflac --set-tag=replaygain_track_gain=-1.00\\ dB " + e);
    const std::string f = media.file("f.flac");
    run("flac -s -f -o " + f + " " + noise("f.wav", "-r 16000 -c 2"));
    const double fRef = referenceGain(media.file("f.wav"));
    const std::string link = media.file("link.flac");
    // The playlist names the link rather than f; after the run the link must still be a link and
    // the gain must be in f.
    ASSERT_EQ(::symlink(f.c_str(), link.c_str()), 0);
    // mp3gain and vorbisgain run the same analysis over their own decoders,
    // which differ from ours (and mpg123's, oggdec's) by a few hundredths.
    const std::string mp3gain = runCommand("mp3gain -q -o -s s " + b).output;
    // vorbisgain -d only prints its result; these outputs are taken before the run and compared at
    // the end, when both tools are present.
    const std::string vorbisgain = runCommand("vorbisgain -d " + c + " 2>/dev/null").output;
    const std::string dBytes = readFile(d);
    const std::string eBytes = readFile(e);
    // The inode of the WAV file is kept so a replaced file, even with the same bytes, would be
    // caught.
    struct stat dBefore;
    ASSERT_EQ(::stat(d.c_str(), &dBefore), 0);
    const std::string list = media.write("list.lst", a + "\n" + b + "\n" + c + "\n" + d + "\n" + e + "\n" + link + "\n");

    {
        orvidOnPlaylist orvid(config(list));
        // "[RGCALC] No file" appears once nothing on the playlist is left to measure, so all six
        // entries have been handled.
        ASSERT_TRUE(orvid.waitForLog("[RGCALC] No file", 120)) << orvid.log();
        EXPECT_EQ(orvid.run->stop(), 0);
        const std::string log = orvid.log();
        // Playback began once two files were measured, at the third request.
        const std::size_t begin = log.find("[DECODE] Begin decoding");
        const std::size_t secondDone = log.find("Calculating replay gain for " + b);
        ASSERT_NE(begin, std::string::npos);
        ASSERT_NE(secondDone, std::string::npos);
        // With a run-ahead of two, b is the second file measured, so its "Done" line must come
        // before decoding begins.
        EXPECT_GT(begin, log.find("[RGCALC] Done", secondDone));
        EXPECT_NE(log.find("[RGCALC] Looking at file " + c), std::string::npos);
        // e already holds a gain, so it is looked at but never calculated; no line at error level
        // may appear.
        EXPECT_EQ(log.find("Calculating replay gain for " + e), std::string::npos);
        EXPECT_EQ(log.find("\tE\t"), std::string::npos) << log;
    }

    // A tolerance just over one hundredth allows for the two-decimal rounding of both texts.
    EXPECT_NEAR(gainAfter(run("metaflac --export-tags-to=- " + a), "REPLAYGAIN_TRACK_GAIN="), aRef, 0.0151);
    // mutagen prints only the frame's text, such as "-3.21 dB", so the empty key makes gainAfter
    // parse from the start.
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
        // Skips the "mp3 gain" column, which counts in steps, and reads the dB column after the
        // next tab.
        const std::size_t tab = mp3gain.find('\t', line + b.size() + 1);
        EXPECT_NEAR(std::atof(mp3gain.c_str() + tab + 1), bRef, 0.1) << mp3gain;
    }
    if (testsupport::haveTool("vorbisgain")) {
        // Seven characters skip the dashes and their newline; the number after them is
        // vorbisgain's track gain.
        const std::size_t dash = vorbisgain.find("------\n");
        ASSERT_NE(dash, std::string::npos) << vorbisgain;
        EXPECT_NEAR(std::atof(vorbisgain.c_str() + dash + 7), cRef, 0.1) << vorbisgain;
    }
    EXPECT_NEAR(gainAfter(run("metaflac --export-tags-to=- " + f), "REPLAYGAIN_TRACK_GAIN="), fRef, 0.0151);
    struct stat st;
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // Only the permission bits are compared, so the file type bits in st_mode do not matter.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // Same inode and same bytes: the WAV file, which cannot hold a tag, was neither rewritten nor
    // replaced.
    EXPECT_EQ(st.st_ino, dBefore.st_ino);
    EXPECT_EQ(readFile(d), dBytes);
    EXPECT_EQ(readFile(e), eBytes);
    // test exits with 1 only when neither working name exists beside the file, so any leftover
    // gives another code.
    for (const std::string &file : {a, b, c, f})
        EXPECT_EQ(runCommand("test -e " + file + "_orv_eta -o -e " + file + "_orv_tmp_").exitCode, 1);
    // The copies made on the tmpfs must all be gone, including those of the file that was left
    // untagged.
    EXPECT_EQ(testsupport::entriesIn(tmp.path()), 0);

    // A second run measures only what it could not tag (the WAV file).
    orvidOnPlaylist again(config(list));
    ASSERT_TRUE(again.waitForLog("[RGCALC] No file", 120)) << again.log();
    EXPECT_EQ(again.run->stop(), 0);
    const std::string log = again.log();
    // Every tagged file is now recognised, so only the WAV file is calculated again, and exactly
    // once.
    EXPECT_EQ(testsupport::occurrences(log, "Calculating replay gain for "), 1u) << log;
    EXPECT_NE(log.find("Calculating replay gain for " + d), std::string::npos);
    EXPECT_EQ(testsupport::entriesIn(tmp.path()), 0);
}

// Digital silence measures +64.82 dB: the refusal names the song, and a
// restart, which starts the station anew in the same program, neither
// measures the song again nor plays it with the refused gain.
TEST_F(replayGainRun, ARefusedGainNamesTheSongAndARestartDoesNotMeasureItAgain)
{
    // curl is needed to call the admin port for the restart.
    if (!testsupport::haveTool("curl"))
        GTEST_SKIP() << "curl missing";
    const std::string silent = media.file("silent.wav");
    run("sox -R -n -r 44100 -c 2 -b 16 " + silent + " synth 3 sine 1000 vol 0");
    const std::string list = media.write("list.lst", silent + "\n" + noise("n.wav") + "\n");
    testsupport::TempDir station;
    const std::string lines = testsupport::stationConfigLines(station, list) + gainSettings();
    // The port is read back from the generated lines; ten characters skip "adminport=".
    const int adminPort = std::atoi(lines.c_str() + lines.find("adminport=") + 10);
    orvidRun orvid(testsupport::orvidBinary(ORVID_BINARY), station.path(), station.write("orvid.conf", lines));
    // Every run's log: the restart moves the first one to an archive.
    const auto log = [&] { return testsupport::readFilesNamed(station.path(), "orvid", ".log"); };
    // Counting this line tells how often the silent song was measured across both runs.
    const std::string measuring = "[RGCALC] Calculating replay gain for " + silent;
    // The exact refusal line at error level: it holds the measured +64.82 dB, the +-30 dB limit
    // and the song's path.
    const std::string refused = "\tE\tmsg:[RGCALC] analyzeFile Measured gain 64.82 dB of " + silent +
                                " is outside +-30 dB, not written\n";
    // The silent song is first in the list, so its refusal is written before it is announced as
    // the next file.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return log().find("[DECODE] Next file is " + silent) != std::string::npos; }, std::chrono::seconds(120)))
        << log();
    EXPECT_NE(log().find(refused), std::string::npos) << log();

    // The admin call with the station's credentials starts the station anew inside the same
    // process.
    run("curl -s -m 30 -u admin:pw http://127.0.0.1:" + std::to_string(adminPort) + "/restart");
    // The second run looks at the song and passes it by (a second measure
    // would say so at once), then plays it.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            // Two measuring lines also end the wait, so a second measurement fails the test at
            // once instead of after the timeout.
            const std::string text = log();
            return testsupport::occurrences(text, "[DECODE] Next file is " + silent) >= 2 ||
                   testsupport::occurrences(text, measuring) >= 2;
        },
        std::chrono::seconds(120)))
        << log();
    EXPECT_EQ(orvid.stop(), 0);
    const std::string text = log();
    // Two PID lines show that the restart's log was read along with the archived first one.
    EXPECT_EQ(testsupport::occurrences(text, "[MAIN] PID: "), 2u) << text;
    EXPECT_EQ(testsupport::occurrences(text, measuring), 1u) << text;
    EXPECT_EQ(testsupport::occurrences(text, refused), 1u) << text;
    // The second run recognised the song from the first run's result, and no gain was applied
    // during playback.
    EXPECT_NE(text.find("[RGCALC] Measured before and unchanged since: " + silent), std::string::npos) << text;
    EXPECT_EQ(testsupport::occurrences(text, " is outside +-30 dB"), 1u) << text;
    EXPECT_EQ(text.find("[REPLAYGAIN] Track gain"), std::string::npos) << text;
}

TEST_F(replayGainRun, StopDuringAnalysisRemovesTheCopy)
{
    const std::string path = media.file("long.flac");
    // Three minutes of noise keep the analysis running long enough for the stop to arrive while it
    // works.
    run("flac -s -f -o " + path + " " + noise("long.wav", "-r 44100 -c 2", 180));
    const std::string bytes = readFile(path);
    const std::string list = media.write("list.lst", path + "\n");
    orvidOnPlaylist orvid(config(list));
    // Stopping as soon as analysis starts makes the program kill the analysis; the file must keep
    // its bytes and the tmpfs folder must be empty.
    ASSERT_TRUE(orvid.waitForLog("[RGCALC] Analyzing ", 60)) << orvid.log();
    EXPECT_EQ(orvid.run->stop(), 0);
    EXPECT_NE(orvid.log().find("[RGCALC] analyzeFile killed"), std::string::npos) << orvid.log();
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_EQ(testsupport::entriesIn(tmp.path()), 0);
}

// Tag bytes for the table below.
using testsupport::be32;
using testsupport::syncsafe;
// An ID3v2.3 frame: a four-byte ID, a plain big-endian four-byte size, two zero flag bytes, then
// the data.
std::string frame3(const std::string &id, const std::string &data) { return id + be32(data.size()) + std::string(2, '\0') + data; }
std::string frame4(const std::string &id, const std::string &data)
{
    // Version 2.4 frames store their size syncsafe, seven bits per byte.
    return id + syncsafe(data.size()) + std::string(2, '\0') + data;
}
// A leading zero byte selects ISO-8859-1 for the text that follows.
std::string text(const std::string &t) { return std::string(1, '\0') + t; }
// Header: "ID3", the major version, a zero revision, the flags and the syncsafe body size.
std::string tagOf(int version, uint8_t flags, const std::string &body)
{
    return std::string("ID3") + static_cast<char>(version) + '\0' + static_cast<char>(flags) + syncsafe(body.size()) +
           body;
}

// The bytes of an MP3 file after its ID3v2 tag (footer included).
std::string afterId3(const std::string &bytes)
{
    // Files without an ID3v2 header are returned whole.
    if (bytes.compare(0, 3, "ID3") != 0)
        return bytes;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    // The syncsafe size leaves out the ten-byte header; a body of 200 bytes gives 200, and the
    // audio starts at 210.
    const size_t size = (size_t(b[6]) << 21) | (size_t(b[7]) << 14) | (size_t(b[8]) << 7) | b[9];
    // Flag bit 0x10 announces a ten-byte footer, so a 200-byte body then puts the audio at 220.
    return bytes.substr(size + ((b[5] & 0x10) ? 20 : 10));
}

// Every kind of file the writer meets, each through the program's replay-gain
// pass: where the gain is written, the audio and every old frame stay byte
// for byte and mutagen reads the same texts; where it is not, the file is
// byte-identical and one warning names it and says why.
TEST_F(replayGainRun, TheWriterNeverDamagesAFile)
{
    // One second of LAME-encoded noise, reused after the tags of every MP3 row.
    const std::string audio = [&] {
        const std::string path = media.file("audio.mp3");
        run("lame --quiet " + noise("audio.wav", "-r 44100 -c 2", 1) + " " + path);
        return readFile(path);
    }();
    // Each row is either written from bytes or built by a shell command; rows with a refusal must
    // come out untouched.
    struct row {
        std::string name;
        std::string bytes;                     // empty: made by a command into the file
        std::string command;                   // "@" stands for the file
        std::vector<std::string> oldFrames;    // found byte for byte afterwards
        std::string refusal;                   // empty: the gain is written
    };
    // Encoding byte 1 and a byte-order mark, then 69 two-byte units and a two-byte terminator: 3 +
    // 138 + 2 = 143 bytes.
    std::string cjk = std::string("\x01\xFF\xFE", 3);
    for (int i = 0; i < 69; ++i)
        cjk += std::string("\x00\x4E", 2);
    cjk += std::string(2, '\0');
    // In a version 2.4 tag this frame gives its 143-byte size as a plain big-endian number; above
    // 127 that differs from the syncsafe form, and the frame must still come out byte for byte.
    const std::string plainTitle = "TIT2" + be32(143) + std::string(2, '\0') + cjk;
    const std::string footerFrames = frame4("TIT2", text("Footer title")) + frame4("TPE1", text("Artist"));
    std::string footerTag = tagOf(4, 0x10, footerFrames);
    // The footer repeats the header's version, flags and size after the reversed identifier "3DI".
    footerTag += "3DI" + footerTag.substr(3, 7);
    const std::string extTitle = frame3("TIT2", text("Extended"));
    const std::string crcTitle = frame3("TIT2", text("Checked"));
    // The extended header states 6 bytes and 300 bytes of padding; the CRC row sets flag 0x80 and
    // adds four CRC bytes, making 10. The version 2.2 tag holds one TT2 frame: 3 + 3 size bytes +
    // 1 encoding + 9 + 1 = 17. printf writes "TAG" and 125 digits, a 128-byte ID3v1 block after
    // the Ogg pages.
    const std::vector<row> rows = {
        {"footer.mp3", footerTag + audio, "", {frame4("TIT2", text("Footer title")), frame4("TPE1", text("Artist"))}, ""},
        {"plainsizes.mp3", tagOf(4, 0, plainTitle + frame4("TPE1", text("Artist")) + std::string(300, '\0')) + audio,
         "", {plainTitle, frame4("TPE1", text("Artist"))}, ""},
        {"extended.mp3", tagOf(3, 0x40, be32(6) + std::string(2, '\0') + be32(300) + extTitle + std::string(300, '\0')) +
                             audio,
         "", {extTitle}, ""},
        {"crc.mp3", tagOf(3, 0x40, be32(10) + "\x80" + std::string(1, '\0') + be32(300) + "\x12\x34\x56\x78" +
                                       crcTitle + std::string(300, '\0')) + audio,
         "", {}, "holds a CRC"},
        {"v22.mp3", std::string("ID3\x02\x00\x00", 6) + syncsafe(17) + "TT2" + std::string("\0\0\x0b\0", 4) + "Old title" +
                        std::string(1, '\0') + audio,
         "", {}, "version 2 not supported"},
        {"linked.mp3", "", "lame --quiet --tt Linked " + media.file("audio.wav") + " @", {}, "hard links"},
        {"genre.mp3", "", "lame --quiet --id3v1-only --tt Song --tg 12 " + media.file("audio.wav") + " @", {}, ""},
        {"appended.ogg", "", "oggenc -Q -t Appended -o @ " + media.file("audio.wav") +
                                  " && printf 'TAG%0125d' 0 >> @", {}, "bytes outside its Ogg pages"},
        {"plain.ogg", "", "oggenc -Q -t Plain -o @ " + media.file("audio.wav"), {}, ""},
        {"plain.flac", "", "flac -s -f -T TITLE=Flac -o @ " + media.file("audio.wav"), {}, ""},
        {"id3.flac", "", "flac -s -f -T TITLE=Flac -o @.t " + media.file("audio.wav") +
                             " && (printf 'ID3\\3\\0\\0\\0\\0\\0\\0'; cat @.t) > @ && rm @.t", {},
         "its FLAC stream does not start the file"},
    };
    // The script prints every tag key with its texts in sorted order, leaves out the track gain
    // and ends with GAIN= and its value or "none".
    const std::string tags = media.write(
        "tags.py", "import sys, mutagen\nf = mutagen.File(sys.argv[1])\nout = []\ngain = 'none'\n"
                   "for k in sorted((f.tags or {}).keys()):\n"
                   "    v = f.tags[k]\n"
                   "    t = [str(x) for x in (v.text if hasattr(v, 'text') else v)]\n"
                   "    if 'replaygain_track_gain' in k.lower():\n"
                   "        gain = t[0]\n"
                   "        continue\n"
                   "    out.append('%s=%s' % (k, '|'.join(t)))\n"
                   "sys.stdout.buffer.write(('\\n'.join(out) + '\\nGAIN=' + gain + '\\n').encode('utf-8'))\n");
    const auto mutagenTags = [&](const std::string &path) { return run("/usr/bin/python3 " + tags + " " + path); };
    // Hashes the raw decoded PCM, so a rewritten container counts as equal only when the audio
    // samples are.
    const auto decoded = [&](const std::string &path) {
        return run(path.substr(path.size() - 4) == ".ogg" ? "oggdec -Q -R -o - " + path + " | md5sum"
                                                            : "flac -s -d -c --force-raw-format --endian=little "
                                                              "--sign=signed " + path + " | md5sum");
    };
    std::string list;
    std::vector<std::string> before;
    std::vector<std::string> textsBefore;
    for (const row &r : rows) {
        const std::string path = media.file(r.name);
        if (r.command.empty()) {
            media.write(r.name, r.bytes);
        } else {
            std::string command = r.command;
            // Each "@" in the command becomes the file's path.
            for (size_t at; (at = command.find('@')) != std::string::npos;)
                command.replace(at, 1, path);
            run(command);
        }
        before.push_back(readFile(path));
        textsBefore.push_back(mutagenTags(path));
        // No file may hold a gain before the run, or the pass would skip it.
        EXPECT_NE(textsBefore.back().find("GAIN=none"), std::string::npos) << r.name;
        list += path + "\n";
    }
    const std::string otherName = media.file("other-name.mp3");
    // The second name gives linked.mp3 a link count of two, the case the writer refuses.
    ASSERT_EQ(::link(media.file("linked.mp3").c_str(), otherName.c_str()), 0);
    const std::string playlist = media.write("list.lst", list);

    orvidOnPlaylist orvid(config(playlist));
    ASSERT_TRUE(orvid.waitForLog("[RGCALC] No file", 120)) << orvid.log();
    EXPECT_EQ(orvid.run->stop(), 0);
    const std::string log = orvid.log();

    for (size_t i = 0; i < rows.size(); ++i) {
        const row &r = rows[i];
        const std::string path = media.file(r.name);
        const std::string after = readFile(path);
        const std::string texts = mutagenTags(path);
        const std::string warning = "[RGCALC] " + path + " left as it was: ";
        const std::size_t said = log.find(warning);
        if (!r.refusal.empty()) {
            // A refused file stays byte-identical and reads the same tag texts.
            EXPECT_TRUE(after == before[i]) << r.name;
            EXPECT_EQ(texts, textsBefore[i]) << r.name;
            if (said == std::string::npos) {
                ADD_FAILURE() << r.name << ": no warning";
                continue;
            }
            // The reason is searched only on the warning's own line, so a reason given for another
            // file cannot satisfy this row.
            EXPECT_NE(log.substr(said, log.find('\n', said) - said).find(r.refusal), std::string::npos)
                << r.name << "\n" << log.substr(said, 300);
            // The warning is written once per file, even though the file is looked at once on the
            // playlist.
            EXPECT_EQ(testsupport::occurrences(log, warning), 1u) << r.name;
            continue;
        }
        // A written file gets no warning; the log around an unexpected one is printed.
        EXPECT_EQ(said, std::string::npos) << r.name << "\n" << log.substr(said == std::string::npos ? 0 : said, 300);
        // The same texts, and the gain.
        const std::size_t gainAt = texts.find("GAIN=");
        ASSERT_NE(gainAt, std::string::npos) << r.name;
        // Everything before GAIN= must match, so no old tag was lost or changed.
        EXPECT_EQ(texts.substr(0, gainAt), textsBefore[i].substr(0, textsBefore[i].find("GAIN="))) << r.name;
        EXPECT_NE(texts.find(" dB\n", gainAt), std::string::npos) << r.name << "\n" << texts;
        if (r.name.find(".mp3") != std::string::npos) {
            // For MP3 files the tag may grow, but every byte after it must stay, and each listed
            // old frame must appear unchanged.
            EXPECT_TRUE(afterId3(after) == afterId3(before[i])) << r.name;
            for (const std::string &frame : r.oldFrames)
                EXPECT_NE(after.find(frame), std::string::npos) << r.name;
        } else {
            // The old bytes are written to a second file so both can be decoded and their PCM
            // hashes compared.
            media.write("old" + r.name, before[i]);
            EXPECT_EQ(decoded(path), decoded(media.file("old" + r.name))) << r.name;
        }
    }
    // Index 5 is linked.mp3; the other name must keep its content and its link count of two.
    EXPECT_TRUE(readFile(otherName) == before[5]);
    struct stat st;
    ASSERT_EQ(::stat(otherName.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    // The version 2.3 extended header states the padding that is left.
    const std::string extended = readFile(media.file("extended.mp3"));
    // Reads the four-byte big-endian number at a byte offset in the tag.
    const auto be = [&](size_t at) {
        const auto *b = reinterpret_cast<const unsigned char *>(extended.data() + at);
        return (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
    };
    const size_t gainFrame = extended.find("TXXX");
    ASSERT_NE(gainFrame, std::string::npos);
    // Offset 16 is the padding size after the 10-byte header, the 4-byte extended size and 2 flag
    // bytes; it must equal the tag length minus the end of the gain frame. The TCON check below
    // compares 16 bytes: ID, size 6 (encoding byte, "(12)" and terminator), two flag bytes and the
    // data.
    EXPECT_EQ(be(16), extended.size() - afterId3(extended).size() - (gainFrame + 10 + be(gainFrame + 4)));
    // The ID3v1 genre went into a version 2.3 tag as "(12)".
    EXPECT_NE(readFile(media.file("genre.mp3")).find(std::string("TCON\0\0\0\x06\0\0\0(12)", 16)), std::string::npos);
}

} // namespace
