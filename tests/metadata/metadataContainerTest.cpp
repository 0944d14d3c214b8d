// The song metadata container: entry order, reading operations, the track
// gain, copies with the encoder stamp, and the text cleaners beside it.

#include "metadata/frameValueTable.h"
#include "metadata/metaValue.h"
#include "metadata/metadata.h"
#include "metadata/metadataText.h"

#include "config/config.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

std::unique_ptr<metadata::metaValue_base> value(const char *frameId, std::initializer_list<const char *> texts) {
    ID3V2::fieldList frameFields;
    for (const char *t : texts)
        frameFields.push_back(uniString::utf8(t));
    return makeFrameValue(frameId, frameFields);
}

// key=one-line text for every entry, in iteration order.
std::vector<std::string> entries(const metadata &m) {
    std::vector<std::string> out;
    for (const auto &e : m)
        out.push_back(e.first + "=" + metadata::valueToString(e.second.get()).toStdString());
    return out;
}

std::string bytesOf(const uniString::utf8 &text) { return text.toStdString(); }

} // namespace

TEST(MetadataContainer, KeyOrderAndRepeatedKeys) {
    metadata m;
    m.insert("TIT2", value("TIT2", {"title"}));
    m.insert("TXXX", value("TXXX", {"A", "first"}));
    m.insert("APIC", value("APIC", {"image/png", "3", "", "AQID"}));
    m.insert("TXXX", value("TXXX", {"B", "second"}));
    m.insert("COMM", value("COMM", {"eng", "", "c"}));
    m.insert("TENC", value("TENC", {"enc"}));
    m.insert("TALB", value("TALB", {"album"}));
    EXPECT_EQ(entries(m), (std::vector<std::string>{"APIC=AQID", "COMM=c", "TALB=album", "TENC=enc",
                                                    "TIT2=title", "TXXX=first", "TXXX=second"}));
    EXPECT_EQ(bytesOf(m.getText("TXXX")), "first");
    EXPECT_EQ(m.get("TXXX")->toString(), m.getText("TXXX"));
}

TEST(MetadataContainer, MissingAndNullValues) {
    metadata m;
    EXPECT_EQ(m.get("TIT2"), nullptr);
    EXPECT_EQ(bytesOf(m.getText("TIT2")), "");
    EXPECT_FALSE(m.exists("TIT2"));
    EXPECT_TRUE(m.titleMissing());

    m.insert("TIT3", value("TIT3", {"sub"}));
    EXPECT_TRUE(m.titleMissing());

    m.insert("TPE1", nullptr);
    m.insert("TPE1", value("TPE1", {"second"}));
    EXPECT_TRUE(m.exists("TPE1"));
    EXPECT_EQ(m.get("TPE1"), nullptr);
    EXPECT_EQ(bytesOf(m.getText("TPE1")), "");  // the first value decides
    EXPECT_EQ(bytesOf(metadata::valueToXML("TPE1", nullptr)), "");
    EXPECT_EQ(bytesOf(metadata::valueToSimpleXML("artist", nullptr)), "");

    m.insert("TIT2", nullptr);
    EXPECT_FALSE(m.titleMissing());

    m.clear();
    EXPECT_TRUE(m.empty());
}

// A gain tag holds a decimal number of dB, as taggers write it; any other
// text (a hexadecimal number, a word, nothing) is a tag without a gain: NaN,
// which the gain stage counts as none.
TEST(MetadataContainer, ReplayGainReadings) {
    const double none = std::nan("");
    struct {
        const char *description;
        const char *text;
        bool found;
        double gain;
    } cases[] = {
        {"replaygain_track_gain", "-6.20 dB", true, -6.2},
        {"REPLAYGAIN_TRACK_GAIN", "+1.5 dB", true, 1.5},
        {"replaygain_track_gain", "  -6.5 db", true, -6.5},
        {"replaygain_track_gain", "+3", true, 3.0},
        {"replaygain_track_gain", "3.00 dB", true, 3.0},
        {"replaygain_track_gain", "-7.03dB ", true, -7.03},
        {"replaygain_track_gain", "\t-2 DB", true, -2.0},
        {"replaygain_track_gain", "-6.4149 db", true, -6.4149},
        {"replaygain_track_gain", "1e-05 db", true, 1e-05},  // a tiny gain as earlier versions wrote it
        {"replaygain_track_gain", "0x1p3", true, none},
        {"replaygain_track_gain", "0x1p3 dB", true, none},
        {"replaygain_track_gain", "0x10", true, none},
        {"replaygain_track_gain", "nan", true, none},
        {"replaygain_track_gain", "inf dB", true, none},
        {"replaygain_track_gain", "-infinity", true, none},
        {"replaygain_track_gain", "1e999 dB", true, none},
        {"replaygain_track_gain", "n/a", true, none},
        {"replaygain_track_gain", "", true, none},
        {"replaygain_track_gain", "-6,5 dB", true, none},
        {"replaygain_track_gain", "-6.5 dB louder", true, none},
        {"replaygain_track_gain", "dB", true, none},
        {"Replaygain_Track_Gain", "-3 dB", false, 99.0},
        {"replaygain_track_gain ", "-3 dB", false, 99.0},
        {"replaygain_album_gain", "-3 dB", false, 99.0},
    };
    for (const auto &c : cases) {
        metadata m;
        m.insert("TXXX", value("TXXX", {c.description, c.text}));
        double gain = 99.0;
        EXPECT_EQ(m.getReplayGain(gain), c.found) << c.description << " " << c.text;
        if (std::isnan(c.gain))
            EXPECT_TRUE(std::isnan(gain)) << c.text << " gave " << gain;
        else
            EXPECT_DOUBLE_EQ(gain, c.gain) << c.description << " " << c.text;
        // A tag without a gain is still a tag: the calculator does not
        // measure the file again at every pass.
        EXPECT_EQ(m.hasReplayGain(), c.found);
    }
}

// A gain is written with two decimals and " dB", as the replay-gain
// convention has it, and reads back as that rounded number.
TEST(MetadataContainer, ReplayGainTextReadsBack) {
    const struct {
        double gain;
        const char *text;
        double readBack;
    } cases[] = {
        {-0.300003, "-0.30 dB", -0.3},   {-6.4149, "-6.41 dB", -6.41}, {-12.345678, "-12.35 dB", -12.35},
        {3.0, "3.00 dB", 3.0},            {64.82, "64.82 dB", 64.82},   {0.0, "0.00 dB", 0.0},
        {-0.004, "0.00 dB", 0.0},         {1e-05, "0.00 dB", 0.0},      {29.996, "30.00 dB", 30.0},
    };
    for (const auto &c : cases) {
        const std::string text = metadata::replayGainText(c.gain);
        EXPECT_EQ(text, c.text) << c.gain;
        metadata m;
        m.insert("TXXX", value("TXXX", {"replaygain_track_gain", text.c_str()}));
        double gain = 99.0;
        ASSERT_TRUE(m.getReplayGain(gain)) << text;
        EXPECT_DOUBLE_EQ(gain, c.readBack) << text;
    }
}

// The track peak is a plain number (no unit); what the gain stage does with
// odd ones (zero, negative, above full scale) is its own rule.
TEST(MetadataContainer, ReplayGainPeakFromUserText) {
    const double none = std::nan("");
    const struct {
        const char *description;
        const char *text;
        bool found;
        double peak;
    } cases[] = {
        {"replaygain_track_peak", "0.988251", true, 0.988251},
        {"REPLAYGAIN_TRACK_PEAK", " 1.000000 ", true, 1.0},
        {"REPLAYGAIN_TRACK_PEAK", "1.5", true, 1.5},
        {"REPLAYGAIN_TRACK_PEAK", "0", true, 0.0},
        {"REPLAYGAIN_TRACK_PEAK", "-0.5", true, -0.5},
        {"REPLAYGAIN_TRACK_PEAK", "1e300", true, 1e300},
        {"REPLAYGAIN_TRACK_PEAK", "0.5 dB", true, none},
        {"REPLAYGAIN_TRACK_PEAK", "", true, none},
        {"REPLAYGAIN_TRACK_PEAK", "nan", true, none},
        {"REPLAYGAIN_TRACK_PEAK", "0x1p-1", true, none},
        {"REPLAYGAIN_TRACK_GAIN", "-3 dB", false, 99.0},
        {"replaygain_album_peak", "0.5", false, 99.0},
        {"Replaygain_Track_Peak", "0.5", false, 99.0},
    };
    for (const auto &c : cases) {
        metadata m;
        m.insert("TXXX", value("TXXX", {c.description, c.text}));
        double peak = 99.0;
        EXPECT_EQ(m.getReplayGainPeak(peak), c.found) << c.description << " " << c.text;
        if (std::isnan(c.peak))
            EXPECT_TRUE(std::isnan(peak)) << c.text << " gave " << peak;
        else
            EXPECT_DOUBLE_EQ(peak, c.peak) << c.description << " " << c.text;
    }
}

TEST(MetadataContainer, ReplayGainTakesTheFirstMatchingUserText) {
    metadata m;
    m.insert("TXXX", value("TXXX", {"other", "1"}));
    m.insert("TXXX", nullptr);
    m.insert("TXXX", value("TPE1", {"replaygain_track_gain", "-9"}));  // a text list, not user text
    m.insert("TXXX", value("TXXX", {"REPLAYGAIN_TRACK_GAIN", "-4 dB"}));
    m.insert("TXXX", value("TXXX", {"replaygain_track_gain", "-8 dB"}));
    m.insert("COMM", value("TXXX", {"replaygain_track_gain", "-1 dB"}));
    double gain = 0;
    ASSERT_TRUE(m.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -4.0);
}

TEST(MetadataContainer, CopiesCarryTheEncoderStampOnce) {
    const std::string stamp = testsupport::onPlatform("Halvern QARB/posix(linux x86) v", "Halvern QARB/win32 v") +
                              getVersionString().toStdString();
    EXPECT_EQ(bytesOf(metadata::encoderStamp()), stamp);

    metadata source;
    source.insert("TIT2", value("TIT2", {"Song"}));
    source.insert("TRCK", value("TRCK", {"3/12"}));
    source.insert("TPE1", nullptr);

    const metadata copy(source);
    EXPECT_EQ(entries(copy), (std::vector<std::string>{"TENC=" + stamp, "TIT2=Song", "TRCK=3"}));
    EXPECT_EQ(bytesOf(copy.get("TRCK")->toXML("TRCK")), "<TRCK total=\"12\">3</TRCK>");
    EXPECT_NE(copy.get("TIT2"), source.get("TIT2"));  // values are cloned, not shared

    const metadata copyOfCopy(copy);
    EXPECT_EQ(entries(copyOfCopy), entries(copy));

    metadata assigned;
    assigned.insert("TALB", value("TALB", {"gone"}));
    assigned = copy;
    EXPECT_EQ(entries(assigned), entries(copy));
    assigned = assigned;  // self-assignment keeps everything
    EXPECT_EQ(entries(assigned), entries(copy));

    // The source's own encoder entry stays as it was.
    metadata tagged;
    tagged.insert("TENC", value("TENC", {"LAME"}));
    EXPECT_EQ(entries(metadata(tagged)), (std::vector<std::string>{"TENC=LAME"}));

    // A null encoder entry is not copied, so the copy gets the stamp.
    metadata nullEncoder;
    nullEncoder.insert("TENC", nullptr);
    EXPECT_EQ(entries(metadata(nullEncoder)), (std::vector<std::string>{"TENC=" + stamp}));
}

TEST(MetadataText, Latin1ToUtf8) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"caf\xE9", "caf\xC3\xA9"},
        {"A\x01" "B", "AB"},
        {"\x7F", "\x7F"},
        {"\t\n\r", "\t\n\r"},
        {"\x80\xBF\xC0\xFF", "\xC2\x80\xC2\xBF\xC3\x80\xC3\xBF"},
        {std::string("a\0b", 3), "ab"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bytesOf(latin1ToUtf8(c.in)), c.out) << c.in;
}

TEST(MetadataText, CleanMetadataText) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain <x/>\t\r\n", "plain <x/>\t\r\n"},
        {"\xE9\xFF not utf-8", "\xE9\xFF not utf-8"},   // nothing dropped: returned as is
        {"A\x07\xC3\xA9", "A\xC3\xA9"},                 // bell removed, é kept
        {"\xE2\x82\xAC\x01", "\xC2\xAC"},               // € keeps only its low byte
        {"\xE9\x01", "\xC3\xA9"},                       // Latin-1 é read as raw bytes
        {std::string("a\0b", 3), "ab"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bytesOf(cleanMetadataText(c.in)), c.out) << c.in;
}
