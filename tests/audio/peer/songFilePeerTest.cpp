// Playlist entries of every file type, loaded through the factory: sizes and
// lengths as sox and ffprobe see them, tags, and no descriptor left behind.

#include "audio/songFile.h"
#include "flacOggTestSupport.h"

#include <gtest/gtest.h>

using namespace flacoggtest;

namespace {

class SongFilePeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (skipWithout({"sox", "flac", "oggenc", "lame", "ffprobe"}))
            GTEST_SKIP();
    }
    testsupport::TempDir dir;
};

TEST_F(SongFilePeer, EveryFileTypeLoadsItsTagsSizeAndLength) {
    const std::string wav = makeWav(dir, "tone.wav", 3, 44100, 2);
    const std::string flac = dir.file("tone.flac");
    run("flac --silent -T TITLE=FlacSong -o " + flac + " " + wav);
    const std::string ogg = dir.file("tone.ogg");
    run("oggenc --quiet -t OggSong -o " + ogg + " " + wav);
    const std::string mp3 = dir.file("tone.MP3");
    run("lame --quiet -b 128 --tt Mp3Song " + wav + " " + mp3);

    const struct {
        std::string path;
        const char *title;
        long long size;     // in the decoder's own measure
        double tolerance;   // of the length against ffprobe
    } rows[] = {
        {wav, "", 3 * 44100 * 4, 0.001},
        {flac, "FlacSong", soxiSamples(flac), 0.001},
        {ogg, "OggSong", soxiSamples(ogg), 0.001},
        // The MP3 length comes from the bit rate; the decoder's delay and
        // padding make ffprobe's figure differ a little.
        {mp3, "Mp3Song", -1, 0.1},
    };
    const int before = testsupport::openDescriptors();
    for (const auto &row : rows) {
        songFile song(row.path);
        song.load(nullptr);
        ASSERT_TRUE(song.loaded) << row.path;
        EXPECT_EQ(song.metadata.getText("TIT2"), row.title) << row.path;
        if (row.size >= 0) {
            EXPECT_EQ(song.size, row.size) << row.path;
        }
        const double probed =
            std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + row.path + "'"));
        EXPECT_NEAR(song.length, probed, row.tolerance) << row.path;
    }
    EXPECT_NEAR(soxiSeconds(flac), 3.0, 1e-9);
    EXPECT_EQ(testsupport::openDescriptors(), before);
}

TEST_F(SongFilePeer, AFlacDecoderClosesOnlyItsDuplicate) {
    const std::string wav = makeWav(dir, "tone.wav", 1, 44100, 2);
    const std::string flac = dir.file("tone.flac");
    run("flac --silent -o " + flac + " " + wav);
    std::FILE *mine = std::fopen(flac.c_str(), "rb");
    ASSERT_TRUE(mine);
    const int before = testsupport::openDescriptors();
    songFile song(flac);
    song.load(mine);
    EXPECT_TRUE(song.loaded);
    EXPECT_EQ(song.size, 44100);
    EXPECT_EQ(testsupport::openDescriptors(), before);
    // The caller's stream is still open and usable.
    ASSERT_EQ(std::fseek(mine, 0, SEEK_SET), 0);
    char head[4] = {};
    EXPECT_EQ(std::fread(head, 1, 4, mine), 4u);
    EXPECT_EQ(std::string(head, 4), "fLaC");
    std::fclose(mine);
}

} // namespace
