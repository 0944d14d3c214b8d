// Vorbis comments into frame-keyed values: the key table, numbers and totals,
// ratings, cover art, unknown keys and the warnings they log.

#include "metadata/metaValue.h"
#include "metadata/metadata.h"
#include "metadata/vorbisComments.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <vorbis/codec.h>

#include <string>
#include <vector>

namespace {

// One text per entry: frame ID, the value kind and its field list.
template <class T>
bool describeAs(const char *kind, const metadata::metaValue_base *v, std::string &out) {
    // Returns false on a kind mismatch so that describe can try the next kind. On a match it
    // appends the kind's name and then each field after a "|".
    const auto *typed = dynamic_cast<const metadata::metaValue<T> *>(v);
    if (!typed)
        return false;
    out += kind;
    for (const uniString::utf8 &f : typed->fields())
        out += "|" + f.toStdString();
    return true;
}

// Entries come out in the metadata's own iteration order, which the expected lists show as sorted
// frame IDs, with equal IDs in the order they were added. A value of none of the five kinds ends
// with "?".
std::vector<std::string> describe(const metadata &tags) {
    std::vector<std::string> out;
    for (const auto &entry : tags) {
        std::string line = entry.first + " ";
        const metadata::metaValue_base *v = entry.second.get();
        if (!describeAs<ID3V2::textList>("text", v, line) &&
            !describeAs<ID3V2::part_t>("part", v, line) &&
            !describeAs<ID3V2::popularimeter_t>("popm", v, line) &&
            !describeAs<ID3V2::picture_t>("pic", v, line) &&
            !describeAs<ID3V2::userText_t>("txxx", v, line))
            line += "?";
        out.push_back(line);
    }
    return out;
}

// Converts the comments of one file, in order, then finishes.
std::vector<std::string> convert(const std::vector<std::string> &comments,
                                 const std::string &prefix = "[FLAC]") {
    // A fresh converter is used for each call because it holds numbers, totals and cover art
    // across lines. Those values are combined regardless of the order in which their lines arrive.
    vorbisCommentConverter converter;
    metadata tags;
    for (const std::string &c : comments)
        convertCommentLine(converter, c, tags, prefix);
    // finish runs once, after the last line, since a total or MIME type may come after the line it
    // belongs with.
    converter.finish(tags);
    return describe(tags);
}

typedef std::vector<std::string> lines;

// Keys match without regard to letter case, and inner spaces count ("Album Artist" maps). Several
// keys share one frame, and repeats keep their order. An unknown key becomes a TXXX entry whose
// description is the upper-cased key.
TEST(VorbisComments, KeysMapThroughTheTable) {
    const struct {
        lines comments;
        lines expected;
    } rows[] = {
        {{"title=Intro"}, {"TIT2 text|Intro"}},
        {{"Album Artist=The Band"}, {"TPE2 text|The Band"}},
        {{"ALBUMARTIST=A", "BAND=B", "PERFORMER=C"}, {"TPE2 text|A", "TPE2 text|B", "TPE2 text|C"}},
        {{"artist=One", "ARTIST=Two"}, {"TPE1 text|One", "TPE1 text|Two"}},
        {{"COMMENT=nice", "LYRICS=la la"}, {"COMM text|nice", "USLT text|la la"}},
        {{"DATE=1999", "GENRE=Rock", "ISRC=X1", "BPM=120"},
         {"TBPM text|120", "TCON text|Rock", "TSRC text|X1", "TYER text|1999"}},
        {{"organisation=L", "publisher=P", "Encoder Settings=-q5"},
         {"TPUB text|L", "TPUB text|P", "TSSE text|-q5"}},
        // Neither key nor value is trimmed; the first "=" splits.
        {{"a=b=c"}, {"TXXX txxx|A|b=c"}},
        {{"TITLE= padded "}, {"TIT2 text| padded "}},
        {{"TITLE="}, {"TIT2 text|"}},
        {{"\xc3\xa9title=x"}, {"TXXX txxx|\xc3\xa9TITLE|x"}},
        {{"replaygain_track_gain=-6.41 dB"}, {"TXXX txxx|REPLAYGAIN_TRACK_GAIN|-6.41 dB"}},
    };
    for (const auto &row : rows)
        EXPECT_EQ(convert(row.comments), row.expected) << row.comments[0];
    // The key table has exactly 36 entries, so a change to it must update this count.
    EXPECT_EQ(vorbisKeyTable().size(), 36u);
}

// The first TRACKNUMBER or TRACK wins, and so does the first total. Text after a slash is dropped
// and leading zeros vanish; a non-number gives 0, and overflow gives 2147483647. A total with no
// number makes no entry, and DISC, DISKNUMBER and DISCNUMBER all fill TPOS.
TEST(VorbisComments, NumbersAndTotalsMakeOnePartValue) {
    const struct {
        lines comments;
        lines expected;
    } rows[] = {
        {{"TOTALTRACKS=12", "TRACKNUMBER=03"}, {"TRCK part|3/12"}},
        {{"TRACKNUMBER=3", "TOTALTRACKS=12"}, {"TRCK part|3/12"}},
        {{"TRACKNUMBER=5"}, {"TRCK part|5"}},
        {{"TRACKNUMBER=3/12"}, {"TRCK part|3"}},
        {{"TRACKNUMBER=1", "TRACK=2"}, {"TRCK part|1"}},
        {{"TRACKNUMBER=1", "TRACK=2", "TOTALTRACKS=9", "TOTALTRACKS=10"}, {"TRCK part|1/9"}},
        {{"TRACKNUMBER=side A"}, {"TRCK part|0"}},
        {{"TRACKNUMBER=99999999999999999999"}, {"TRCK part|2147483647"}},
        {{"TOTALTRACKS=12"}, {}},
        {{"DISC=2"}, {"TPOS part|2"}},
        {{"TOTALDISCS=3"}, {}},
        {{"DISKNUMBER=1", "TOTALDISKS=2", "DISCNUMBER=4"}, {"TPOS part|1/2"}},
        // finish adds the disc before the track.
        {{"TRACK=7", "DISC=1"}, {"TPOS part|1", "TRCK part|7"}},
    };
    for (const auto &row : rows)
        EXPECT_EQ(convert(row.comments), row.expected) << ::testing::PrintToString(row.comments);
}

// The rating is read as a leading integer after spaces, so " 17x" gives 17 and "five" gives 0.
// Anything above 255 or below zero becomes 255, and the email and counter fields stay empty.
TEST(VorbisComments, RatingsAreLimitedTo255) {
    const struct {
        const char *value;
        const char *rating;
    } rows[] = {{"300", "255"}, {"-4", "255"}, {"128", "128"}, {"0", "0"},
                {"five", "0"},  {" 17x", "17"}, {"255", "255"}, {"99999999999999", "255"}};
    for (const auto &row : rows)
        EXPECT_EQ(convert({std::string("RATING=") + row.value}),
                  lines{std::string("POPM popm||") + row.rating + "|"})
            << row.value;
}

// The picture comes from the first COVERART and the first COVERARTMIME, in either order. With no
// data there is no picture, and a missing MIME type leaves that field empty. The type is always 3
// and the description "Cover Art".
TEST(VorbisComments, CoverArtNeedsItsDataButNotItsMimeType) {
    const struct {
        lines comments;
        lines expected;
    } rows[] = {
        {{"COVERARTMIME=image/png", "COVERART=iVBORw0K"}, {"APIC pic|image/png|3|Cover Art|iVBORw0K"}},
        {{"COVERART=iVBORw0K", "COVERARTMIME=image/png"}, {"APIC pic|image/png|3|Cover Art|iVBORw0K"}},
        {{"COVERART=AAAA"}, {"APIC pic||3|Cover Art|AAAA"}},
        {{"COVERARTMIME=image/png"}, {}},
        {{"COVERART=AAAA", "COVERART=BBBB", "COVERARTMIME=image/gif", "COVERARTMIME=image/png"},
         {"APIC pic|image/gif|3|Cover Art|AAAA"}},
    };
    for (const auto &row : rows)
        EXPECT_EQ(convert(row.comments), row.expected) << ::testing::PrintToString(row.comments);
}

// LogCapture collects the warnings and flush makes them readable. Unknown and empty keys are
// logged with their value, and replay-gain keys of any case pass without a warning. A line without
// "=" adds nothing but a warning, and a line break in a value is logged as the two characters
// "\n".
TEST(VorbisComments, UnknownKeysAndBadLinesAreLogged) {
    testsupport::LogCapture log;
    EXPECT_EQ(convert({"MOOD=calm"}, "[OGG]"), lines{"TXXX txxx|MOOD|calm"});
    EXPECT_EQ(convert({"=orphan"}), lines{"TXXX txxx||orphan"});
    EXPECT_EQ(convert({"no equals sign"}, "[OGG]"), lines{});
    EXPECT_EQ(convert({"Replaygain_Track_Gain=+1.5 dB"}), lines{"TXXX txxx|REPLAYGAIN_TRACK_GAIN|+1.5 dB"});
    // A line break inside a value cannot start a log line of its own.
    EXPECT_EQ(convert({"NOTE=one\ntwo"}), lines{"TXXX txxx|NOTE|one\ntwo"});
    log.flush();
    EXPECT_EQ(log.lines(), (lines{
                               "W\tmsg:[OGG] Metadata key=MOOD value=calm cannot be mapped",
                               "W\tmsg:[FLAC] Metadata key= value=orphan cannot be mapped",
                               "W\tmsg:[FLAC] Bad metadata line in FLAC file no equals sign",
                               "W\tmsg:[FLAC] Metadata key=NOTE value=one\\ntwo cannot be mapped",
                           }));
}

TEST(VorbisComments, ReplayGainCommentReachesTheGainLookup) {
    vorbisCommentConverter converter;
    metadata tags;
    convertCommentLine(converter, "replaygain_track_gain=-6.41 dB", tags, "[OGG]");
    double gain = 0;
    // The gain is found without finish being called, read as a number from the TXXX text "-6.41
    // dB".
    ASSERT_TRUE(tags.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -6.41);
}

TEST(VorbisComments, OggListIsReadInOrderUpToEachZeroByte) {
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbisCommentConverter converter;
    metadata tags;
    // A null list and an empty list both return false and add nothing. A filled list returns true.
    EXPECT_FALSE(OGG_readComments(converter, nullptr, tags));
    EXPECT_FALSE(OGG_readComments(converter, &vc, tags));
    vorbis_comment_add(&vc, "TRACKNUMBER=2");
    vorbis_comment_add(&vc, "ARTIST=First");
    vorbis_comment_add(&vc, "ARTIST=Second");
    EXPECT_TRUE(OGG_readComments(converter, &vc, tags));
    converter.finish(tags);
    EXPECT_EQ(describe(tags), (lines{"TPE1 text|First", "TPE1 text|Second", "TRCK part|2"}));
    // vorbis_comment_clear frees the copies of the strings that vorbis_comment_add made.
    vorbis_comment_clear(&vc);
}

TEST(VorbisComments, FlacEntriesAndPictures) {
    vorbisCommentConverter converter;
    metadata tags;
    // An entry stops at its zero byte and never runs past its length.
    unsigned char withZero[] = "TITLE=Song\0junk";
    // The length leaves out the literal's final zero but still covers "junk". The entry
    // nonetheless ends at the zero after "Song", so "junk" is never read.
    FLAC_readComments(converter, {sizeof withZero - 1, withZero}, tags);
    unsigned char unterminated[] = {'A', 'L', 'B', 'U', 'M', '=', 'X', 'Y'};
    // A length of 7 covers "ALBUM=X" only, so "Y" is not read even though the array has no zero
    // byte.
    FLAC_readComments(converter, {6 + 1, unterminated}, tags);

    FLAC__byte pixels[] = {0x00, 0xFF, 0x80, 0x7F};
    FLAC__byte description[] = "front";
    char mime[] = "image/jpeg";
    // Value-initialised so that the fields the test does not set are zero. The back-cover type
    // shows as 4 and the pixel bytes as base64 text in the APIC entry.
    FLAC__StreamMetadata_Picture picture{};
    picture.type = FLAC__STREAM_METADATA_PICTURE_TYPE_BACK_COVER;
    picture.mime_type = mime;
    picture.description = description;
    picture.data = pixels;
    picture.data_length = sizeof pixels;
    FLAC_readPicture(picture, tags);
    EXPECT_EQ(describe(tags),
              (lines{"APIC pic|image/jpeg|4|front|AP+Afw==", "TALB text|X", "TIT2 text|Song"}));
}

TEST(VorbisComments, ToUpperTouchesAsciiLettersOnly) {
    // Only the ASCII letters a to z change, and the non-ASCII bytes, digits and punctuation pass
    // through. Both the uniString::utf8 and the std::string overloads behave this way.
    EXPECT_EQ(toUpper(uniString::utf8("abc xyz-09_\xc3\xa9\xff")), uniString::utf8("ABC XYZ-09_\xc3\xa9\xff"));
    EXPECT_EQ(toUpper(std::string("Album Artist")), "ALBUM ARTIST");
}

} // namespace
