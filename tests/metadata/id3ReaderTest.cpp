// ID3v2/ID3v1 tag reader over hand-made tags: versions 2.3 and 2.4, frame
// order, padding, refused frames, damaged tags that fall back to ID3v1, the
// date-frame conversions and the ID3v1 fields.

#include "metadata/id3Parser.h"
#include "metadata/metadata.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::be32;
using testsupport::syncsafe;

// Builds a version 2.3 frame: the four-character ID, the data length as a plain big-endian number,
// a zero status-flag byte, the format-flag byte and the data. The header is always ten bytes. In
// the format-flag byte, 0x80 marks compression and 0x40 encryption, as the refused-frame test
// shows.
std::string frame3(const std::string &id, const std::string &data, uint8_t formatFlags = 0)
{
    return id + be32(static_cast<uint32_t>(data.size())) + std::string(1, '\0') +
           std::string(1, static_cast<char>(formatFlags)) + data;
}

// Builds a version 2.4 frame with the same ten-byte header, but the size is syncsafe and both flag
// bytes are zero. Below 128 data bytes the syncsafe and plain sizes are the same bytes, which is
// why the date test can put frame4 output inside a version 3 tag.
std::string frame4(const std::string &id, const std::string &data)
{
    return id + syncsafe(static_cast<uint32_t>(data.size())) + std::string(2, '\0') + data;
}

// Text-frame data: a leading zero encoding byte (ISO-8859-1 in ID3v2) and then the text, with no
// terminator.
std::string textField(const std::string &t) { return std::string(1, '\0') + t; }

// Builds a whole ID3v2 tag: "ID3", the major version byte, a zero revision, the flag byte, and the
// syncsafe size of frames plus padding. The size leaves out the ten header bytes, so 30 frame
// bytes and 50 padding bytes give a 90-byte tag.
std::string tag(int version, const std::string &frames, size_t padding = 0, uint8_t flags = 0)
{
    const std::string body = frames + std::string(padding, '\0');
    return std::string("ID3") + static_cast<char>(version) + '\0' + static_cast<char>(flags) +
           syncsafe(static_cast<uint32_t>(body.size())) + body;
}

// Makes a fixed-width ID3v1 field: the text is cut to the width or padded with zero bytes, so a
// 30-character title fills its field with no terminator.
std::string field(const std::string &t, size_t width)
{
    std::string f = t.substr(0, width);
    f.resize(width, '\0');
    return f;
}

// Builds an ID3v1 tag of 3 + 30 + 30 + 30 + 4 + 30 + 1 = 128 bytes: the marker, title, artist,
// album (always "Album"), year, comment and the single genre byte.
std::string v1(const std::string &title, const std::string &artist, uint8_t genre,
               const std::string &year = "1999", const std::string &comment = "nice")
{
    return "TAG" + field(title, 30) + field(artist, 30) + field("Album", 30) + field(year, 4) +
           field(comment, 30) + std::string(1, static_cast<char>(genre));
}

// Body bytes placed between an ID3v2 tag at the start and an ID3v1 tag at the end; none of them
// starts a tag marker.
const std::string audio(4000, '\x55');

// Holds what one read gives back; length and position stay -1 when the parser does not set them.
struct result {
    bool found = false;
    int32_t length = -1;
    int32_t position = -1;
    metadata tags;
};

// Writes the bytes to a temporary file and reads that file back. The parser is given the name
// "t.mp3", the name every expected log line carries.
result readBytes(const std::string &content)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("t.mp3", content);
    std::FILE *f = std::fopen(path.c_str(), "rb");
    result r;
    r.found = ID3Parser().readTag("t.mp3", f, r.length, r.position, r.tags);
    std::fclose(f);
    return r;
}

std::string textOf(const metadata &m, const std::string &key) { return m.getText(key).toStdString(); }

// Returns every value stored under the key, in the container's iteration order; textOf sees only
// the first.
std::vector<std::string> textsOf(const metadata &m, const std::string &key)
{
    std::vector<std::string> out;
    for (auto it = m.begin(); it != m.end(); ++it)
        if (it->first == key)
            out.push_back(metadata::valueToString(it->second.get()).toStdString());
    return out;
}

} // namespace

TEST(Id3Reader, Version23FramesInFileOrderAndNoId3v1)
{
    // Three TXXX frames placed around other frames check that repeated keys keep their file order.
    // The last one carries the track gain that getReplayGain reads.
    const std::string frames = frame3("TIT2", textField("Title")) + frame3("TXXX", textField("A") + '\0' + "first") +
                               frame3("TPE1", textField("Artist")) + frame3("TXXX", textField("B") + '\0' + "second") +
                               frame3("TXXX", textField("replaygain_track_gain") + '\0' + "-6.5 db");
    const std::string t = tag(3, frames, 50);
    // An ID3v1 tag is appended as well; when a good ID3v2 tag is present, it must be ignored.
    const result r = readBytes(t + audio + v1("V1 title", "V1 artist", 17));
    ASSERT_TRUE(r.found);
    // The reported length is the whole ID3v2 tag: ten header bytes, the frames and the 50 padding
    // bytes.
    EXPECT_EQ(static_cast<int32_t>(t.size()), r.length);
    EXPECT_EQ(0, r.position);
    EXPECT_EQ("Title", textOf(r.tags, "TIT2"));
    EXPECT_EQ("Artist", textOf(r.tags, "TPE1"));
    EXPECT_EQ((std::vector<std::string>{"first", "second", "-6.5 db"}), textsOf(r.tags, "TXXX"));
    EXPECT_FALSE(r.tags.exists("TCON"));  // nothing of the ID3v1 tag
    double gain = 0;
    ASSERT_TRUE(r.tags.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(-6.5, gain);
}

TEST(Id3Reader, Version24SyncsafeFrameSizes)
{
    // Sizes 127 (00 00 00 7F) and 200 (00 00 01 48): the frames occupy 137
    // and 210 bytes, and the frame behind each is found.
    const std::string frames = frame4("TIT2", textField(std::string(126, 'a'))) +
                               frame4("TALB", textField(std::string(199, 'b'))) + frame4("TPE1", textField("Artist"));
    // Checks that the first frame's size field holds the syncsafe bytes of 127 before the file is
    // read, so the syncsafe case really is being tested.
    ASSERT_EQ(std::string("\0\0\0\x7F", 4), frames.substr(4, 4));
    const result r = readBytes(tag(4, frames, 1024) + audio);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(std::string(126, 'a'), textOf(r.tags, "TIT2"));
    EXPECT_EQ(std::string(199, 'b'), textOf(r.tags, "TALB"));
    EXPECT_EQ("Artist", textOf(r.tags, "TPE1"));
}

// A version 2.4 footer (flag 0x10) counts ten more bytes; frame sizes
// written as plain numbers (by older taggers) are read as such where the
// syncsafe reading would land inside a frame: here inside UTF-16 text on a
// zero byte that is not padding.
TEST(Id3Reader, Version24FooterAndPlainFrameSizes)
{
    const std::string frames = frame4("TIT2", textField("Footer")) + frame4("TPE1", textField("Artist"));
    std::string withFooter = tag(4, frames, 0, 0x10);
    // A footer repeats the ten header bytes with "3DI" in place of "ID3"; bytes 3 to 9 are the
    // version, revision, flags and size.
    withFooter += "3DI" + withFooter.substr(3, 7);
    const result f = readBytes(withFooter + audio);
    ASSERT_TRUE(f.found);
    // The length counts the header, the frames and the footer: 10 + body + 10.
    EXPECT_EQ(static_cast<int32_t>(withFooter.size()), f.length);
    EXPECT_EQ("Footer", textOf(f.tags, "TIT2"));
    EXPECT_EQ("Artist", textOf(f.tags, "TPE1"));

    // UTF-16 text with encoding byte 1 and byte-order mark FF FE, so each 00 4E pair is
    // little-endian U+4E00. The total is 3 + 69 × 2 + 2 terminator bytes, the 143 checked below.
    std::string utf16 = std::string("\x01\xFF\xFE", 3);
    for (int i = 0; i < 69; ++i)
        utf16 += std::string("\x00\x4E", 2);  // U+4E00
    utf16 += std::string(2, '\0');
    ASSERT_EQ(143u, utf16.size());
    // The size 143 is written plain as 00 00 00 8F; its last byte has the top bit set, which no
    // syncsafe byte has.
    const std::string plain = "TIT2" + be32(143) + std::string(2, '\0') + utf16 + frame4("TPE1", textField("Artist"));
    const result p = readBytes(tag(4, plain, 300) + audio);
    ASSERT_TRUE(p.found);
    std::string title;
    // The expected title is U+4E00 sixty-nine times, in UTF-8.
    for (int i = 0; i < 69; ++i)
        title += "\xE4\xB8\x80";
    EXPECT_EQ(title, textOf(p.tags, "TIT2"));
    EXPECT_EQ("Artist", textOf(p.tags, "TPE1"));
}

TEST(Id3Reader, DamagedOrUnreadableTagsFallBackToId3v1)
{
    // A valid frame placed first in damaged rows. Expecting a single TIT2 of "V1 title" shows that
    // frames read before the damage are not kept.
    const std::string good = frame3("TIT2", textField("v2 title"));
    struct row {
        const char *what;
        std::string head;
        std::string line;  // the one line logged; empty: nothing
    };
    std::string unknownFlag = tag(4, frame4("TIT2", textField("x")));
    // Byte 5 is the header flag byte; 0x08 is not a version 2.4 header flag, and the tag is
    // dropped without a log line.
    unknownFlag[5] = 0x08;
    std::string unsync = tag(3, good);
    // Flag 0x80 marks the whole tag as unsynchronised, which is refused with a log line.
    unsync[5] = static_cast<char>(0x80);
    std::string badSizeByte = tag(3, good);
    // Byte 9 is the last size byte, and 0x80 there is not a syncsafe value.
    badSizeByte[9] = static_cast<char>(0x80);
    const std::string bad = "E\tmsg:[ID3V2] Badly formed data in `t.mp3' - ";
    // In the size-below row, flag 0x80 marks the frame compressed, which takes four extra bytes,
    // so 2 − 4 wraps as an unsigned 32-bit number to 4294967294. The truncated row keeps a header
    // that counts 111 body bytes, but only 50 follow before the audio.
    const std::vector<row> rows = {
        {"version 2.2", std::string("ID3\x02\x00\x00", 6) + syncsafe(20) + std::string(20, 'x'),
         "E\tmsg:[ID3V2] Version 2 not supported"},
        {"unknown flag", unknownFlag, ""},
        {"unsynchronised", unsync, "E\tmsg:[ID3V2] Unsync not yet supported. File t.mp3"},
        {"bad size byte", badSizeByte, ""},
        {"frame larger than the tag", tag(3, frame3("TIT2", textField(std::string(100, 'z'))).substr(0, 60)), ""},
        {"bad frame ID", tag(3, good + frame3("T!T2", textField("x"))), bad + "Bad frame ID"},
        {"frame size above the limit", tag(3, good + "TPE1" + be32(10240001) + std::string(2, '\0') + "xx"),
         bad + "Bad frame size of 10240001"},
        {"size below its extra bytes", tag(3, good + "TPE1" + be32(2) + std::string(1, '\0') + "\x80" + "xx"),
         bad + "Bad frame size of 4294967294"},
        {"suspicious v4 extended header",
         tag(4, syncsafe(101) + std::string(97, '\0') + frame4("TIT2", textField("x")), 0, 0x40),
         bad + "Suspicious extended header size of 101"},
        {"tiny v4 extended header", tag(4, syncsafe(2) + frame4("TIT2", textField("x")), 0, 0x40),
         bad + "Suspicious extended header size of 2"},
    };
    for (const row &r : rows) {
        // Uses a fresh capture for each row so that each row's lines are counted alone; flush
        // before reading them.
        testsupport::LogCapture log;
        const result got = readBytes(r.head + audio + v1("V1 title", "V1 artist", 17));
        ASSERT_TRUE(got.found) << r.what;
        // The reported length is that of the ID3v1 tag alone, 128 bytes.
        EXPECT_EQ(128, got.length) << r.what;
        EXPECT_EQ("V1 title", textOf(got.tags, "TIT2")) << r.what;
        EXPECT_EQ(1u, textsOf(got.tags, "TIT2").size()) << r.what;
        log.flush();
        EXPECT_EQ(r.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.line}, log.lines())
            << r.what;
        // Without an ID3v1 tag nothing at all is found.
        EXPECT_FALSE(readBytes(r.head + audio).found) << r.what;
    }
}

TEST(Id3Reader, RefusedFramesAreSkippedAndTheRestIsRead)
{
    // Every frame but TIT2 is refused: an unsupported ID, compression (0x80), encryption (0x40), a
    // date with a space after the day, encoding byte 7, and a TPE1 holding only its encoding byte.
    const std::string frames = frame3("RVA2", "\x01\x02\x03") + frame3("TALB", textField("Album"), 0x80) +
                               frame3("TCOM", textField("Comp"), 0x40) + frame3("TDRC", textField("2004-05-17 10:30")) +
                               frame3("TXXX", std::string(1, '\x07') + "bad") + frame3("TIT2", textField("Title")) +
                               frame3("TPE1", std::string(1, '\0'));
    testsupport::LogCapture log;
    const result r = readBytes(tag(3, frames) + audio);
    ASSERT_TRUE(r.found);
    EXPECT_EQ("Title", textOf(r.tags, "TIT2"));
    log.flush();
    const std::vector<std::string> lines = log.lines();
    // Six frames are refused but only five lines are logged, because the empty TPE1 is dropped
    // without a warning.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("W\tmsg:RVA2 tag not supported in file t.mp3", lines[0]);
    EXPECT_EQ("W\tmsg:TALB tag cannot handle compressed frame in file t.mp3", lines[1]);
    EXPECT_EQ("W\tmsg:TCOM tag cannot handle encrypted frame in file t.mp3", lines[2]);
    EXPECT_EQ("W\tmsg:TDRC tag Unexpected character while processing day in file t.mp3", lines[3]);
    EXPECT_EQ("W\tmsg:TXXX tag unknown encoding 7 in file t.mp3", lines[4]);
    for (const char *refused : {"RVA2", "TALB", "TCOM", "TDRC", "TXXX", "TPE1"})
        EXPECT_FALSE(r.tags.exists(refused)) << refused;
}

TEST(Id3Reader, ExtendedHeadersAreSteppedOver)
{
    // A version 2.3 extended header. Its size of 10 leaves out the size field itself and covers
    // the two flag bytes (0x80 announcing a CRC), the four-byte padding size and the four CRC
    // bytes.
    const std::string v3ext = be32(10) + std::string("\x80\x00", 2) + be32(0) + be32(0x12345678);
    // Flag 0x40 in the tag header announces the extended header.
    const result r3 = readBytes(tag(3, v3ext + frame3("TIT2", textField("Three")), 0, 0x40) + audio);
    ASSERT_TRUE(r3.found);
    EXPECT_EQ("Three", textOf(r3.tags, "TIT2"));

    // A version 2.4 extended header. Its syncsafe size of 6 counts itself: four size bytes, a
    // flag-byte count of 1 and one flag byte.
    const std::string v4ext = syncsafe(6) + std::string("\x01\x00", 2);
    const result r4 = readBytes(tag(4, v4ext + frame4("TIT2", textField("Four")), 0, 0x40) + audio);
    ASSERT_TRUE(r4.found);
    EXPECT_EQ("Four", textOf(r4.tags, "TIT2"));
}

TEST(Id3Reader, AFrameRunningPastTheEndOfTheFileHoldsOnlyTheBytesThere)
{
    // The tag and its last frame claim nine megabytes; the file ends after
    // the URL. The frame is decoded from what is there, not from the claimed
    // size padded out with zeros.
    const std::string frames = frame3("TIT2", textField("Title")) + "WOAR" + be32(9000000) + std::string(2, '\0') +
                               "http://a" + std::string(1, '\0');
    // The header claims the TIT2 frame (16 bytes), the WOAR header (10 bytes) and nine million
    // data bytes. The file holds no audio and no ID3v1 tag after them.
    const std::string bytes = std::string("ID3\x03\x00\x00", 6) + syncsafe(16 + 10 + 9000000) + frames;
    const result r = readBytes(bytes);
    ASSERT_TRUE(r.found);
    EXPECT_EQ("Title", textOf(r.tags, "TIT2"));
    EXPECT_EQ(std::vector<std::string>{"http://a"}, textsOf(r.tags, "WOAR"));
}

TEST(Id3Reader, DateFramesAreDerived)
{
    struct row {
        const char *what;
        std::string frames;
        std::string tdrc, tyer, tdor;  // "-": absent
    };
    // TDAT "1705" gives day 17 of month 05, and TIME adds 10:30:00 only when the day is there too.
    // A two-digit year gives no TDRC, TORY becomes TDOR, and an existing TDRC wins over one built
    // from TYER.
    const std::vector<row> rows = {
        {"year day time", frame3("TYER", textField("2004")) + frame3("TDAT", textField("1705")) + frame3("TIME", textField("1030")),
         "2004-05-17T10:30:00", "2004", "-"},
        {"year and day", frame3("TYER", textField("2004")) + frame3("TDAT", textField("1705")), "2004-05-17", "2004", "-"},
        {"time without day", frame3("TYER", textField("2004")) + frame3("TIME", textField("1030")), "2004", "2004", "-"},
        {"two-digit year", frame3("TYER", textField("04")), "-", "04", "-"},
        {"date only", frame4("TDRC", textField("2004-05")), "2004-05", "2004", "-"},
        {"original year", frame3("TORY", textField("1999")), "-", "-", "1999"},
        {"both present", frame3("TYER", textField("2001")) + frame4("TDRC", textField("2004")), "2004", "2001", "-"},
    };
    for (const row &r : rows) {
        const result got = readBytes(tag(3, r.frames) + audio);
        ASSERT_TRUE(got.found) << r.what;
        // "-" in a row means the key must be absent, not empty.
        const auto check = [&](const char *key, const std::string &want) {
            if (want == "-")
                EXPECT_FALSE(got.tags.exists(key)) << r.what << " " << key;
            else
                EXPECT_EQ(want, textOf(got.tags, key)) << r.what << " " << key;
        };
        check("TDRC", r.tdrc);
        check("TYER", r.tyer);
        check("TDOR", r.tdor);
    }
}

TEST(Id3Reader, Id3v1Fields)
{
    struct row {
        const char *what;
        std::string tag;
        std::string title, genre;  // genre "-": no TCON
    };
    // Exactly fills the 30-byte title field, leaving no zero terminator.
    const std::string full30(30, 'T');
    // Genre 255 and genre 0 both give no TCON. The last row shows title bytes read as Latin-1 and
    // converted to UTF-8, with trailing spaces kept.
    const std::vector<row> rows = {
        {"genre 17", v1("Song", "Band", 17), "Song", "17"},
        {"genre 255 is no genre", v1("Song", "Band", 255), "Song", "-"},
        {"genre 0", v1("Song", "Band", 0), "Song", "-"},
        {"empty title", v1("", "Band", 1), "", "1"},
        {"30-byte title", v1(full30, "Band", 2), full30, "2"},
        {"latin-1 read as such", v1("Caf\xE9 \xD1u\xFF  ", "Band", 3), "Caf\xC3\xA9 \xC3\x91u\xC3\xBF  ", "3"},
    };
    for (const row &r : rows) {
        const std::string file = audio + r.tag;
        const result got = readBytes(file);
        ASSERT_TRUE(got.found) << r.what;
        EXPECT_EQ(128, got.length);
        // The ID3v1 tag is the last 128 bytes, so with 4000 body bytes the position is 4000.
        EXPECT_EQ(static_cast<int32_t>(file.size() - 128), got.position);
        ASSERT_TRUE(got.tags.exists("TIT2")) << r.what;
        EXPECT_EQ(r.title, textOf(got.tags, "TIT2")) << r.what;
        EXPECT_EQ("Band", textOf(got.tags, "TPE1"));
        EXPECT_EQ("Album", textOf(got.tags, "TALB"));
        EXPECT_EQ("1999", textOf(got.tags, "TYER"));
        EXPECT_EQ("nice", textOf(got.tags, "COMM"));
        if (r.genre == "-")
            EXPECT_FALSE(got.tags.exists("TCON")) << r.what;
        else
            EXPECT_EQ(r.genre, textOf(got.tags, "TCON")) << r.what;
    }
}

TEST(Id3Reader, FilesWithoutTags)
{
    // Tries an empty file, a bare "TAG" shorter than an ID3v1 tag, and bytes with no marker at
    // all.
    for (const std::string &bytes : {std::string(), std::string("TAG"), std::string(100, 'x'), audio}) {
        const result r = readBytes(bytes);
        EXPECT_FALSE(r.found);
        // A failed read leaves the container empty.
        EXPECT_TRUE(r.tags.empty());
    }
}

TEST(Id3Reader, RandomBytesNeverCrash)
{
    // A fixed seed, so every run tries the same damaged files.
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> byte(0, 255);
    // The COMM literal is split after "\x00" so that "eng" is not read as more hex digits. The
    // APIC data is built with an explicit length to keep its zero bytes.
    const std::string good = tag(3, frame3("TIT2", textField("Title")) + frame3("COMM", "\x00" "eng\x00hello", 0) +
                                        frame3("APIC", std::string("\x00image/png\x00\x03\x00", 14) + "PNGDATA"));
    for (int round = 0; round < 300; ++round) {
        // Every third round starts from an empty version 2.4 tag and the others from a tag with
        // text, comment and picture frames; an ID3v1 tag follows.
        std::string bytes = (round % 3 == 0 ? tag(4, "") : good) + audio.substr(0, 200) + v1("t", "a", 1);
        // Bytes from index 3 on are replaced with a chance of 25 in 256, so each file still starts
        // with "ID3". The result only has to be reached without a crash.
        for (size_t i = 3; i < bytes.size(); ++i)
            if (byte(gen) < 25)
                bytes[i] = static_cast<char>(byte(gen));
        (void)readBytes(bytes);
    }
}
