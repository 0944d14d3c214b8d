// Listing and changing global options by key: assigned and pending values,
// the restart flag, the control messages of the change actions and their
// order, errors, masked secrets and values that would split a line.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/controlMsgQueue.h"
#include "config/runState.h"
#include "config/config.h"
#include "support/testSupport.h"

namespace {

// Installs a control queue for the test and hands back what was posted.
class postedMessages {
public:
    postedMessages() { gControlMsgQueue = &m_queue; }
    ~postedMessages() { gControlMsgQueue = nullptr; }

    std::vector<int> take()
    {
        std::vector<int> ids;
        for (controlMsg m = m_queue.pop(); m.id() != 0; m = m_queue.pop())
            ids.push_back(m.id());
        return ids;
    }

private:
    controlMsgQueue m_queue;
};

// "key=value;" for every listed option.
std::string listing(config &cfg, const std::vector<uniString::utf8> &keys)
{
    return cfg
        .getOptions(keys,
                    [](const config::optionTable::value_type &row, const uniString::utf8 &value) {
                        return row.first + "=" + value + ";";
                    })
        .toStdString();
}

std::string errorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(OptionChanges, RequestsAndTheirEffects)
{
    struct step {
        config::optionValues pairs;
        std::string error;          // expected error text, empty for none
        std::vector<int> messages;  // control messages posted, in order
        bool restartFlag;           // restartNeededFlag afterwards
        std::string listingAfter;   // listing of adminport, xfade, shuffle, capturedevice
    };
    // One configuration taken through a sequence of requests, as the admin
    // interface would send them.
    const std::vector<step> steps = {
        {{{"shuffle", "1"}}, "", {}, false, "adminport=0;xfade=1;shuffle=1;capturedevice=;"},
        {{{"shuffle", "0"}}, "", {}, false, "adminport=0;xfade=1;shuffle=0;capturedevice=;"},
        {{{"adminport", "8080"}, {"flashpolicyfile", "other.xml"}},
         "",
         {3, 8, 3},
         false,
         "adminport=8080;xfade=1;shuffle=0;capturedevice=;"},
        {{{"capturedevice", "hw:1"}, {"capturesamplerate", "48000"}, {"captureinput", "line"}},
         "",
         {2},
         false,
         "adminport=8080;xfade=1;shuffle=0;capturedevice=hw:1;"},
        // Every action runs once, in its fixed order, whatever the keys.
        {{{"djport", "9000"}, {"djport2", "9002"}, {"djreplaygain", "2"}, {"serverintrofile", "intro.mp3"},
          {"serverbackupfile", "backup.mp3"}, {"vuimagesuffix", "gif"}, {"flashpolicyserverport", "843"},
          {"capturereplaygain", "1"}, {"capturechannels", "1"}},
         "",
         {10, 9, 2, 7, 6, 5, 4, 8},
         false,
         "adminport=8080;xfade=1;shuffle=0;capturedevice=hw:1;"},
        // A restart-needed option is held pending and listed as pending.
        {{{"xfade", "3"}}, "", {}, true, "adminport=8080;xfade=3;shuffle=0;capturedevice=hw:1;"},
        // Its running value again takes the pending value back.
        {{{"xfade", "1"}}, "", {}, true, "adminport=8080;xfade=1;shuffle=0;capturedevice=hw:1;"},
        {{{"xfade", "4"}}, "", {}, true, "adminport=8080;xfade=4;shuffle=0;capturedevice=hw:1;"},
        // A refused key, wherever it sorts, leaves every pair without effect.
        {{{"adminport", "8081"}, {"zzz", "1"}},
         "Unknown option zzz",
         {},
         true,
         "adminport=8080;xfade=4;shuffle=0;capturedevice=hw:1;"},
        {{{"bitrate", "128000"}, {"shuffle", "1"}}, "The option bitrate is not a standard option", {}, true,
         "adminport=8080;xfade=4;shuffle=0;capturedevice=hw:1;"},
        {{{"djlogin", "x"}}, "The option djlogin is not a standard option", {}, true,
         "adminport=8080;xfade=4;shuffle=0;capturedevice=hw:1;"},
        // Keys are not lower-cased here.
        {{{"Shuffle", "1"}}, "Unknown option Shuffle", {}, true,
         "adminport=8080;xfade=4;shuffle=0;capturedevice=hw:1;"},
        {{{"adminport", "65536"}, {"shuffle", "1"}},
         "Invalid value 65536 for option adminport: adminport takes 0 or a whole number from 1 to 65535",
         {},
         true,
         "adminport=8080;xfade=4;shuffle=0;capturedevice=hw:1;"},
        {{{"adminport", "-1"}},
         "Invalid value -1 for option adminport: adminport takes 0 or a whole number from 1 to 65535",
         {},
         true,
         "adminport=8080;xfade=4;shuffle=0;capturedevice=hw:1;"},
    };

    restartNeededFlag = false;
    postedMessages posted;
    config cfg;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(errorOf([&] { cfg.setOptions(s.pairs); }), s.error);
        EXPECT_EQ(posted.take(), s.messages);
        EXPECT_EQ(restartNeededFlag.load(), s.restartFlag);
        EXPECT_EQ(listing(cfg, {"adminport", "xfade", "shuffle", "capturedevice"}), s.listingAfter);
    }
    // The pending value never reaches the option within the run.
    EXPECT_EQ(cfg.xfade(), 1u);
    EXPECT_EQ(cfg.capturesamplerate(), 48000);
    EXPECT_EQ(cfg.flashpolicyfile().toStdString(), "other.xml");

    // The reset at the end of a run drops pending values.
    cfg.resetAll();
    EXPECT_EQ(listing(cfg, {"xfade", "adminport"}), "xfade=1;adminport=0;");
    restartNeededFlag = false;
}

TEST(OptionChanges, ListingErrorsAndEmptyList)
{
    config cfg;
    EXPECT_EQ(listing(cfg, {}), "");
    EXPECT_EQ(errorOf([&] { listing(cfg, {"shuffle", "nosuchkey"}); }), "Unknown option nosuchkey");
    EXPECT_EQ(errorOf([&] { listing(cfg, {"serverport"}); }), "The option serverport is not a standard option");
    EXPECT_EQ(listing(cfg, {"xfadethreshold", "calendarrewrite"}), "xfadethreshold=10;calendarrewrite=1;");
}

TEST(OptionChanges, SecretsAreListedMaskedAndTheMaskChangesNothing)
{
    postedMessages posted;
    config cfg;
    EXPECT_EQ(listing(cfg, {"adminpassword", "djcipher", "adminuser"}),
              "adminpassword=********;djcipher=********;adminuser=admin;");

    cfg.setOptions({{"adminpassword", "********"}, {"djcipher", "********"}});
    EXPECT_EQ(cfg.adminpassword().toStdString(), "tembro");
    EXPECT_EQ(cfg.djcipher().toStdString(), "quixel");

    cfg.setOptions({{"adminpassword", "n3w"}});
    EXPECT_EQ(cfg.adminpassword().toStdString(), "n3w");
    EXPECT_EQ(listing(cfg, {"adminpassword"}), "adminpassword=********;");
    EXPECT_TRUE(posted.take().empty());
}

// A value that is not UTF-8 is read as Latin-1, as the file's loader reads
// it: the listing shows it in UTF-8; a secret keeps its bytes.
TEST(OptionChanges, TextNotInUtf8IsStoredAsLatin1ReadsIt)
{
    restartNeededFlag = false;
    config cfg;
    cfg.setOptions({{"streamtitle", "Caf\xE9"}, {"genre", "Caf\xC3\xA9"}, {"adminpassword", "p\xE4ss"}});
    EXPECT_EQ(listing(cfg, {"streamtitle", "genre"}), "streamtitle=Caf\xC3\xA9;genre=Caf\xC3\xA9;");
    EXPECT_EQ(cfg.adminpassword().toStdString(), "p\xE4ss");
    // The running value sent again takes the pending change back.
    cfg.setOptions({{"streamtitle", "N/A"}});
    EXPECT_EQ(listing(cfg, {"streamtitle"}), "streamtitle=N/A;");
    // A value that fits a line as sent but not once read as Latin-1 is refused.
    EXPECT_EQ(errorOf([&] { cfg.setOptions({{"genre", uniString::utf8(std::string(3000, '\xE9'))}}); }),
              "The value of option genre is too long for the configuration file");
    EXPECT_EQ(listing(cfg, {"genre"}), "genre=Caf\xC3\xA9;");
    restartNeededFlag = false;
}

TEST(OptionChanges, ValuesThatWouldSplitALineAreRefusedBeforeAnythingChanges)
{
    const std::string bad[] = {"a\nb", "a\rb", std::string("a\0b", 3), "\n"};
    for (const std::string &value : bad) {
        restartNeededFlag = false;
        postedMessages posted;
        config cfg;
        // The bad value sorts after pairs that would otherwise be applied.
        const std::string error = errorOf([&] {
            cfg.setOptions({{"adminport", "8080"}, {"xfade", "3"}, {"zorp", uniString::utf8(value)}});
        });
        EXPECT_EQ(error, "The value of option zorp holds a line break or NUL character");
        EXPECT_EQ(cfg.adminport(), 0);
        EXPECT_EQ(cfg.zorp().toStdString(), "N/A");
        EXPECT_EQ(listing(cfg, {"xfade"}), "xfade=1;");
        EXPECT_FALSE(restartNeededFlag.load());
        EXPECT_TRUE(posted.take().empty());
    }
}

// A log file that is a file the station reads (the configuration file, an
// included one, the calendar file, a playlist file; however its name is
// spelled) is refused: the log's rotation would move that file away at the
// next start and write the log into its name. So is one whose archive names
// name such a file (the rotation would write over it), and one in the
// priority or the archive folder (the station would play the log). Another
// file in the same folder is taken. The other side of each pair is refused
// too.
TEST(OptionChanges, ALogFileThatIsAFileTheStationReadsIsRefused)
{
    testsupport::TempDir dir;
    const std::string included = dir.write("more.conf", "genre=x\n");
    const std::string calendar = dir.write("calendar.xml", "<eventlist/>\n");
    const std::string music = dir.write("music.lst", "a.mp3\n");
    const std::string news = dir.write("news.lst", "b.mp3\n");
    const std::string talk = dir.write("talk_3.lst", "c.mp3\n");
    ASSERT_TRUE(testsupport::makeFolder(dir.file("prio")));
    ASSERT_TRUE(testsupport::makeFolder(dir.file("archived")));
    const std::string path = dir.write("main.conf", "include=" + included + "\ncalendarfile=" + calendar +
                                                        "\nplaylistfile=" + music + "\nplaylistfilename_1=news\n"
                                                        "playlistfilepath_1=" + news + "\nplaylistfilename_2=talk\n"
                                                        "playlistfilepath_2=" + talk + "\nplaylists=" +
                                                        dir.file("prio") + "\narchive=" + dir.file("archived") +
                                                        "/\n");
    // Windows (and the emulator the tests run in there) makes no symbolic
    // links: there this case spells the file another way instead.
    const std::string link = dir.path() + (testsupport::windowsBuild ? "/.//main.conf" : "/link.conf");
    if (!testsupport::windowsBuild)
        std::filesystem::create_symlink(path, link);
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    ASSERT_TRUE(cfg.refusedSettings().empty());
    const struct {
        std::string log;
        std::string says;
    } cases[] = {
        {path, "names the configuration file"},
        {dir.path() + "/./main.conf", "names the configuration file"},
        {link, "names the configuration file"},
        {included, "names the configuration file"},
        {calendar, "names the calendar file"},
        {music, "names the playlist file"},
        {news, "names the playlist file"},
        {dir.file("talk.lst"), "would keep its archive " + talk + " in the playlist file " + talk},
        {dir.file("prio/x.lst"), "lies in the priority folder " + dir.file("prio")},
        {dir.path() + "/archived/./x.lst", "lies in the archive folder " + dir.file("archived") + "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        const std::string error = errorOf([&] { cfg.setOptions({{"logfile", uniString::utf8(c.log)}}); });
        EXPECT_NE(error.find("logfile " + c.says), std::string::npos) << error;
        EXPECT_NE(cfg.logfile().toStdString(), c.log);
    }
    EXPECT_EQ(errorOf([&] { cfg.setOptions({{"logfile", uniString::utf8(dir.path() + "/station.log")}}); }), "");

    // The other side of the pair: a calendar file that is the log file or
    // one of its archives, a priority or archive folder that holds it.
    const std::string log = dir.write("station.log", "");
    const struct {
        const char *key;
        std::string value;
        std::string says;
    } sides[] = {
        {"calendarfile", log, "calendarfile is the log file " + log},
        {"calendarfile", dir.file("station_5.log"),
         "calendarfile is the archive " + dir.file("station_5.log") + " of the log file " + log},
        {"playlists", dir.path(), "playlists holds the log file " + log},
        {"archive", dir.path() + "/", "archive holds the log file " + log},
        {"serverintrofile", log, "serverintrofile is the log file " + log},
        {"flashpolicyfile", dir.file("station_2.log"),
         "flashpolicyfile is the archive " + dir.file("station_2.log") + " of the log file " + log},
    };
    for (const auto &side : sides) {
        SCOPED_TRACE(side.value);
        const std::string error = errorOf([&] { cfg.setOptions({{side.key, uniString::utf8(side.value)}}); });
        EXPECT_NE(error.find(side.says), std::string::npos) << error;
    }
    EXPECT_EQ(cfg.calendarfile().toStdString(), calendar);
    EXPECT_EQ(cfg.playlists().toStdString(), dir.file("prio"));
    EXPECT_EQ(cfg.archive().toStdString(), dir.file("archived") + "/");
    // Both changed at once are checked as the request leaves them.
    std::string error = errorOf([&] {
        cfg.setOptions({{"calendarfile", uniString::utf8(news)}, {"logfile", uniString::utf8(news)}});
    });
    EXPECT_NE(error.find("logfile names the calendar file"), std::string::npos) << error;
    EXPECT_EQ(cfg.calendarfile().toStdString(), calendar);
    error = errorOf([&] {
        cfg.setOptions({{"playlists", uniString::utf8(dir.file("archived"))},
                        {"logfile", uniString::utf8(dir.file("archived/x.lst"))}});
    });
    EXPECT_NE(error.find("logfile lies in the priority folder"), std::string::npos) << error;
    EXPECT_EQ(cfg.playlists().toStdString(), dir.file("prio"));
    const std::string intro = dir.write("intro.mp3", "ID3");
    error = errorOf([&] {
        cfg.setOptions({{"serverbackupfile", uniString::utf8(intro)}, {"logfile", uniString::utf8(intro)}});
    });
    EXPECT_NE(error.find("logfile names the backup file"), std::string::npos) << error;
    EXPECT_EQ(cfg.serverbackupfile().toStdString(), "");
    // A playlist of the run that is the log file or one of its archives.
    error = cfg.playlistFileClash(uniString::utf8(log));
    EXPECT_NE(error.find("is the log file " + log), std::string::npos) << error;
    error = cfg.playlistFileClash(uniString::utf8(dir.file("station_1.log")));
    EXPECT_NE(error.find("the file is the archive " + dir.file("station_1.log") + " of the log file " + log),
              std::string::npos)
        << error;
    EXPECT_EQ(cfg.playlistFileClash(uniString::utf8(news)), "");
    EXPECT_EQ(cfg.playlistFileClash(uniString::utf8(dir.file("station_6.log"))), "");
    EXPECT_EQ(errorOf([&] { cfg.setOptions({{"calendarfile", uniString::utf8(dir.path() + "/cal2.xml")}}); }), "");
    EXPECT_EQ(errorOf([&] { cfg.setOptions({{"playlists", uniString::utf8(dir.file("prio2"))}}); }), "");
}

// The main playlist file is never the log file, also when no named playlist
// follows it in the configuration.
TEST(OptionChanges, ALogFileThatIsTheOnlyPlaylistFileIsRefused)
{
    testsupport::TempDir dir;
    const std::string music = dir.write("music.lst", "a.mp3\n");
    const std::string path = dir.write("main.conf", "playlistfile=" + music + "\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    const std::string error = errorOf([&] { cfg.setOptions({{"logfile", uniString::utf8(music)}}); });
    EXPECT_NE(error.find("logfile names the playlist file " + music), std::string::npos) << error;
    EXPECT_NE(cfg.logfile().toStdString(), music);
}

// A log file the start refused leaves the run without one; one set through
// setOptions since is what the next start writes, so the files the station
// reads are checked against it from then on.
TEST(OptionChanges, ALogFileSetAfterTheStartRefusedOneIsCheckedAgainstTheFilesRead)
{
    testsupport::TempDir dir;
    const std::string music = dir.write("music.lst", "a.mp3\n");
    const std::string path = dir.write("main.conf", "playlistfile=" + music + "\nlogfile=" + music + "\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    ASSERT_EQ(cfg.effectiveLogFile().toStdString(), "");
    const std::string log = dir.path() + "/station.log";
    EXPECT_EQ(errorOf([&] { cfg.setOptions({{"logfile", uniString::utf8(log)}}); }), "");
    const std::string error = errorOf([&] { cfg.setOptions({{"calendarfile", uniString::utf8(log)}}); });
    EXPECT_NE(error.find("calendarfile is the log file " + log), std::string::npos) << error;
    EXPECT_NE(cfg.calendarfile().toStdString(), log);
    const std::string clash = cfg.playlistFileClash(uniString::utf8(log));
    EXPECT_NE(clash.find("is the log file " + log), std::string::npos) << clash;
}
