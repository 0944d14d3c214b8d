// Playlist entries: loading tags, size and length once through the file's
// decoder, on a private stream, with the failure texts the playlist logs.

#include "audio/songFile.h"
#include "decoderTestSupport.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using namespace decodertest;

// One second of 16-bit stereo silence at 8 kHz: 32,000 bytes of data.
std::string smallWav() {
    return riff(chunk("fmt ", fmtBody(1, 2, 8000, 16)) + chunk("data", std::string(32000, '\0')));
}

std::string loadError(songFile &song, std::FILE *file) {
    try {
        song.load(file);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(SongFile, LoadsOnceThroughTheDecoderOfItsExtension) {
    testsupport::TempDir dir;
    // The factory lower-cases the extension.
    const std::string path = dir.write("tone.WAV", smallWav());
    songFile song(path);
    song.load(nullptr);
    EXPECT_TRUE(song.loaded);
    EXPECT_EQ(song.size, 32000);
    EXPECT_DOUBLE_EQ(song.length, 1.0);

    // A loaded entry reads nothing again, even when the file is gone.
    ::unlink(path.c_str());
    song.load(nullptr);
    EXPECT_TRUE(song.loaded);
    EXPECT_EQ(song.size, 32000);

    const songFile copy(song);
    EXPECT_EQ(copy.path, uniString::utf8(path));
    EXPECT_TRUE(copy.loaded);

    song.clear();
    EXPECT_TRUE(song.path.empty());
    EXPECT_FALSE(song.loaded);
    EXPECT_EQ(song.size, 0);
    EXPECT_EQ(song.length, 0.0);
    EXPECT_TRUE(song.metadata.empty());
}

TEST(SongFile, WorksOnADuplicateAndLeavesTheCallersStreamOpenWhereItWas) {
    testsupport::TempDir dir;
    const std::string path = dir.write("tone.wav", smallWav());
    std::FILE *mine = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(mine);
    ASSERT_EQ(std::fseek(mine, 0, SEEK_SET), 0);
    songFile song(path);
    song.load(mine);
    EXPECT_TRUE(song.loaded);
    EXPECT_EQ(song.size, 32000);
    // Still open and readable: the first bytes are the RIFF header.
    ASSERT_EQ(std::fseek(mine, 0, SEEK_SET), 0);
    char head[4] = {};
    EXPECT_EQ(std::fread(head, 1, 4, mine), 4u);
    EXPECT_EQ(std::string(head, 4), "RIFF");
    std::fclose(mine);
}

TEST(SongFile, TheCallersStreamReadsOnWhereItWasAfterALoad) {
    testsupport::TempDir dir;
    std::string samples(32000, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<char>(i * 7 + i / 251);
    const std::string bytes = riff(chunk("fmt ", fmtBody(1, 2, 8000, 16)) + chunk("data", samples));
    const std::string path = dir.write("tone.wav", bytes);
    std::FILE *mine = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(mine);
    // A buffer far smaller than the file, so later reads go to the descriptor.
    char buffer[512];
    ASSERT_EQ(std::setvbuf(mine, buffer, _IOFBF, sizeof buffer), 0);
    char head[4] = {};
    ASSERT_EQ(std::fread(head, 1, 4, mine), 4u);
    songFile song(path);
    song.load(mine);
    EXPECT_TRUE(song.loaded);
    // The rest comes out as it is in the file, past the stream's buffer too.
    std::string rest(bytes.size(), '\0');
    rest.resize(std::fread(&rest[0], 1, rest.size(), mine));
    EXPECT_TRUE(rest == bytes.substr(4)) << rest.size();
    std::fclose(mine);
}

TEST(SongFile, FailuresLeaveTheEntryNotLoaded) {
    testsupport::TempDir dir;
    const std::string notes = dir.write("notes.txt", "hello");
    const std::string noExtension = dir.write("README", "hello");
    const std::string missing = dir.file("gone/away.mp3");
    const std::string badWav = dir.write("bad.wav", "RIFF....WAVEjunk");
    // A device under an audio name: refused, never read.
    const std::string device = dir.file("zero.wav");
    ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);

    const struct {
        std::string path;
        std::string expected;
    } rows[] = {
        {notes, "There is no decoder registered for " + notes},
        {noExtension, "There is no decoder registered for " + noExtension},
        {missing, "could not open file " + missing + ": it does not exist"},
        {device, "could not open file " + device + ": it is not a regular file"},
    };
    for (const auto &row : rows) {
        songFile song(row.path);
        EXPECT_EQ(loadError(song, nullptr), row.expected);
        EXPECT_FALSE(song.loaded);
    }

    // A decoder failure passes through unchanged; earlier contents stay.
    songFile song(badWav);
    song.size = 7;
    EXPECT_NE(loadError(song, nullptr).find("WAV"), std::string::npos);
    EXPECT_FALSE(song.loaded);
    EXPECT_EQ(song.size, 7);
}

TEST(SongFile, ABadStreamGivesTheDupText) {
    testsupport::TempDir dir;
    const std::string path = dir.write("tone.wav", smallWav());
    // A memory stream has no descriptor to duplicate.
    char bytes[4] = {};
    std::FILE *broken = ::fmemopen(bytes, sizeof bytes, "rb");
    ASSERT_TRUE(broken);
    songFile song(path);
    EXPECT_EQ(loadError(song, broken), "load dup() failed for file " + path);
    EXPECT_FALSE(song.loaded);
    std::fclose(broken);
}

} // namespace
