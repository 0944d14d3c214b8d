// The option store: conversions from and to text, instance slots, clear and
// reads from other threads during changes.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"

namespace {

struct conversionCase {
    const char *key;
    const char *text;
    const char *listed;
};

// Stores the text in instance 1 and reads that slot back as text, so the result shows how the
// row's type converted it.
std::string listedAfterAssign(config &cfg, const char *key, const char *text)
{
    const optionEntry &row = cfg.mainTable().at(key);
    row.assign(1, text);
    return row.valueAsText(1).toStdString();
}

} // namespace

TEST(OptionStore, ConversionsFromAndToText)
{
    // Worked examples: atoi reads "0x1" as 0, so the flag lists 0, and reads "3x" as 3, so it
    // lists 1. A port keeps the low 16 bits: -25536 + 65536 = 40000 and 70000 - 65536 = 4464. An
    // unsigned -1 wraps to 2^32 - 1.
    const conversionCase cases[] = {
        // flags: atoi not 0
        {"usemetadata", "true", "0"},
        {"usemetadata", "yes", "0"},
        {"usemetadata", "", "0"},
        {"usemetadata", "0x1", "0"},
        {"usemetadata", "2", "1"},
        {"usemetadata", "-1", "1"},
        {"usemetadata", "3x", "1"},
        // integers: atoi
        {"bitrate", "12abc", "12"},
        {"bitrate", "abc", "0"},
        {"bitrate", " -5", "-5"},
        {"bitrate", "007", "7"},
        {"bitrate", " 12 kbit", "12"},
        {"bitrate", "+42", "42"},
        // port: low 16 bits, written unsigned
        {"serverport", "40000", "40000"},
        {"serverport", "-25536", "40000"},
        {"serverport", "70000", "4464"},
        // unsigned
        {"xfade", "-1", "4294967295"},
        // reals: atof, at most 6 significant digits
        {"enhancereplaygain", "1e3", "1000"},
        {"enhancereplaygain", "0.123456789", "0.123457"},
        {"enhancereplaygain", "6.50", "6.5"},
        {"enhancereplaygain", "0.00001", "1e-05"},
        {"enhancereplaygain", "123456789", "1.23457e+08"},
        {"enhancereplaygain", "loud", "0"},
        // protocol: any number
        {"outprotocol", "7", "7"},
        // text: byte for byte
        {"genre", "Rock # my genre", "Rock # my genre"},
        {"genre", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const conversionCase &c : cases) {
        // Each case gets a fresh config, so no earlier assignment is left in the next case's slot.
        config cfg;
        EXPECT_EQ(listedAfterAssign(cfg, c.key, c.text), c.listed) << c.key << " = '" << c.text << "'";
    }
}

TEST(OptionStore, TypedReadsAfterConversion)
{
    config cfg;
    const config::optionTable &t = cfg.mainTable();
    t.at("serverport").assign(1, "40000");
    t.at("xfade").assign(0, "-1");
    t.at("usemetadata").assign(0, "yes");
    t.at("outprotocol").assign(2, "3");
    // The typed accessor gives the stored 16 bits signed: 40000 - 65536 = -25536, though the row
    // lists them as 40000.
    EXPECT_EQ(cfg.serverport(1), -25536);
    EXPECT_EQ(cfg.xfade(), 4294967295u);
    EXPECT_FALSE(cfg.usemetadata());
    EXPECT_EQ(cfg.outprotocol(2), outProtocol::zarnoph21);
}

TEST(OptionStore, MultiInstanceSlotsFillWithTheDefault)
{
    config cfg;
    const optionEntry &bitrate = cfg.mainTable().at("bitrate");
    // Assigning instance 3 grows the store to four slots. Slots 0 to 2 hold the default, and an
    // index past the count, such as 9, also lists the default.
    bitrate.assign(3, "128000");
    EXPECT_EQ(bitrate.count(), 4u);
    EXPECT_EQ(bitrate.valueAsText(0).toStdString(), "96000");
    EXPECT_EQ(bitrate.valueAsText(2).toStdString(), "96000");
    EXPECT_EQ(bitrate.valueAsText(9).toStdString(), "96000");
    EXPECT_EQ(cfg.bitrate(3), 128000);

    // After clear the count is 0 and every instance, 3 included, falls back to the default.
    bitrate.clear();
    EXPECT_EQ(bitrate.count(), 0u);
    EXPECT_EQ(cfg.bitrate(3), 96000);
}

TEST(OptionStore, SingleOptionsIgnoreTheInstance)
{
    config cfg;
    const optionEntry &shuffle = cfg.mainTable().at("shuffle");
    EXPECT_EQ(shuffle.valueAsText(0).toStdString(), "1");
    // A single option has one slot: instance 5 writes it and instance 7 reads it.
    shuffle.assign(5, "0");
    EXPECT_EQ(cfg.shuffle(), 0);
    EXPECT_EQ(shuffle.valueAsText(7).toStdString(), "0");
    EXPECT_EQ(shuffle.count(), 1u);

    // Clear restores the default but keeps the one slot, unlike a multi option, whose count drops
    // to 0.
    shuffle.clear();
    EXPECT_EQ(cfg.shuffle(), 1);
    EXPECT_EQ(shuffle.count(), 1u);
}

TEST(OptionStore, EndpointSettersStoreWithoutConversion)
{
    config cfg;
    // The setter takes the already converted 16-bit value, which lists unsigned as 40000, the same
    // as the text "40000" would.
    cfg.set_serverport(2, static_cast<std::int16_t>(-25536));
    cfg.set_endpointname(2, "b");
    cfg.set_outprotocol(3, outProtocol::zarnoph20);
    EXPECT_EQ(cfg.mainTable().at("serverport").valueAsText(2).toStdString(), "40000");
    EXPECT_EQ(cfg.endpointname(2).toStdString(), "b");
    EXPECT_EQ(cfg.endpointname(1).toStdString(), "");
    // Setting instance 3 grows outprotocol to four slots, and the unset slot 1 reads the default
    // ranzel1.
    EXPECT_EQ(cfg.mainTable().at("outprotocol").count(), 4u);
    EXPECT_EQ(cfg.outprotocol(1), outProtocol::ranzel1);
}

TEST(OptionStore, CaptureSwitch)
{
    config cfg;
    cfg.setCaptureOn();
    EXPECT_TRUE(cfg.capture());
    cfg.setCaptureOff();
    EXPECT_FALSE(cfg.capture());
}

// Readers on other threads see either the old or the new text, never a torn
// or released one (run under the thread sanitizer to check the locking).
TEST(OptionStore, ReadersSeeWholeValuesWhileTheMainThreadChangesThem)
{
    config cfg;
    const std::string a(200, 'a');
    // The two values differ in length as well as content, so a read that mixes old and new bytes
    // matches neither.
    const std::string b(300, 'b');
    const optionEntry &title = cfg.mainTable().at("streamtitle");
    title.assign(0, a);

    std::atomic<bool> done(false);
    std::atomic<int> bad(0);
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                const std::string seen = cfg.streamtitle().toStdString();
                if (seen != a && seen != b)
                    ++bad;
            }
        });
    }
    // The main thread alternates b and a 2000 times. done is set only after the loop, and the
    // readers are joined before bad is read.
    for (int i = 0; i < 2000; ++i)
        title.assign(0, (i % 2) ? a : b);
    done = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}
