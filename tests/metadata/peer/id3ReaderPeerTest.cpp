// Tag reader on tags written by lame (ID3v2.3 with UTF-16 texts, ID3v1) and
// ffmpeg (ID3v2.4 and 2.3 with ISO-8859-1 and UTF-8 texts), read back from
// real MP3 files.

#include "metadata/id3Parser.h"
#include "metadata/metadata.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cstdio>

using testsupport::runCommand;

namespace {

class Id3ReaderPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"sox", "lame", "ffmpeg"})
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        wav = dir.file("t.wav");
        ASSERT_EQ(0, runCommand("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 1 sine 440", true).exitCode);
    }

    bool read(const std::string &path, metadata &tags, int32_t &length, int32_t &position)
    {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        EXPECT_NE(nullptr, f);
        const bool found = ID3Parser().readTag(path, f, length, position, tags);
        std::fclose(f);
        return found;
    }

    static std::string text(const metadata &tags, const char *key) { return tags.getText(key).toStdString(); }

    testsupport::TempDir dir;
    std::string wav;
};

} // namespace

TEST_F(Id3ReaderPeer, LameVersion23Tag)
{
    const std::string mp3 = dir.file("l.mp3");
    ASSERT_EQ(0, runCommand("lame --quiet --id3v2-only --tt 'Title \xC3\xA9' --ta Artist --tl Album --ty 2004 "
                            "--tc Remark --tg Rock --tn 3/12 " + wav + " " + mp3, true).exitCode);
    metadata tags;
    int32_t length = 0;
    // Starting position at -1 means the later check for 0 shows that readTag really set it.
    int32_t position = -1;
    ASSERT_TRUE(read(mp3, tags, length, position));
    EXPECT_EQ(0, position);
    const std::string bytes = testsupport::readFile(mp3);
    // The ID3v2 header stores the tag size in bytes 6 to 9 as syncsafe, 7 bits per byte, without
    // the 10-byte header. For example, 00 00 02 44 gives (2 << 7) | 0x44 = 324, so length must be
    // 334.
    const int32_t size = ((bytes[6] & 0x7F) << 21) | ((bytes[7] & 0x7F) << 14) | ((bytes[8] & 0x7F) << 7) | (bytes[9] & 0x7F);
    EXPECT_EQ(size + 10, length);
    EXPECT_EQ("Title \xC3\xA9", text(tags, "TIT2"));
    EXPECT_EQ("Artist", text(tags, "TPE1"));
    EXPECT_EQ("Album", text(tags, "TALB"));
    EXPECT_EQ("2004", text(tags, "TYER"));
    // TYER and TDRC are both expected, so one year lookup works whichever frame a caller asks for.
    EXPECT_EQ("2004", text(tags, "TDRC"));  // derived
    EXPECT_EQ("Remark", text(tags, "COMM"));
    // Only the track number of "3/12" is kept in TRCK; the total is dropped.
    EXPECT_EQ("3", text(tags, "TRCK"));
    EXPECT_TRUE(tags.exists("TCON"));
}

TEST_F(Id3ReaderPeer, FfmpegVersion24And23Tags)
{
    // Each version gets its own file, and the trace names the version in any failure.
    for (int version : {4, 3}) {
        SCOPED_TRACE("ID3v2." + std::to_string(version));
        const std::string mp3 = dir.file("f" + std::to_string(version) + ".mp3");
        ASSERT_EQ(0, runCommand("ffmpeg -loglevel error -y -i " + wav + " -c:a libmp3lame -b:a 128k -id3v2_version " +
                                    std::to_string(version) +
                                    " -metadata 'title=Titel \xC3\xBC' -metadata artist=Band -metadata date=2004-05-17"
                                    " -metadata track=7/9 -metadata genre=Jazz " + mp3,
                                true).exitCode);
        metadata tags;
        int32_t length = 0;
        int32_t position = -1;
        ASSERT_TRUE(read(mp3, tags, length, position));
        EXPECT_EQ(0, position);
        EXPECT_EQ("Titel \xC3\xBC", text(tags, "TIT2"));
        EXPECT_EQ("Band", text(tags, "TPE1"));
        EXPECT_EQ("7", text(tags, "TRCK"));
        // Only the year is compared, so the check holds whether the frame keeps the full date or
        // only its year.
        EXPECT_EQ("2004", text(tags, "TYER").substr(0, 4));
        EXPECT_EQ("2004", text(tags, "TDRC").substr(0, 4));
        EXPECT_TRUE(tags.exists("TCON"));
    }
}

TEST_F(Id3ReaderPeer, LameId3v1Tag)
{
    const std::string mp3 = dir.file("v1.mp3");
    ASSERT_EQ(0, runCommand("lame --quiet --id3v1-only --tt Song --ta Band --tl Record --ty 1999 --tg Rock " + wav +
                                " " + mp3, true).exitCode);
    metadata tags;
    int32_t length = 0;
    int32_t position = -1;
    // readTag finds the ID3v1 tag even though the file has no ID3v2 tag.
    ASSERT_TRUE(read(mp3, tags, length, position));
    EXPECT_EQ(128, length);
    // An ID3v1 tag is the last 128 bytes of the file, so its position is the file size minus 128.
    EXPECT_EQ(static_cast<int32_t>(testsupport::readFile(mp3).size() - 128), position);
    EXPECT_EQ("Song", text(tags, "TIT2"));
    EXPECT_EQ("Band", text(tags, "TPE1"));
    EXPECT_EQ("Record", text(tags, "TALB"));
    EXPECT_EQ("1999", text(tags, "TYER"));
    EXPECT_EQ("17", text(tags, "TCON"));  // Rock is ID3v1 genre 17
}
