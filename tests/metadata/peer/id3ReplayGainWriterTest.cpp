// The MP3 replay-gain writer on files made by lame and mid3v2, read back by
// mutagen and by our own reader.

#include <gtest/gtest.h>

#include "foundation/fileUtils.h"
#include "metadata/id3Layout.h"
#include "metadata/id3Parser.h"
#include "metadata/id3v2Fields.h"
#include "metadata/metadata.h"
#include "support/testSupport.h"


#include <cstdint>
#include <string>

namespace {

using testsupport::readFile;
using testsupport::runCommand;

// Skips every test when lame, sox or mid3v2 is missing. It makes one second of stereo pink noise
// with sox in repeatable mode (-R), so each run encodes the same audio.
class id3Writer : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"lame", "sox", "mid3v2"})
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " missing";
        ASSERT_EQ(runCommand("sox -R -n -r 44100 -c 2 -b 16 " + dir.file("n.wav") + " synth 1 pinknoise vol 0.3")
                      .exitCode,
                  0);
    }

    std::string lame(const std::string &name, const std::string &args)
    {
        const std::string path = dir.file(name);
        // A failed encode is recorded, but the path is still returned, so the test goes on and
        // fails at its own checks.
        EXPECT_EQ(runCommand("lame --quiet " + args + " " + dir.file("n.wav") + " " + path).exitCode, 0);
        return path;
    }

    // The replay-gain text as mutagen reads it.
    static std::string mutagenGain(const std::string &path)
    {
        // Prints the first replay-gain text, or "(none)", then the tag's minor version, so the
        // output reads "<text>\n<3 or 4>\n".
        return runCommand("/usr/bin/python3 -c \"import sys; from mutagen.id3 import ID3; "
                          "t=ID3(sys.argv[1]); f=t.getall('TXXX:replaygain_track_gain'); "
                          "print(f[0].text[0] if f else '(none)'); print(t.version[1])\" " +
                          path)
            .output;
    }

    // Every frame as mutagen reads it, in key order: "<key> <encoding> <texts joined by |>".
    std::string mutagenFrames(const std::string &path)
    {
        // translate=False shows frames as stored rather than upgraded, and load_v1=False keeps
        // ID3v1 fields out, so only ID3v2 frames are listed. mutagen gives the encoding as a
        // number: 0 is ISO-8859-1 and 1 is UTF-16. The output is written as UTF-8 bytes, so
        // expectations do not depend on the locale.
        const std::string script = dir.write(
            "frames.py", "import sys\nfrom mutagen.id3 import ID3\n"
                         "t = ID3(sys.argv[1], translate=False, load_v1=False)\nout = ''\n"
                         "for k in sorted(t.keys()):\n"
                         "    out += '%s %d %s\\n' % (k, int(t[k].encoding), '|'.join(str(x) for x in t[k].text))\n"
                         "sys.stdout.buffer.write(out.encode('utf-8'))\n");
        return runCommand("/usr/bin/python3 " + script + " " + path).output;
    }

    static bool ourGain(const std::string &path, double &gain)
    {
        filePtr f = openFile(uniString::utf8(path), "rb");
        metadata tags;
        int32_t len = 0, pos = 0;
        // The && chain gives true only when the file opens, a tag is found and that tag holds a
        // gain; the tag length and position are dropped.
        return f && ID3Parser().readTag(uniString::utf8(path), f.get(), len, pos, tags) && tags.getReplayGain(gain);
    }

    static uint32_t tagSize(const std::string &bytes)
    {
        // The size field excludes the 10-byte header, so callers add 10 to get the whole tag.
        return ID3V2::readSyncsafe32(reinterpret_cast<const uint8_t *>(bytes.data()) + 6);
    }


    testsupport::TempDir dir;
};

TEST_F(id3Writer, PaddingTakesTheFrameInPlace)
{
    // 1000 bytes of padding is far more than the new frame needs.
    const std::string path = lame("a.mp3", "--id3v2-only --tt Title --pad-id3v2-size 1000");
    const std::string before = readFile(path);
    ID3Parser().addReplayGain(uniString::utf8(path), "-6.4149 db");
    const std::string after = readFile(path);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(tagSize(after), tagSize(before));
    const std::size_t at = after.find("TXXX");
    ASSERT_NE(at, std::string::npos);
    // The frame starts where the padding began and nothing else changed.
    EXPECT_EQ(before.substr(0, at), after.substr(0, at));
    // The 200-byte window covers the new 44-byte frame (10 header + 1 encoding + 21 description +
    // 1 NUL + 10 text + 1 NUL). Everything past it, the rest of the padding and the audio, must be
    // unchanged.
    EXPECT_EQ(before.substr(at + 200), after.substr(at + 200));
    // lame writes an ID3v2.3 tag, and the write keeps that version.
    EXPECT_EQ(mutagenGain(path), "-6.4149 db\n3\n");
    double gain = 0;
    ASSERT_TRUE(ourGain(path, gain));
    EXPECT_DOUBLE_EQ(gain, -6.4149);
    // Only n.wav and a.mp3 remain, so no temporary file is left behind.
    EXPECT_EQ(testsupport::entriesIn(dir.path()), 2);
}

// Version 2.4 sizes are syncsafe, 2.3 sizes plain: a gain text longer than
// 127 bytes reads back only when the coding is right.
TEST_F(id3Writer, FrameSizeCodingFollowsTheVersion)
{
    // 300 bytes cannot fit in one 7-bit byte, so plain and syncsafe size codings give different
    // bytes for this frame.
    const std::string longText(300, '7');
    const std::string v3 = lame("v3.mp3", "--id3v2-only --tt T --pad-id3v2-size 1000");
    // This file is encoded without tag options; mid3v2 then adds the tag, which mutagen reports as
    // version 4.
    const std::string v4 = lame("v4.mp3", "");
    ASSERT_EQ(runCommand("mid3v2 -t Hello " + v4).exitCode, 0);
    for (const std::string &path : {v3, v4}) {
        ID3Parser().addReplayGain(uniString::utf8(path), longText);
        const std::string out = mutagenGain(path);
        // The first 301 characters are the 300-character text and its newline; the version
        // follows.
        EXPECT_EQ(out.substr(0, 301), longText + "\n") << path;
    }
    EXPECT_EQ(mutagenGain(v4).substr(301), "4\n");
    const std::string bytes = readFile(v4);
    const std::size_t at = bytes.find("TXXX");
    // 1 + 21 + 1 + 300 + 1 = 324 bytes, syncsafe 00 00 02 44.
    EXPECT_EQ(bytes.substr(at + 4, 4), std::string("\0\0\x02\x44", 4));
}

TEST_F(id3Writer, TooLittlePaddingGrowsTheTag)
{
    // Both paddings are smaller than the 38-byte frame, so the tag must grow.
    for (int padding : {0, 10}) {
        const std::string path = lame("p" + std::to_string(padding) + ".mp3",
                                      "--id3v2-only --tt Title --pad-id3v2-size " + std::to_string(padding));
        const std::string before = readFile(path);
        // oldTag is the whole old tag, the 10-byte header included, so it is the offset where the
        // audio starts.
        const uint32_t oldTag = tagSize(before) + 10;
        ID3Parser().addReplayGain(uniString::utf8(path), "3 db");
        const std::string after = readFile(path);
        // 10 header + 1 encoding byte + 21 for "replaygain_track_gain" + 1 NUL + 4 for "3 db" + 1
        // NUL = 38 bytes.
        const uint32_t frame = 10 + 1 + 21 + 1 + 4 + 1;
        EXPECT_EQ(after.size(), before.size() + frame) << padding;
        EXPECT_EQ(tagSize(after), tagSize(before) + frame);
        // The frame follows the last old frame, before the old padding, and
        // the audio is unchanged.
        EXPECT_EQ(after.find("TXXX"), oldTag - padding);
        EXPECT_EQ(after.substr(oldTag + frame), before.substr(oldTag));
        // The old frames, from just after the header up to where the old padding began, are
        // byte-identical.
        EXPECT_EQ(after.substr(0, oldTag - padding).substr(10), before.substr(10, oldTag - padding - 10));
        EXPECT_EQ(mutagenGain(path), "3 db\n3\n");
    }
    // n.wav plus the two MP3s: no temporary files.
    EXPECT_EQ(testsupport::entriesIn(dir.path()), 3);
}

TEST_F(id3Writer, NewTagInFront)
{
    // Encoded with no tag options; the check on the tail below shows the whole old file follows
    // the new tag.
    const std::string bare = lame("bare.mp3", "");
    const std::string before = readFile(bare);
    ID3Parser().addReplayGain(uniString::utf8(bare), "-1.5 db");
    std::string after = readFile(bare);
    // Frame size 0x1f = 31 = 1 encoding + 21 + 1 NUL + 7 for "-1.5 db" + 1 NUL. The whole frame is
    // 41 = 0x29, the same as the new tag's size, so the new version 2.3 tag carries no padding.
    const std::string frame = std::string("TXXX\0\0\0\x1f\0\0\0", 11) + "replaygain_track_gain" + std::string(1, '\0') +
                              "-1.5 db" + std::string(1, '\0');
    EXPECT_EQ(after.substr(0, 10), std::string("ID3\x03\0\0\0\0\0\x29", 10));
    EXPECT_EQ(after.substr(10, frame.size()), frame);
    EXPECT_EQ(after.substr(10 + frame.size()), before);

    const std::string v1 = lame("v1.mp3", "--id3v1-only --tt Song --tg 17");
    const std::string v1Before = readFile(v1);
    ID3Parser().addReplayGain(uniString::utf8(v1), "2 db");
    after = readFile(v1);
    EXPECT_EQ(after.substr(after.size() - v1Before.size()), v1Before);  // the ID3v1 tag stays at the end
    // TIT2, TCON (the genre code in parentheses, as version 2.3 readers
    // take it), TXXX: no frame for the empty artist, album, year and comment.
    const std::string z(1, '\0');
    // Each size of 6 counts 1 encoding byte, the 4 letters and a NUL.
    const std::string expected = "TIT2" + z + z + z + "\x06" + z + z + z + "Song" + z + "TCON" + z + z + z + "\x06" +
                                 z + z + z + "(17)" + z + "TXXX";
    EXPECT_EQ(after.substr(10, expected.size()), expected);
    EXPECT_NE(mutagenGain(v1).find("2 db\n"), std::string::npos);
    // The new tag sits at the start of the file, and its first frame follows the 10-byte header.
    EXPECT_EQ(after.find("TIT2"), 10u);
    // n.wav, bare.mp3 and v1.mp3: no temporary files.
    EXPECT_EQ(testsupport::entriesIn(dir.path()), 3);
}

// A file whose only tag is ID3v1 (Latin-1 by definition) gets a new ID3v2
// tag whose frames keep every letter, in ISO-8859-1: no frame for an empty
// field, none for genre 255 (no genre).
TEST_F(id3Writer, AnId3v1OnlyFileKeepsEveryLetterInItsNewTag)
{
    const std::string audio = readFile(lame("latin1.mp3", ""));
    // Pads a text with NULs to its fixed ID3v1 width.
    const auto field = [](const std::string &text, std::size_t width) {
        std::string f = text;
        f.resize(width, '\0');
        return f;
    };
    // 3 + 30 + 30 + 30 + 4 + 30 + 1 = 128 bytes, in the order title, artist, album, year, comment
    // and genre. Album and year are empty, and the genre byte is 0xFF.
    const std::string v1 = "TAG" + field("Se\xF1or \xD1u", 30) + field("Bj\xF6rk", 30) + field("", 30) + field("", 4) +
                           field("\xC7" "a va", 30) + std::string(1, '\xFF');
    // Overwrites the lame output with the same audio followed by the hand-made ID3v1 tag.
    const std::string path = dir.write("latin1.mp3", audio + v1);
    ID3Parser().addReplayGain(uniString::utf8(path), "-2.5 db");
    // Every frame has encoding 0. mutagen prints UTF-8, so each Latin-1 letter above 0x7F shows as
    // two bytes. There is no TALB, TYER or TCON.
    EXPECT_EQ(mutagenFrames(path), "COMM:comment:XXX 0 \xC3\x87" "a va\n"
                                   "TIT2 0 Se\xC3\xB1or \xC3\x91u\n"
                                   "TPE1 0 Bj\xC3\xB6rk\n"
                                   "TXXX:replaygain_track_gain 0 -2.5 db\n");
    const std::string after = readFile(path);
    EXPECT_EQ(after.substr(after.size() - 128), v1);  // the ID3v1 tag stays at the end
}

// Frames of texts beyond Latin-1 are written in UTF-16, those within it in
// ISO-8859-1; mutagen and our reader read every letter back.
TEST_F(id3Writer, TextFramesKeepEveryCharacter)
{
    const std::string omega = "\xCE\xA9mega \xE2\x82\xAC 1 \xF0\x9F\x8E\xB5";  // a plane-1 character too
    // A version 3 tag built from the library's own frame makers is put in front of freshly encoded
    // audio.
    const ID3V2::frameBuffer tag = ID3V2::makeTagBuffer(
        3, {ID3V2::makeTextFrame(3, "TIT2", omega), ID3V2::makeTextFrame(3, "TPE1", "Caf\xC3\xA9"),
            ID3V2::makeCommentFrame(3, "comment", "\xE6\x97\xA5"), ID3V2::makeTextFrame(3, "TALB", "Caf\xE9")});
    const std::string tagBytes(reinterpret_cast<const char *>(tag.data()), tag.length());
    const std::string path = dir.write("frames.mp3", tagBytes + readFile(lame("audio.mp3", "")));
    // Keys come sorted. TIT2 and COMM hold characters beyond Latin-1 and get encoding 1, while
    // TPE1 and TALB get 0.
    EXPECT_EQ(mutagenFrames(path), "COMM:comment:XXX 1 \xE6\x97\xA5\n"
                                   "TALB 0 Caf\xC3\xA9\n"
                                   "TIT2 1 " + omega + "\n"
                                   "TPE1 0 Caf\xC3\xA9\n");
    filePtr f = openFile(uniString::utf8(path), "rb");
    metadata tags;
    int32_t len = 0, pos = 0;
    ASSERT_TRUE(f && ID3Parser().readTag(uniString::utf8(path), f.get(), len, pos, tags));
    // Our reader gives back the same UTF-8, so the plane-1 character survives its UTF-16 surrogate
    // pair.
    EXPECT_EQ(tags.getText("TIT2").toStdString(), omega);
    EXPECT_EQ(tags.getText("COMM").toStdString(), "\xE6\x97\xA5");
}

TEST_F(id3Writer, RefusedFilesStayByteIdentical)
{
    // The tag has no padding, so any successful write would have to grow it.
    const std::string base = readFile(lame("base.mp3", "--id3v2-only --tt Title --pad-id3v2-size 0"));
    struct {
        const char *name;
        std::size_t offset;
        char value;
        const char *text;
    } cases[] = {
        {"unsync", 5, '\x80', "addReplayGain Unsync not yet supported. File "},
        {"v22", 3, '\x02', "addReplayGain version 2 not supported"},
        {"corrupt", 10 + 6, '\x7f', "addReplayGain Corrupt ID3V2 tag, frame size exceeds total length of tag"},
    };
    for (const auto &c : cases) {
        std::string bytes = base;
        // Byte 5 is the header flags, and 0x80 is the unsynchronisation bit. Byte 3 is the major
        // version. Offset 16 lies in the first frame's size field (bytes 14 to 17), and 0x7f there
        // makes the frame larger than the tag.
        bytes[c.offset] = c.value;
        const std::string path = dir.write(std::string(c.name) + ".mp3", bytes);
        const std::string text = testsupport::thrownText([&] { ID3Parser().addReplayGain(uniString::utf8(path), "1 db"); });
        // A result of 0 means the message starts with the expected text; the unsync message goes
        // on with the path.
        EXPECT_EQ(text.find(c.text), 0u) << text;
        // A refused file must not be touched at all.
        EXPECT_EQ(readFile(path), bytes) << c.name;
    }
    // An extended header longer than the whole (empty) tag.
    const std::string extended("ID3\x03\x00\x60\x00\x00\x00\x00\x00\x16\x38\x01\x00\x00\x63\x60\x60\x60\x11", 21);
    // The file is the 21-byte tag alone, with no audio after it.
    const std::string extendedPath = dir.write("extended.mp3", extended);
    EXPECT_EQ(testsupport::thrownText([&] { ID3Parser().addReplayGain(uniString::utf8(extendedPath), "1 db"); })
                  .find("addReplayGain Corrupt ID3V2 tag, extended header exceeds total length of tag"),
              0u);
    EXPECT_EQ(readFile(extendedPath), extended);
    const std::string missing = dir.file("no/such.mp3");
    EXPECT_EQ(testsupport::thrownText([&] { ID3Parser().addReplayGain(uniString::utf8(missing), "1 db"); }),
              "addReplayGain Could not open file " + missing + ": it does not exist");
    // n.wav, base.mp3 and the four refused files. No temporary file is left, and the missing
    // file's directory was never created.
    EXPECT_EQ(testsupport::entriesIn(dir.path()), 6);
}

} // namespace
