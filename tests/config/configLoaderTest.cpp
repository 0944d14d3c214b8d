// Loading real configuration files from a temporary folder: line syntax and
// its messages, includes, a streaming server's file, the log switch, the
// command line and the reset between runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/serviceMain.h"
#include "support/testSupport.h"

namespace {

std::vector<std::string> messagesOf(config &cfg)
{
    std::vector<std::string> out;
    for (const uniString::utf8 &m : cfg.deferredMessages())
        out.push_back(m.toStdString());
    return out;
}

std::string text(const uniString::utf8 &value)
{
    return value.toStdString();
}

} // namespace

TEST(ConfigLoader, LineSyntaxAndMessages)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf",
                                       "# comment\n"                 // 1
                                       "hello\n"                     // 2
                                       "foo=1\n"                     // 3
                                       "djlogin_0=joe\n"             // 4
                                       "  Bitrate_2 = 128000  \n"    // 5
                                       "bitrate=64000\n"             // 6
                                       "genre=Rock # my genre\n"     // 7
                                       "playlists=C:\\lists\\\n"     // 8
                                       "; other comment\n"           // 9
                                       "[section]\n"                 // 10
                                       "\n"                          // 11
                                       "\tSHUFFLE=0\n"               // 12
                                       "djlogin_2000=x\n"            // 13
                                       "streamtitle= a=b \n"         // 14
                                       "djlogin_=x\n"                // 15
                                       "djlogin_1000=last\n"         // 16
                                       "encoder_2_x=mp3\n"           // 17
                                       "irc\rchannel\n");            // 18: a carriage return separates too
    config cfg;
    EXPECT_TRUE(cfg.loadMainFile(path));

    const std::vector<std::string> expected = {
        "[CONFIG] Invalid statement on line 2",
        "[CONFIG] Invalid item on line 3 of `" + path + "' -> foo: no such option",
        "[CONFIG] Deprecated statement found on line 4 -> djlogin_0 (use djlogin_1 and higher.",
        "[CONFIG] Invalid item on line 13 of `" + path + "' -> djlogin_2000: instances go up to 1000",
        "[CONFIG] Deprecated statement found on line 15 -> djlogin_ (use djlogin_1 and higher.",
    };
    EXPECT_EQ(messagesOf(cfg), expected);
    EXPECT_EQ(cfg.bitrate(2), 128000);
    EXPECT_EQ(cfg.bitrate(1), 64000);
    EXPECT_EQ(text(cfg.genre()), "Rock # my genre");
    EXPECT_EQ(text(cfg.playlists()), testsupport::onPlatform("C:/lists/", "C:\\lists\\"));
    EXPECT_EQ(cfg.shuffle(), 0);
    EXPECT_EQ(text(cfg.streamtitle()), "a=b");
    EXPECT_EQ(cfg.mainTable().at("djlogin").count(), 1001u);
    EXPECT_EQ(text(cfg.djlogin(1000)), "last");
    EXPECT_EQ(text(cfg.encoder(2)), "mp3");
    EXPECT_EQ(text(cfg.irc()), "channel");
    EXPECT_EQ(text(cfg.mainConfigFile()), path);
}

TEST(ConfigLoader, CarriageReturnsAndByteOrderMark)
{
    testsupport::TempDir dir;
    config cfg;
    EXPECT_TRUE(cfg.loadMainFile(dir.write("a.conf", "\xEF\xBB\xBFshuffle=0\r\ngenre=Jazz\r\r\n")));
    EXPECT_EQ(cfg.shuffle(), 0);
    EXPECT_EQ(text(cfg.genre()), "Jazz");
    EXPECT_TRUE(messagesOf(cfg).empty());

    config other;
    EXPECT_TRUE(other.loadMainFile(dir.write("b.conf", "\xEF\xBB\xBF# note\r\nshuffle=0\r\n")));
    EXPECT_EQ(messagesOf(other), std::vector<std::string>{"[CONFIG] Invalid statement on line 1"});
    EXPECT_EQ(other.shuffle(), 0);
}

// A line longer than a line may be is one line, under its own number: the
// start refuses it, and no piece of it is read as a statement of its own.
TEST(ConfigLoader, OverLongLinesAreRefusedWholeUnderTheirNumber)
{
    testsupport::TempDir dir;
    // 4095 bytes with the line end this system writes, so that the value
    // can be written back as it was read.
#ifdef _WIN32
    const std::string lineEnd = "\r\n";
#else
    const std::string lineEnd = "\n";
#endif
    const std::string longest(4095 - 6 - lineEnd.size(), 'x');
    const std::string whole = "genre=" + longest + lineEnd;
    // Byte 4096 of the title line starts what would pass for a statement.
    const std::string smuggled = "streamtitle=" + std::string(4095 - 12, 't') + "adminpassword=Smuggled1\n";
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> refused;   // beginnings of the refusals, in order
        std::vector<std::string> messages;  // the warnings, whole
        std::string genre;
    } cases[] = {
        {"a line of the longest length is read whole", whole + "shuffle=0\n", {}, {}, longest},
        {"a longer line and the line after it",
         "genre=" + std::string(5000, 'x') + "\nfoo=1\n",
         {"[CONFIG] Invalid line 1 of `@' -> genre: the line is 5007 bytes long, and a line may have at most 4095"},
         {"[CONFIG] Invalid item on line 2 of `@' -> foo: no such option"},
         "Misc"},
        {"a statement inside the tail sets nothing", "shuffle=0\n" + smuggled + "genre=after\n",
         {"[CONFIG] Invalid line 2 of `@' -> streamtitle: the line is"},
         {},
         "after"},
        {"megabytes without an equals sign make one refusal", std::string(3u << 20, 'a') + "\nshuffle=0\n",
         {"[CONFIG] Invalid line 1 of `@': the line is 3145729 bytes long"},
         {},
         "Misc"},
        {"a long key is cut in the refusal", std::string(100, 'k') + "=" + std::string(5000, 'v') + "\n",
         {"[CONFIG] Invalid line 1 of `@' -> " + std::string(64, 'k') + "...: the line is 5102 bytes long"},
         {},
         "Misc"},
        {"a long comment is a comment", "# " + std::string(9000, 'c') + "=x\nshuffle=0\n", {}, {}, "Misc"},
        // Latin-1 bytes read as UTF-8 take two bytes each: written back, the
        // line could not be read whole.
        {"a value that grows past a line as UTF-8",
         "genre=" + std::string(4000, '\xE9') + "\n",
         {"[CONFIG] Invalid value on line 1 of `@' -> genre="},
         {},
         "Misc"},
    };
    for (const auto &c : cases) {
        const std::string path = dir.write("long.conf", c.text);
        const auto named = [&](std::string text) {
            const std::size_t at = text.find('@');
            return at == std::string::npos ? text : text.replace(at, 1, path);
        };
        config cfg;
        EXPECT_TRUE(cfg.loadMainFile(path)) << c.name;
        const std::vector<uniString::utf8> &refused = cfg.refusedSettings();
        ASSERT_EQ(refused.size(), c.refused.size()) << c.name;
        for (std::size_t i = 0; i < refused.size(); ++i)
            EXPECT_EQ(refused[i].toStdString().rfind(named(c.refused[i]), 0), 0u) << c.name << ": " << refused[i];
        std::vector<std::string> messages;
        for (const std::string &m : c.messages)
            messages.push_back(named(m));
        EXPECT_EQ(messagesOf(cfg), messages) << c.name;
        EXPECT_EQ(text(cfg.adminpassword()), text(config().adminpassword())) << c.name;
        EXPECT_EQ(text(cfg.genre()), c.genre) << c.name;
        EXPECT_EQ(cfg.shuffle(), c.text.find("shuffle=0") != std::string::npos ? 0 : 1) << c.name;
    }
}

TEST(ConfigLoader, EndpointsExistUpToTheHighestProtocolInstance)
{
    testsupport::TempDir dir;
    config cfg;
    cfg.loadMainFile(dir.write("a.conf", "outprotocol_2=3\nendpointname_3=named\n"));
    EXPECT_EQ(cfg.mainTable().at("outprotocol").count(), 3u);
    EXPECT_EQ(text(cfg.endpointname(1)), "endpoint1");
    EXPECT_EQ(text(cfg.endpointname(2)), "endpoint2");
    EXPECT_EQ(text(cfg.endpointname(3)), "named");
    EXPECT_EQ(cfg.outprotocol(1), outProtocol::ranzel1);
    EXPECT_EQ(cfg.outprotocol(2), outProtocol::zarnoph21);

    config none;
    none.loadMainFile(dir.write("b.conf", "serverport_1=8000\n"));
    EXPECT_EQ(none.mainTable().at("outprotocol").count(), 0u);
    EXPECT_EQ(none.mainTable().at("endpointname").count(), 0u);
}

TEST(ConfigLoader, IncludesTakeEffectWhereTheyStand)
{
    testsupport::TempDir dir;
    dir.write("c.conf", "djport=9000\n");
    dir.write("b.conf", "shuffle=1\ngenre=FromB\ninclude=" + dir.file("c.conf") + "\n");
    const std::string main = dir.write("a.conf", "include=" + dir.file("b.conf") +
                                                     "\nshuffle=0\ninclude=" + dir.file("missing.conf") + "\n");
    config cfg;
    EXPECT_TRUE(cfg.loadMainFile(main));
    EXPECT_EQ(cfg.shuffle(), 0);
    EXPECT_EQ(text(cfg.genre()), "FromB");
    EXPECT_EQ(cfg.djport(), 9000);
    EXPECT_EQ(text(cfg.include()), "");
    EXPECT_EQ(messagesOf(cfg),
              std::vector<std::string>{"[CONFIG] Could not find `" + dir.file("missing.conf") + "'"});
    EXPECT_EQ(text(cfg.mainConfigFile()), main);
}

TEST(ConfigLoader, IncludeLoopsAreNotFollowed)
{
    testsupport::TempDir dir;
    // a includes itself (under another spelling) and b, which includes a.
    dir.write("b.conf", "include=" + dir.file("a.conf") + "\ngenre=B\n");
    const std::string itself = dir.file("./a.conf");
    const std::string a = dir.write("a.conf", "include=" + itself + "\ninclude=" +
                                                  dir.file("b.conf") + "\nshuffle=0\n");
    config cfg;
    EXPECT_TRUE(cfg.loadMainFile(a));
    EXPECT_EQ(messagesOf(cfg),
              (std::vector<std::string>{"[CONFIG] Could not include `" + itself + "' - include loop",
                                        "[CONFIG] Could not include `" + dir.file("a.conf") + "' - include loop"}));
    EXPECT_EQ(text(cfg.genre()), "B");
    EXPECT_EQ(cfg.shuffle(), 0);
}

TEST(ConfigLoader, AnIncludeInAWorkingFolderNamedOutsideAsciiIsTheFileItNames) {
    testsupport::TempDir dir;
    // "a.conf" in the working folder is the main file itself, named in full:
    // a loop, however the folder's name is written, and the file is read
    // once.
    const std::string radio = "\xd1\x80\xd0\xb0\xd0\xb4\xd0\xb8\xd0\xbe";
    std::filesystem::create_directory(std::filesystem::u8path(dir.file(radio)));
    const std::string main = dir.write(radio + "/a.conf", "include=a.conf\ninclude=missing.conf\n");
    config cfg;
    {
        const testsupport::WorkingFolder inside(dir.file(radio));
        EXPECT_TRUE(cfg.loadMainFile(main));
    }
    EXPECT_EQ(messagesOf(cfg), (std::vector<std::string>{"[CONFIG] Could not include `a.conf' - include loop",
                                                         "[CONFIG] Could not find `missing.conf'"}));
}

TEST(ConfigLoader, IncludeChainsDeeperThan16AreCut)
{
    testsupport::TempDir dir;
    // f0 includes f1, ... f19; file fN stores djlogin_(N+1).
    for (int i = 0; i < 20; ++i) {
        dir.write("f" + std::to_string(i) + ".conf", "djlogin_" + std::to_string(i + 1) + "=f" + std::to_string(i) +
                                                        "\ninclude=" + dir.file("f" + std::to_string(i + 1) + ".conf") +
                                                        "\n");
    }
    config cfg;
    EXPECT_TRUE(cfg.loadMainFile(dir.file("f0.conf")));
    EXPECT_EQ(text(cfg.djlogin(17)), "f16");
    EXPECT_EQ(cfg.mainTable().at("djlogin").count(), 18u);
    EXPECT_EQ(messagesOf(cfg),
              std::vector<std::string>{"[CONFIG] Could not include `" + dir.file("f17.conf") + "' - include depth"});
}

TEST(ConfigLoader, OnlyRegularFilesWithinTheLimitAreRead)
{
    // A pipe, a device, a folder or a file over the limit is refused at once
    // (the pipe without blocking), with a line naming the file, the limit and
    // what is done instead; the rest of the configuration still loads.
    testsupport::TempDir dir;
    for (const testsupport::refusedFile &f : testsupport::makeRefusedFiles(dir, config::maxFileBytes, "", ".conf")) {
        SCOPED_TRACE(f.label);
        const std::string refused = "[CONFIG] Could not read `" + f.path + "' - the file " + f.why + "; ";
        {
            config cfg;
            EXPECT_TRUE(cfg.loadMainFile(dir.write("a.conf", "include=" + f.path + "\ngenre=Kept\n")));
            EXPECT_EQ(text(cfg.genre()), "Kept");
            EXPECT_EQ(messagesOf(cfg), std::vector<std::string>{refused + "the include is skipped"});
        }
        {
            config cfg;
            EXPECT_FALSE(cfg.loadMainFile(f.path));
            EXPECT_FALSE(cfg.mainFileLoaded());
            EXPECT_TRUE(config::fileExists(f.path));
            EXPECT_EQ(messagesOf(cfg), std::vector<std::string>{refused + "no configuration is read from it"});
        }
        {
            config cfg;
            EXPECT_TRUE(cfg.loadMainFile(dir.write("b.conf", "inheritconfig=" + f.path + "\ngenre=Kept\n")));
            EXPECT_TRUE(cfg.mainFileLoaded());
            EXPECT_EQ(text(cfg.genre()), "Kept");
            EXPECT_EQ(messagesOf(cfg), std::vector<std::string>{refused + "no streams are taken from it"});
        }
    }
}

TEST(ConfigLoader, AFileWithANulByteIsNotRead)
{
    // A NUL byte anywhere (a failed save, a full disk) makes the file no
    // configuration: as the main file nothing of it is read, so the start
    // stops; as an include it is skipped and the rest loads.
    testsupport::TempDir dir;
    const std::string nul(1, '\0');
    for (const std::string &content : {"genre=Lost\n" + nul + "\n", nul + std::string(100, nul[0]), "genre=Lo" + nul}) {
        const std::string path = dir.write("zeros.conf", content);
        const std::string refused = "[CONFIG] Could not read `" + path + "' - the file holds a NUL byte (at byte " +
                                    std::to_string(content.find(nul)) + "), which no configuration file has; ";
        {
            config cfg;
            EXPECT_FALSE(cfg.loadMainFile(path));
            EXPECT_FALSE(cfg.mainFileLoaded());
            EXPECT_NE(text(cfg.genre()), "Lost");
            EXPECT_EQ(messagesOf(cfg), std::vector<std::string>{refused + "no configuration is read from it"});
        }
        {
            config cfg;
            EXPECT_TRUE(cfg.loadMainFile(dir.write("a.conf", "include=" + path + "\ngenre=Kept\n")));
            EXPECT_EQ(text(cfg.genre()), "Kept");
            EXPECT_EQ(messagesOf(cfg), std::vector<std::string>{refused + "the include is skipped"});
        }
    }
}

TEST(ConfigLoader, AFileAtTheLimitIsReadWhole)
{
    // Comment lines up to the limit, then the one setting on the last line.
    testsupport::TempDir dir;
    const std::string last = "genre=Last\n";
    std::string content;
    const std::string comment = "#" + std::string(1000, 'c') + "\n";
    while (content.size() + comment.size() + last.size() <= config::maxFileBytes)
        content += comment;
    content += std::string(config::maxFileBytes - content.size() - last.size() - 1, '#') + "\n" + last;
    ASSERT_EQ(content.size(), config::maxFileBytes);
    config cfg;
    EXPECT_TRUE(cfg.loadMainFile(dir.write("full.conf", content)));
    EXPECT_EQ(text(cfg.genre()), "Last");
    EXPECT_TRUE(messagesOf(cfg).empty());
}

TEST(ConfigLoader, MissingMainFile)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("nothere.conf");
    config cfg;
    EXPECT_FALSE(cfg.loadMainFile(path));
    // What follows depends on whether there is anything to choose another
    // file on (the test's standard input).
    const std::string next = config::canAskForConfigFile()
                                 ? "' - will now prompt for a config file to load"
                                 : "' - and there is no terminal to choose another config file on";
    EXPECT_EQ(messagesOf(cfg), std::vector<std::string>{"[CONFIG] Could not find `" + path + next});
    EXPECT_EQ(text(cfg.mainConfigFile()), path);
    EXPECT_FALSE(config::fileExists(path));
}

TEST(ConfigLoader, LogSwitch)
{
    struct logCase {
        const char *content;
        bool log;
    } cases[] = {
        {"log=0\n", true},                       // no logfile line: the file log stays on
        {"logfile=NONE\n", false},
        {"logfile=\n", false},
        {"logfile=/Dev/Null\n", testsupport::windowsBuild},  // a backslashed path there
        {"logfile=/tmp/x.log\nlog=0\n", false},  // a real file keeps the value of log
        {"logfile=/tmp/x.log\n", true},
    };
    testsupport::TempDir dir;
    for (const logCase &c : cases) {
        config cfg;
        cfg.loadMainFile(dir.write("log.conf", c.content));
        EXPECT_EQ(cfg.log(), c.log) << c.content;
        EXPECT_EQ(cfg.effectiveLogFile().empty(), !c.log) << c.content;
    }
}

TEST(ConfigLoader, ConsoleLogNeedsBothSwitchesAndNoDaemon)
{
    testsupport::TempDir dir;
    config on;
    on.loadMainFile(dir.write("on.conf", "logfile=/tmp/x.log\n"));
    EXPECT_TRUE(on.screenLogEnabled());
    runningAsDaemon = true;
    EXPECT_FALSE(on.screenLogEnabled());
    runningAsDaemon = false;

    config noScreen;
    noScreen.loadMainFile(dir.write("a.conf", "screenlog=0\n"));
    EXPECT_FALSE(noScreen.screenLogEnabled());
    config noLog;
    noLog.loadMainFile(dir.write("b.conf", "logfile=none\n"));
    EXPECT_FALSE(noLog.screenLogEnabled());
}

TEST(ConfigLoader, ServerFileStreamsBecomeEndpoints)
{
    testsupport::TempDir dir;
    const std::string server = dir.write("server.conf",
                                         "streamid_1=1\n"
                                         "portbase=8010\n"
                                         "srcip= ANY \n"
                                         "yp2=0\n"
                                         "streampassword_1=secret\n"
                                         "password=serverpw\n"
                                         "unknown=1\n"
                                         "no separator\n");
    config cfg;
    EXPECT_TRUE(cfg.loadMainFile(dir.write("main.conf", "djcipher=mine\nbitrate_1=128000\ninheritconfig=" +
                                                            server + "\n")));
    EXPECT_TRUE(messagesOf(cfg).empty());
    EXPECT_EQ(cfg.mainTable().at("outprotocol").count(), 2u);
    EXPECT_EQ(cfg.streamid(1), 1);
    EXPECT_EQ(text(cfg.password(1)), "secret");
    EXPECT_EQ(cfg.serverport(1), 8010);
    EXPECT_EQ(cfg.outprotocol(1), outProtocol::ranzel1);
    EXPECT_EQ(text(cfg.serverip(1)), "");
    EXPECT_EQ(cfg.bitrate(1), 128000);
    // Every read of a server file sets the DJ cipher, to the default here.
    EXPECT_EQ(text(cfg.djcipher()), "quixel");
}

// What the streaming server's file gives is taken only when the lines it
// becomes can be written back and read whole.
TEST(ConfigLoader, ServerFileValuesALineCannotHoldAreNotTaken)
{
    testsupport::TempDir dir;
    // The longest address its own line holds is too long for serverip_N.
    const std::string server = dir.write("server.conf", "streamid_1=1\nstreamid_2=2\nsrcip=" + std::string(4088, 'h') +
                                                            "\nstreampassword_1=" + std::string(5000, 'p') + "\n");
    config cfg;
    EXPECT_TRUE(cfg.loadMainFile(dir.write("main.conf", "inheritconfig=" + server + "\n")));
    EXPECT_EQ(messagesOf(cfg),
              (std::vector<std::string>{
                  "[CONFIG] Line 4 of `" + server + "' is 5018 bytes long, more than the 4095 a line may have; it is "
                                                    "skipped",
                  "[CONFIG] Stream 1 of the streaming server's file is not taken: its password or address is too long "
                  "for a line of the configuration file",
                  "[CONFIG] Stream 2 of the streaming server's file is not taken: its password or address is too long "
                  "for a line of the configuration file"}));
    EXPECT_EQ(cfg.mainTable().at("outprotocol").count(), 0u);
}

TEST(ConfigLoader, ServerFileWithoutStreamsGivesOneEndpoint)
{
    testsupport::TempDir dir;
    const std::string server = dir.write("server.conf", "password=serverpw\nportbase=9000\nsrcip=Host.Example\n");
    config cfg;
    cfg.loadMainFile(dir.write("main.conf", "inheritconfig=" + server + "\n"));
    EXPECT_EQ(cfg.mainTable().at("outprotocol").count(), 2u);
    EXPECT_EQ(text(cfg.password(1)), "serverpw");
    EXPECT_EQ(cfg.serverport(1), 9000);
    EXPECT_EQ(cfg.outprotocol(1), outProtocol::ranzel1);
    EXPECT_EQ(text(cfg.serverip(1)), "host.example");
    EXPECT_EQ(cfg.streamid(1), 1);
}

TEST(ConfigLoader, ServerStreamsWithoutYp2UseTheNewProtocol)
{
    testsupport::TempDir dir;
    const std::string server = dir.write("server.conf",
                                         "streamid_1=1\nstreamid_2=2\nzarncipherkey=k\npassword=pw\n"
                                         "streampassword_2=two\nstreamid_5000=5000\n");
    config cfg;
    cfg.loadMainFile(dir.write("main.conf", "inheritconfig=" + server + "\nendpointname_2=second\n"));
    EXPECT_EQ(cfg.mainTable().at("outprotocol").count(), 3u);
    EXPECT_EQ(cfg.outprotocol(1), outProtocol::zarnoph21);
    EXPECT_EQ(cfg.outprotocol(2), outProtocol::zarnoph21);
    EXPECT_EQ(text(cfg.password(1)), "pw");
    EXPECT_EQ(text(cfg.password(2)), "two");
    EXPECT_EQ(text(cfg.endpointname(2)), "second");
    EXPECT_EQ(text(cfg.djcipher()), "k");
}

TEST(ConfigLoader, HugeStreamIdsMakeNoEndpoints)
{
    testsupport::TempDir dir;
    const std::string server = dir.write("server.conf", "streamid_1=1\nstreamid_3=7\nstreamid_7=2000000000\n");
    config cfg;
    cfg.loadMainFile(dir.write("main.conf", "inheritconfig=" + server + "\n"));
    // Stream 3 points at id 2000000000, which is no usable instance.
    EXPECT_EQ(cfg.mainTable().at("outprotocol").count(), 2u);
    EXPECT_EQ(cfg.outprotocol(1), outProtocol::zarnoph21);
}

TEST(ConfigLoader, MissingServerFileLeavesTheMainLoad)
{
    testsupport::TempDir dir;
    const std::string server = dir.file("gone.conf");
    config cfg;
    EXPECT_TRUE(cfg.loadMainFile(dir.write("main.conf", "inheritconfig=" + server + "\nshuffle=0\n")));
    EXPECT_EQ(messagesOf(cfg),
              std::vector<std::string>{"[CONFIG] Could not find `" + server + "' - loading will be aborted"});
    EXPECT_EQ(cfg.shuffle(), 0);
    EXPECT_EQ(cfg.mainTable().at("outprotocol").count(), 0u);
}

TEST(ConfigLoader, ARestartReadsTheServerFileAfresh)
{
    testsupport::TempDir dir;
    const std::string server = dir.write("server.conf", "streamid_1=1\nstreamid_2=2\n");
    const std::string main = dir.write("main.conf", "inheritconfig=" + server + "\n");
    config cfg;
    cfg.loadMainFile(main);
    EXPECT_EQ(cfg.mainTable().at("outprotocol").count(), 3u);

    cfg.resetAll();
    dir.write("server.conf", "streamid_1=1\n");
    cfg.loadMainFile(main);
    EXPECT_EQ(cfg.mainTable().at("outprotocol").count(), 2u);
}

TEST(ConfigLoader, CommandLine)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("a.conf", "shuffle=0\n");
    config cfg;
    EXPECT_TRUE(cfg.parseCommandLine({}).empty());
    EXPECT_EQ(text(cfg.mainConfigFile()), "");

    const std::vector<uniString::utf8> left = cfg.parseCommandLine({path, "x", "y"});
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(text(left[0]), "x");
    EXPECT_EQ(cfg.shuffle(), 0);

    try {
        cfg.checkCommandLine({path, "x", "y"});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Bad cmd line parameters x y ");
    }
    EXPECT_NO_THROW(cfg.checkCommandLine({path}));
}

TEST(ConfigLoader, ResetAllReturnsToDefaults)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("a.conf", "shuffle=0\nbitrate_2=1\nfoo=1\n");
    config cfg;
    cfg.loadMainFile(path);
    cfg.inheritedTable().at("portbase").assign(0, "1234");
    cfg.resetAll();
    EXPECT_EQ(cfg.shuffle(), 1);
    EXPECT_EQ(cfg.mainTable().at("bitrate").count(), 0u);
    EXPECT_TRUE(messagesOf(cfg).empty());
    EXPECT_EQ(text(cfg.mainConfigFile()), path);
    EXPECT_EQ(cfg.portbase(), 1234);
}

TEST(ConfigTexts, VersionAndNames)
{
    EXPECT_EQ(text(getVersionString()), "2.0.0.54");
    EXPECT_EQ(text(config::programName()), "orvid");
    EXPECT_EQ(text(config::startupNote()), "");
}

// Text that is not UTF-8 is read as Latin-1 where it enters; paths, devices,
// secrets and login names keep their bytes, so they still name their file
// and match what a client sends.
TEST(ConfigLoader, TextNotInUtf8IsReadAsLatin1AndPathsAndSecretsKeepTheirBytes)
{
    testsupport::TempDir dir;
    config cfg;
#ifdef _WIN32
    const std::string introFile;  // names are UTF-16 there
#else
    const std::string introFile = dir.file("intro\xE9.mp3");
#endif
    EXPECT_TRUE(cfg.loadMainFile(dir.write(
        "a.conf", "streamtitle=Radio Caf\xE9\ngenre=Caf\xC3\xA9 \xE2\x82\xAC\nmetadatapattern=*/%N \xB7 %R.*\n"
                  "serverintrofile=" + introFile + "\nadminpassword=p\xE4ss\ndjlogin_1=J\xF6rg\n"
                  "djpassword_1=p\xE4ss\nadminuser=\xE4\n")));
    EXPECT_EQ(text(cfg.streamtitle()), "Radio Caf\xC3\xA9");
    EXPECT_EQ(text(cfg.genre()), "Caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(text(cfg.metadatapattern()), "*/%N \xC2\xB7 %R.*");
    EXPECT_EQ(text(cfg.serverintrofile()), introFile);
    EXPECT_EQ(text(cfg.adminpassword()), "p\xE4ss");
    EXPECT_EQ(text(cfg.djlogin(1)), "J\xF6rg");
    EXPECT_EQ(text(cfg.djpassword(1)), "p\xE4ss");
    EXPECT_EQ(text(cfg.adminuser()), "\xE4");
}

// A log file that is the configuration file itself, an included one or the
// calendar file would be moved away by the log's archiving at the start and
// the log written into its name: the start refuses it, and no file log is
// opened.
TEST(ConfigLoader, ALogFileThatIsAFileTheStationReadsIsRefused)
{
    testsupport::TempDir dir;
    const std::string included = dir.write("more.conf", "genre=x\n");
    const std::string calendar = dir.write("calendar.xml", "<eventlist/>\n");
    const std::string main = dir.file("main.conf");
    for (const std::string &log : {main, dir.path() + "/./main.conf", included, calendar}) {
        SCOPED_TRACE(log);
        dir.write("main.conf", "include=" + included + "\ncalendarfile=" + calendar + "\nlogfile=" + log + "\n");
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(main));
        ASSERT_EQ(cfg.refusedSettings().size(), 1u);
        // (On Windows the path is given back with its separators made native.)
        EXPECT_NE(cfg.refusedSettings()[0].toStdString().find(
                      testsupport::windowsBuild ? ": logfile names the" : "logfile=" + log + ": logfile names the"),
                  std::string::npos)
            << cfg.refusedSettings()[0].toStdString();
        EXPECT_TRUE(cfg.effectiveLogFile().empty());
    }
    // The main playlist file, also with no named playlist beside it.
    const std::string music = dir.write("music.lst", "a.mp3\n");
    dir.write("main.conf", "playlistfile=" + music + "\nlogfile=" + music + "\n");
    {
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(main));
        ASSERT_EQ(cfg.refusedSettings().size(), 1u);
        EXPECT_NE(cfg.refusedSettings()[0].toStdString().find("logfile names the playlist file"), std::string::npos)
            << cfg.refusedSettings()[0].toStdString();
        EXPECT_TRUE(cfg.effectiveLogFile().empty());
    }
    // A log in the priority folder would be played as a priority playlist,
    // one in the archive folder taken among the archived ones (however the
    // folder is spelled, also before the log file is there); one whose
    // archive names (the name with _1 to _5) name a file the station reads
    // would write over that file at a rotation.
    ASSERT_TRUE(testsupport::makeFolder(dir.file("prio")));
    ASSERT_TRUE(testsupport::makeFolder(dir.file("prio/archived")));
    dir.write("prio/old.lst", "a.mp3\n");
    const std::string folders =
        "playlists=" + dir.file("prio") + "/\narchive=" + dir.file("prio/archived") + "/\n";
    const struct {
        std::string lines;
        std::string says;
    } clashes[] = {
        {folders + "logfile=" + dir.file("prio/x.lst"), "logfile lies in the priority folder"},
        {folders + "logfile=" + dir.file("prio/old.lst"), "logfile lies in the priority folder"},
        {folders + "logfile=" + dir.path() + "/./prio/x.lst", "logfile lies in the priority folder"},
        {"playlists=" + dir.path() + "/./prio\nlogfile=" + dir.file("prio/x.lst"),
         "logfile lies in the priority folder"},
        {folders + "logfile=" + dir.file("prio/archived/x.lst"), "logfile lies in the archive folder"},
        {"playlistfile=" + dir.write("music_1.lst", "a.mp3\n") + "\nlogfile=" + dir.file("music.lst"),
         "logfile would keep its archive " + dir.file("music_1.lst") + " in the playlist file"},
        {"playlistfile=" + dir.write("music_5.lst", "a.mp3\n") + "\nlogfile=" + dir.file("music.lst"),
         "logfile would keep its archive " + dir.file("music_5.lst") + " in the playlist file"},
        {"calendarfile=" + dir.write("station_2", "<eventlist/>\n") + "\nlogfile=" + dir.file("station"),
         "in the calendar file"},
        // The files the station sends would be replaced by the log.
        {"serverintrofile=" + dir.write("intro.mp3", "ID3") + "\nlogfile=" + dir.file("intro.mp3"),
         "logfile names the intro file"},
        {"serverbackupfile=" + dir.write("backup.mp3", "ID3") + "\nlogfile=" + dir.file("backup.mp3"),
         "logfile names the backup file"},
        {"flashpolicyfile=" + dir.write("policy.xml", "<x/>") + "\nlogfile=" + dir.file("policy.xml"),
         "logfile names the policy file"},
    };
    for (const auto &c : clashes) {
        SCOPED_TRACE(c.lines);
        dir.write("main.conf", c.lines + "\n");
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(main));
        ASSERT_EQ(cfg.refusedSettings().size(), 1u);
        EXPECT_NE(cfg.refusedSettings()[0].toStdString().find(c.says), std::string::npos)
            << cfg.refusedSettings()[0].toStdString();
        EXPECT_TRUE(cfg.effectiveLogFile().empty());
    }
    // A log that is a symbolic link is rotated beside the file it names.
    if (!testsupport::windowsBuild) {
        const std::string linked = dir.write("logs.lst", "");
        std::filesystem::create_symlink(linked, dir.file("link.log"));
        dir.write("main.conf", "playlistfile=" + dir.write("logs_1.lst", "a.mp3\n") +
                                   "\nlogfile=" + dir.file("link.log") + "\n");
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(main));
        ASSERT_EQ(cfg.refusedSettings().size(), 1u);
        EXPECT_NE(cfg.refusedSettings()[0].toStdString().find("in the playlist file " + dir.file("logs_1.lst")),
                  std::string::npos)
            << cfg.refusedSettings()[0].toStdString();
    }
    // Beside them, in a folder above them, or with a number past the
    // archives kept, a log is taken.
    const std::string taken[] = {
        folders + "logfile=" + dir.file("station.log"),
        folders + "logfile=" + dir.file("prio/archived/deeper/x.lst"),
        "playlistfile=" + dir.write("music_6.lst", "a.mp3\n") + "\nlogfile=" + dir.file("music.lst"),
        "include=" + included + "\nplaylistfile=" + music + "\nlogfile=" + dir.file("station.log"),
    };
    ASSERT_TRUE(testsupport::makeFolder(dir.file("prio/archived/deeper")));
    for (const std::string &lines : taken) {
        SCOPED_TRACE(lines);
        dir.write("main.conf", lines + "\n");
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(main));
        EXPECT_TRUE(cfg.refusedSettings().empty());
    }
}
