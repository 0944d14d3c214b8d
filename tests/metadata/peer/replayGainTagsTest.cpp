// The FLAC and Ogg replay-gain writers and the Ogg comment editor on files
// made by flac, oggenc and libogg, checked with metaflac, vorbiscomment,
// ogginfo and oggdec.

#include <gtest/gtest.h>

#include "metadata/replayGainTags.h"
#include "support/testSupport.h"

#include <ogg/ogg.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testsupport::readFile;
using testsupport::runCommand;
using testsupport::thrownText;

// One Ogg page: its serial, granule, beginning and end flags, and its raw header-plus-body bytes,
// so pages can be compared byte for byte.
struct page {
    long serial;
    int64_t granule;
    bool bos, eos;
    std::string bytes;
};

// Hands the whole buffer to the libogg sync state at once and takes pages until pageout stops
// returning 1. Trailing bytes that do not form a complete page yield no page.
std::vector<page> pagesOf(const std::string &bytes)
{
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    char *buf = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
    std::memcpy(buf, bytes.data(), bytes.size());
    ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    std::vector<page> pages;
    ogg_page og;
    while (ogg_sync_pageout(&sync, &og) == 1)
        pages.push_back({ogg_page_serialno(&og), ogg_page_granulepos(&og), ogg_page_bos(&og) != 0,
                         ogg_page_eos(&og) != 0,
                         std::string(reinterpret_cast<char *>(og.header), og.header_len) +
                             std::string(reinterpret_cast<char *>(og.body), og.body_len)});
    // Frees the sync buffer that ogg_sync_buffer allocated.
    ogg_sync_clear(&sync);
    return pages;
}

class tagWriters : public ::testing::Test {
protected:
    // Skips every test when any of the seven tools is missing. Otherwise it makes 3.1 seconds of
    // repeatable stereo pink noise that every file is encoded from.
    void SetUp() override
    {
        for (const char *tool : {"sox", "flac", "metaflac", "oggenc", "oggdec", "vorbiscomment", "ogginfo"})
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " missing";
        wav = dir.file("n.wav");
        ASSERT_EQ(runCommand("sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 3.1 pinknoise vol 0.3").exitCode, 0);
    }

    std::string make(const std::string &name, const std::string &command)
    {
        const std::string path = dir.file(name);
        // The path is appended last, so command must end with the tool's output option.
        EXPECT_EQ(runCommand(command + " " + path).exitCode, 0) << command;
        return path;
    }
    std::string flac(const std::string &name, const std::string &args = "")
    {
        return make(name, "flac -s -f " + args + " " + wav + " -o");
    }
    std::string ogg(const std::string &name, int serial)
    {
        // The serial is chosen by the test, so pages can later be matched to their stream.
        return make(name, "oggenc -Q -s " + std::to_string(serial) + " " + wav + " -o");
    }


    static ino_t inode(const std::string &path)
    {
        struct stat st;
        // Returns 0 when stat fails. Comparing inodes tells a write in place from a rename over
        // the file.
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    testsupport::TempDir dir;
    std::string wav;
};

TEST_F(tagWriters, FlacInPlaceThroughTemporaryAndNewBlock)
{
    const std::string padded = flac("padded.flac");
    const std::string tight = flac("tight.flac", "--no-padding -T ARTIST=Someone");
    const std::string bare = flac("bare.flac");
    // The three FLAC cases: default padding, no padding with a comment already present, and no
    // comment block at all.
    ASSERT_EQ(runCommand("metaflac --remove --block-type=VORBIS_COMMENT " + bare).exitCode, 0);
    ::chmod(tight.c_str(), 0640);
    // The stored audio checksum of the padded file is the reference for all three, since they come
    // from the same WAV.
    const std::string md5 = runCommand("metaflac --show-md5sum " + padded).output;
    const ino_t paddedInode = inode(padded);
    const ino_t tightInode = inode(tight);

    for (const std::string &path : {padded, tight, bare})
        FLAC_addReplayGain(uniString::utf8(path), "-3.25 db");

    EXPECT_EQ(inode(padded), paddedInode);  // in place
    EXPECT_NE(inode(tight), tightInode);    // renamed over from the temporary file
    struct stat st;
    ASSERT_EQ(::stat(tight.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(runCommand("metaflac --export-tags-to=- " + tight).output,
              "ARTIST=Someone\nREPLAYGAIN_TRACK_GAIN=-3.25 db\n");
    EXPECT_EQ(runCommand("metaflac --export-tags-to=- " + bare).output, "REPLAYGAIN_TRACK_GAIN=-3.25 db\n");
    EXPECT_EQ(runCommand("metaflac --show-vendor-tag " + bare).output, "vendor=orvid\n");
    for (const std::string &path : {padded, tight, bare}) {
        // flac -t decodes the whole file, so the audio frames are still intact.
        EXPECT_EQ(runCommand("flac -s -t " + path).exitCode, 0) << path;
        EXPECT_EQ(runCommand("metaflac --show-md5sum " + path).output, md5);
    }
    // A second write appends a second comment.
    FLAC_addReplayGain(uniString::utf8(bare), "1 db");
    EXPECT_EQ(runCommand("metaflac --export-tags-to=- " + bare).output,
              "REPLAYGAIN_TRACK_GAIN=-3.25 db\nREPLAYGAIN_TRACK_GAIN=1 db\n");
    // n.wav and the three FLAC files: no temporary file remains.
    EXPECT_EQ(testsupport::entriesIn(dir.path()), 4);
}

TEST_F(tagWriters, FlacRefusals)
{
    const std::string notFlac = dir.write("x.flac", std::string(5000, 'x'));
    EXPECT_EQ(thrownText([&] { FLAC_addReplayGain(uniString::utf8(notFlac), "1 db"); }),
              "FLAC_addReplayGain read failed for file " + notFlac + " FLAC__METADATA_CHAIN_STATUS_NOT_A_FLAC_FILE");
    EXPECT_EQ(readFile(notFlac), std::string(5000, 'x'));
    const std::string missing = dir.file("none/a.flac");
    EXPECT_EQ(thrownText([&] { FLAC_addReplayGain(uniString::utf8(missing), "1 db"); }),
              "FLAC_addReplayGain Could not open file " + missing + ": it does not exist");
    // n.wav and x.flac only; the missing file's directory was not created.
    EXPECT_EQ(testsupport::entriesIn(dir.path()), 2);
}

TEST_F(tagWriters, OggCommentAddedAudioUntouched)
{
    const std::string path = ogg("a.ogg", 4242);
    ASSERT_EQ(runCommand("vorbiscomment -a -t TITLE=Song " + path).exitCode, 0);
    const std::vector<page> before = pagesOf(readFile(path));
    // The raw decoded samples before the write, compared byte for byte after it.
    const std::string pcm = runCommand("oggdec -Q -R -o - " + path).output;
    OGG_addReplayGain(uniString::utf8(path), "-7.5 db");
    const std::vector<page> after = pagesOf(readFile(path));

    EXPECT_EQ(runCommand("vorbiscomment -l " + path).output, "TITLE=Song\nREPLAYGAIN_TRACK_GAIN=-7.5 db\n");
    const auto info = runCommand("ogginfo " + path, true);
    EXPECT_EQ(info.exitCode, 0);
    EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
    EXPECT_EQ(runCommand("oggdec -Q -R -o - " + path).output, pcm);
    // Same serial, same identification page, and the audio pages with the
    // same granules (the last one trimmed).
    ASSERT_EQ(after.size(), before.size());
    // The identification page is byte-identical; page 1, the comment page, is left out because it
    // changes.
    EXPECT_EQ(after[0].bytes, before[0].bytes);
    for (std::size_t i = 2; i < after.size(); ++i) {
        EXPECT_EQ(after[i].serial, 4242);
        EXPECT_EQ(after[i].granule, before[i].granule) << i;
        EXPECT_EQ(after[i].eos, before[i].eos) << i;
    }
    EXPECT_EQ(testsupport::entriesIn(dir.path()), 2);
}

TEST_F(tagWriters, OggChainedAndMultiplexedStreamsKept)
{
    const std::string first = ogg("one.ogg", 1);
    const std::string second = readFile(ogg("two.ogg", 2));
    // Two logical streams, serials 1 and 2, one after the other in one file.
    const std::string chained = dir.write("chained.ogg", readFile(first) + second);
    OGG_addReplayGain(uniString::utf8(chained), "2 db");
    const std::string out = readFile(chained);
    ASSERT_GT(out.size(), second.size());
    // The second stream's bytes stay unchanged at the end of the file.
    EXPECT_EQ(out.substr(out.size() - second.size()), second);
    EXPECT_NE(runCommand("vorbiscomment -l " + chained).output.find("REPLAYGAIN_TRACK_GAIN=2 db"), std::string::npos);

    // A foreign stream multiplexed beside the Vorbis stream: its beginning
    // page after the Vorbis one, then one data page after every Vorbis page.
    const std::vector<page> vorbis = pagesOf(readFile(first));
    ogg_stream_state foreign;
    // The foreign stream gets serial 99, and one packet per page; flush forces each packet onto
    // its own page.
    ogg_stream_init(&foreign, 99);
    std::vector<std::string> foreignPages;
    for (int i = 0; i < static_cast<int>(vorbis.size()); ++i) {
        std::string body = "foreign packet " + std::to_string(i);
        ogg_packet op{};
        op.packet = reinterpret_cast<unsigned char *>(&body[0]);
        op.bytes = static_cast<long>(body.size());
        op.b_o_s = i == 0;
        op.e_o_s = i + 1 == static_cast<int>(vorbis.size());
        op.granulepos = i;
        op.packetno = i;
        ogg_stream_packetin(&foreign, &op);
        ogg_page og;
        ASSERT_EQ(ogg_stream_flush(&foreign, &og), 1);
        foreignPages.push_back(std::string(reinterpret_cast<char *>(og.header), og.header_len) +
                               std::string(reinterpret_cast<char *>(og.body), og.body_len));
    }
    ogg_stream_clear(&foreign);
    std::string muxed;
    for (std::size_t i = 0; i < vorbis.size(); ++i)
        muxed += vorbis[i].bytes + foreignPages[i];
    const std::string muxPath = dir.write("mux.ogg", muxed);
    OGG_addReplayGain(uniString::utf8(muxPath), "-1 db");
    std::vector<std::string> foreignAfter;
    std::size_t firstForeign = 0, index = 0;
    for (const page &p : pagesOf(readFile(muxPath))) {
        if (p.serial == 99) {
            if (foreignAfter.empty())
                firstForeign = index;
            foreignAfter.push_back(p.bytes);
        }
        ++index;
    }
    // The foreign pages must come back byte-identical and in order.
    EXPECT_EQ(foreignAfter, foreignPages);
    EXPECT_EQ(firstForeign, 1u);  // the beginning pages stay together
    // n.wav, one.ogg, two.ogg, chained.ogg and mux.ogg: no temporary files.
    EXPECT_EQ(testsupport::entriesIn(dir.path()), 5);
}

TEST_F(tagWriters, OggRefusalsLeaveNoTemporaryFile)
{
    // A comment long enough to spread the comment header over two pages;
    // the copy is cut inside the second, which also holds the setup header.
    const std::string big = ogg("big.ogg", 5);
    // 70000 bytes is more than one Ogg page body can hold (255 segments of up to 255 bytes, 65025
    // bytes), so the comment header spans pages.
    ASSERT_EQ(runCommand("vorbiscomment -a -t BIG=" + std::string(70000, 'b') + " " + big).exitCode, 0);
    const std::string good = readFile(big);
    const std::vector<page> pages = pagesOf(good);
    ASSERT_GT(pages.size(), 3u);
    // A granule of 0 shows the third page still holds header data.
    ASSERT_EQ(pages[2].granule, 0);
    // Keeps the first two pages and half of the third, so the Vorbis headers end early.
    const std::string cut = good.substr(0, pages[0].bytes.size() + pages[1].bytes.size() + pages[2].bytes.size() / 2);
    // FLAC inside Ogg: a valid Ogg stream but not Vorbis.
    const std::string flacOgg = make("f.ogg", "flac -s -f --ogg " + wav + " -o");
    struct {
        std::string name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"zeros.ogg", std::string(100000, '\0'), "Input is not an Ogg bitstream."},
        {"empty.ogg", "", "Input truncated or empty."},
        {"f.ogg", readFile(flacOgg), "Ogg bitstream does not contain a supported data-type."},
        {"cut.ogg", cut, "EOF before end of Vorbis headers."},
    };
    for (const auto &c : cases) {
        const std::string path = dir.write(c.name, c.bytes);
        // Each refusal must give vcedit_open's message and leave the file unchanged.
        EXPECT_EQ(thrownText([&] { OGG_addReplayGain(uniString::utf8(path), "1 db"); }),
                  "OGG_addReplayGain vcedit_open() " + c.text);
        EXPECT_EQ(readFile(path), c.bytes);
    }
    // n.wav, big.ogg, f.ogg, zeros.ogg, empty.ogg and cut.ogg. f.ogg was rewritten with its own
    // bytes, and no temporary file remains.
    EXPECT_EQ(testsupport::entriesIn(dir.path()), 6);

    // A setup header that libvorbis refuses (its codebooks overwritten, the
    // page checksum made right again): the rewrite goes on without block
    // sizes and never crashes.
    const std::vector<page> plain = pagesOf(readFile(ogg("plain.ogg", 6)));
    std::string second = plain[1].bytes;
    // An Ogg page header is 27 fixed bytes plus a segment table whose length is at byte 26.
    const std::size_t headerLength = 27 + static_cast<unsigned char>(second[26]);
    // Overwrites the second half of the setup page's body with 0x55.
    for (std::size_t i = headerLength + (second.size() - headerLength) / 2; i < second.size(); ++i)
        second[i] = '\x55';
    ogg_page og;
    og.header = reinterpret_cast<unsigned char *>(&second[0]);
    og.header_len = static_cast<long>(headerLength);
    og.body = og.header + headerLength;
    og.body_len = static_cast<long>(second.size() - headerLength);
    // Recomputes the CRC so the page itself is valid and only its contents are wrong.
    ogg_page_checksum_set(&og);
    std::string damaged = plain[0].bytes + second;
    for (std::size_t i = 2; i < plain.size(); ++i)
        damaged += plain[i].bytes;
    const std::string damagedPath = dir.write("damaged.ogg", damaged);
    (void)thrownText([&] { OGG_addReplayGain(uniString::utf8(damagedPath), "1 db"); });
    // plain.ogg and damaged.ogg bring the count to 8, so even the damaged rewrite leaves no
    // temporary file.
    EXPECT_EQ(testsupport::entriesIn(dir.path()), 8);
}

} // namespace
