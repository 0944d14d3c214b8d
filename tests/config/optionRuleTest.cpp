// The one check of option values, as the configuration file and the live
// option change (the admin API's setoptions) apply it: a value outside what
// its option takes is refused with file, line, key and value, or with an
// error that changes nothing; a mistyped key is named with the nearest one.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/runState.h"
#include "support/testSupport.h"

namespace {

std::vector<std::string> texts(const std::vector<uniString::utf8> &list)
{
    std::vector<std::string> out;
    for (const uniString::utf8 &m : list)
        out.push_back(m.toStdString());
    return out;
}

// The value an option lists (its pending value when one is held).
std::string listed(config &cfg, const std::string &key)
{
    return cfg
        .getOptions({key}, [](const config::optionTable::value_type &, const uniString::utf8 &value) { return value; })
        .toStdString();
}

struct valueCase {
    const char *key;    // as in the file; global keys are also sent through setoptions
    const char *value;  // as written after "="
    const char *stored; // what the option then lists; nullptr: refused
};

// Ports, numbers and flags take only values of their type and range;
// everything well formed is kept as before.
const valueCase valueCases[] = {
    {"xfade", "3", "3"},
    {"xfade", "0", "0"},
    {"xfade", "99999999999", nullptr},
    {"xfade", "abc", nullptr},
    {"xfade", "-1", nullptr},
    {"xfade", "3s", nullptr},
    {"shuffle", "0", "0"},
    {"shuffle", "-5", nullptr},
    {"shuffle", "2", nullptr},
    {"screenlog", "0", "0"},
    {"log", "abc", nullptr},
    {"log", "true", nullptr},
    {"usemetadata", "", nullptr},
    {"configrewrite", "2", "2"},
    {"configrewrite", "3", nullptr},
    {"djport", "8000", "8000"},
    {"djport", "0", "0"},
    {"djport", "65534", "65534"},
    {"djport", "65535", nullptr},  // its +1 would be out of range
    {"djport", "2147483647", nullptr},
    {"djport", "70000", nullptr},
    {"djport", "-1", nullptr},
    {"djport2", "65535", "65535"},
    {"adminport", "0", "0"},
    {"adminport", "8080", "8080"},
    {"adminport", "abc", nullptr},
    {"adminport", "70000", nullptr},
    {"flashpolicyserverport", "65536", nullptr},
    {"capturechannels", "3", nullptr},
    // A DJ's idle limit: 0 would drop every DJ within a second.
    {"autodumpsourcetime", "1", "1"},
    {"autodumpsourcetime", "86400", "86400"},
    {"autodumpsourcetime", "0", nullptr},
    {"autodumpsourcetime", "86401", nullptr},
    {"xfadethreshold", "1e3", "1000"},
    {"xfadethreshold", "12.5", "12.5"},
    {"xfadethreshold", "nan", nullptr},
    {"xfadethreshold", "1e999", nullptr},
    {"defaultreplaygain", "-6.5", "-6.5"},
    {"defaultreplaygain", "+3", "3"},
    {"defaultreplaygain", "1e-05", "1e-05"},
    {"defaultreplaygain", "6 dB", nullptr},
    // Decimal numbers only, whatever the C library reads.
    {"defaultreplaygain", "0x10", nullptr},
    {"defaultreplaygain", "0x1p3", nullptr},
    {"defaultreplaygain", "inf", nullptr},
    {"enhancereplaygain", "-nan", nullptr},
    {"xfadethreshold", "0x20", nullptr},
    {"xfadethreshold", "infinity", nullptr},
    {"xfade", "0x3", nullptr},
    {"calendarfile", "5", "5"},
    {"streamtitle", "Rock & Roll", "Rock & Roll"},
    // A recording's name part never names a folder.
    {"djfilepattern", "_%Y_%m.", "_%Y_%m."},
    {"djfilepattern", "%Y/../../escaped_%H", nullptr},
    {"djfilepattern", "_%Y\\%m.", nullptr},
    {"djfilepattern", "_%Y..%m.", nullptr},
    // Endpoint options: the file only (the API sets them per endpoint).
    {"bitrate_1", "128000", "128000"},
    {"bitrate_1", "abc", nullptr},
    {"bitrate_1", "128", nullptr},  // kbit/s where bit/s are meant
    {"outprotocol_1", "3", "3"},
    {"outprotocol_1", "9", nullptr},
    {"encoder_1", "mp3", "mp3"},
    {"encoder_1", "ogg", nullptr},
    {"serverport_1", "0", nullptr},
    {"serverport_1", "40000", "40000"},
    {"samplerate_1", "0", nullptr},
    {"channels_1", "0", nullptr},
};

std::string keyOf(const std::string &written)
{
    return written.substr(0, written.find('_'));
}

} // namespace

TEST(OptionRule, TheFileRefusesAValueWithFileLineKeyAndValueAndStoresNothing)
{
    testsupport::TempDir dir;
    for (const valueCase &c : valueCases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        const std::string path = dir.write("a.conf", std::string("# a station\n") + c.key + "=" + c.value + "\n");
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(path));
        const optionEntry &row = *cfg.findOption(keyOf(c.key));
        const std::vector<std::string> refused = texts(cfg.refusedSettings());
        if (c.stored) {
            EXPECT_TRUE(refused.empty()) << refused.front();
            EXPECT_EQ(row.valueAsText(1).toStdString(), c.stored);
        } else {
            ASSERT_EQ(refused.size(), 1u);
            const std::string expectedStart = "[CONFIG] Invalid value on line 2 of `" + path + "' -> " + c.key + "=" +
                                              c.value + ": " + keyOf(c.key) + " takes ";
            EXPECT_EQ(refused[0].substr(0, expectedStart.size()), expectedStart) << refused[0];
            EXPECT_EQ(row.valueAsText(1), row.defaultAsText());
        }
        EXPECT_TRUE(cfg.deferredMessages().empty());
    }
}

TEST(OptionRule, SetOptionsAnswersTheSameCheckWithAnErrorAndChangesNothing)
{
    for (const valueCase &c : valueCases) {
        if (std::string(c.key).find('_') != std::string::npos)
            continue;
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        restartNeededFlag = false;
        config cfg;
        const std::string before = listed(cfg, c.key);
        const std::string error =
            testsupport::thrownText([&] { cfg.setOptions({{c.key, c.value}, {"genre", "Jazz"}}); });
        if (c.stored) {
            EXPECT_EQ(error, "(no error)");
            EXPECT_EQ(listed(cfg, c.key), c.stored);
        } else {
            const std::string start =
                std::string("Invalid value ") + c.value + " for option " + c.key + ": " + c.key + " takes ";
            EXPECT_EQ(error.substr(0, start.size()), start) << error;
            EXPECT_EQ(listed(cfg, c.key), before);
            EXPECT_EQ(listed(cfg, "genre"), "Misc");  // nothing of the request took effect
            EXPECT_FALSE(restartNeededFlag.load());
        }
    }
    restartNeededFlag = false;
}

// The file drops white space at either end of a value as it reads it: such
// a text, path or number is refused, so the running and the restarted program
// agree (a port of "0 " is no port the caller chose), and a secret refused is
// not repeated.
TEST(OptionRule, SetOptionsRefusesTextTheFileWouldReadBackOtherwise)
{
    const struct {
        const char *key;
        const char *value;
        const char *error;
    } cases[] = {
        {"streamtitle", "Radio ", "Invalid value Radio  for option streamtitle: streamtitle takes no white space"},
        {"adminpassword", " NewPw9", "Invalid value for option adminpassword: adminpassword takes no white space"},
        {"djcipher", "key\t", "Invalid value for option djcipher: djcipher takes no white space"},
        {"adminport", "0 ", "Invalid value 0  for option adminport: adminport takes no white space"},
        {"xfade", " 3", "Invalid value  3 for option xfade: xfade takes no white space"},
        {"djreplaygain", "1.5\t", "Invalid value 1.5\t for option djreplaygain: djreplaygain takes no white space"},
        // A path too: the file would read "\trg" back as "rg".
        {"replaygaintmpdir", "\trg", "Invalid value \trg for option replaygaintmpdir: replaygaintmpdir takes no white"},
        {"calendarfile", "\ttab", "Invalid value \ttab for option calendarfile: calendarfile takes no white space"},
        {"serverintrofile", "a.mp3 ", "Invalid value a.mp3  for option serverintrofile: serverintrofile takes no"},
        {"vuimagedirectory", " vu", "Invalid value  vu for option vuimagedirectory: vuimagedirectory takes no white"},
        {"djbroadcasts", "rec/ ", "Invalid value rec/  for option djbroadcasts: djbroadcasts takes no white space"},
    };
    for (const auto &c : cases) {
        config cfg;
        const std::string before = listed(cfg, c.key);
        const std::string error = testsupport::thrownText([&] { cfg.setOptions({{c.key, c.value}}); });
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(listed(cfg, c.key), before);
    }
    config cfg;
    EXPECT_EQ(testsupport::thrownText([&] { cfg.setOptions({{"streamtitle", "Radio One"}, {"adminpassword", ""}}); }),
              "(no error)");
}

// A number that is not decimal is refused with the rule in words.
TEST(OptionRule, ANumberThatIsNotDecimalIsRefusedWithTheRule)
{
    const struct {
        const char *key;
        const char *value;
        const char *rule;
    } cases[] = {
        {"defaultreplaygain", "0x10", "takes a decimal number from -60 to 60"},
        {"djreplaygain", "nan", "takes a decimal number from -60 to 60"},
        {"xfadethreshold", "inf", "takes a decimal number from 0 to 86400"},
        {"xfade", "0x3", "takes a whole number from 0 to 60"},
    };
    for (const auto &c : cases) {
        config cfg;
        EXPECT_EQ(testsupport::thrownText([&] { cfg.setOptions({{c.key, c.value}}); }),
                  std::string("Invalid value ") + c.value + " for option " + c.key + ": " + c.key + " " + c.rule);
    }
}

TEST(OptionRule, EveryDefaultAndEveryWrittenFileIsTakenBack)
{
    // What the program lists and writes of itself must load again, or a
    // station that wrote its file would never start again.
    config fresh;
    for (const auto &row : fresh.mainTable()) {
        uniString::utf8 value = row.second.defaultAsText();
        EXPECT_EQ(checkOptionValue(row.second.rule(), value), "") << row.first.toStdString();
    }

    testsupport::TempDir dir;
    const std::string path = dir.write("a.conf", "configrewrite=1\noutprotocol_2=3\nstreamid_2=0\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    config::djMap djs;
    djs["ann"] = djInfo(0, "ann", "pw");
    ASSERT_TRUE(cfg.rewrite({{"show", dir.file("show.lst")}}, djs));
    config back;
    ASSERT_TRUE(back.loadMainFile(path));
    EXPECT_TRUE(back.refusedSettings().empty()) << back.refusedSettings().front().toStdString();
    EXPECT_TRUE(back.deferredMessages().empty()) << back.deferredMessages().front().toStdString();
}

TEST(OptionRule, AnUnknownKeyIsNamedWithItsFileLineAndTheNearestKnownKey)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("station.conf",
                                       "adminprot=8000\n"       // a swap
                                       "\n"
                                       "Bitrat_2=128000\n"      // a letter dropped, any case
                                       "xfadee=2\n"             // a letter added
                                       "zzzz=1\n"               // nothing near
                                       "dj=1\n"                 // too short to guess
                                       "shufle=0\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    const std::string at = " of `" + path + "' -> ";
    const std::vector<std::string> expected = {
        "[CONFIG] Invalid item on line 1" + at + "adminprot: did you mean adminport?",
        "[CONFIG] Invalid item on line 3" + at + "Bitrat_2: did you mean bitrate?",
        "[CONFIG] Invalid item on line 4" + at + "xfadee: did you mean xfade?",
        "[CONFIG] Invalid item on line 5" + at + "zzzz: no such option",
        "[CONFIG] Invalid item on line 6" + at + "dj: no such option",
        "[CONFIG] Invalid item on line 7" + at + "shufle: did you mean shuffle?",
    };
    EXPECT_EQ(texts(cfg.deferredMessages()), expected);
    EXPECT_TRUE(cfg.refusedSettings().empty());
    EXPECT_EQ(cfg.shuffle(), 1);

    // Included files are named as themselves.
    const std::string inner = dir.write("inner.conf", "# inner\nxfade=abc\n");
    const std::string outer = dir.write("outer.conf", "include=" + inner + "\n");
    config withInclude;
    ASSERT_TRUE(withInclude.loadMainFile(outer));
    ASSERT_EQ(withInclude.refusedSettings().size(), 1u);
    EXPECT_EQ(withInclude.refusedSettings()[0].toStdString(),
              "[CONFIG] Invalid value on line 2 of `" + inner +
                  "' -> xfade=abc: xfade takes a whole number from 0 to 60");
}

TEST(OptionRule, NearestKeyNeedsTheKeyToBeCloseForItsLength)
{
    const std::vector<uniString::utf8> keys = {"adminport", "djport", "djport2", "log", "logfile"};
    EXPECT_EQ(nearestKey("djprot", keys).toStdString(), "djport");
    EXPECT_EQ(nearestKey("logfiel", keys).toStdString(), "logfile");
    EXPECT_EQ(nearestKey("lgo", keys).toStdString(), "log");
    EXPECT_EQ(nearestKey("lxq", keys).toStdString(), "");  // two edits of three letters
    EXPECT_EQ(nearestKey("portadmin", keys).toStdString(), "");
    EXPECT_EQ(nearestKey(std::string(5000, 'a'), keys).toStdString(), "");
}
