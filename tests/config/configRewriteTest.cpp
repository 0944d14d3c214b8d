// Writing the configuration back: the full and the short form, pending
// values, playlists and DJ accounts, reading the written file back, and a
// failed write that leaves the old file as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/controlMsgQueue.h"
#include "config/runState.h"
#include "config/config.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const std::string::size_type end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool hasLine(const std::string &text, const std::string &line)
{
    for (const std::string &l : linesOf(text))
        if (l == line)
            return true;
    return false;
}

// Only the lines whose key starts with one of the prefixes.
std::vector<std::string> linesStartingWith(const std::string &text, const std::vector<std::string> &prefixes)
{
    std::vector<std::string> out;
    for (const std::string &l : linesOf(text))
        for (const std::string &p : prefixes)
            if (l.compare(0, p.size(), p) == 0) {
                out.push_back(l);
                break;
            }
    return out;
}

// An unchanged file that holds what was read is left as it is when the
// station changed nothing; the checks of the written form remove it, so the
// rewrite writes it again.
void removeToWriteAfresh(const std::string &path)
{
    std::filesystem::remove(path);
}

unsigned modeOf(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every value of every main-table option, instance by instance.
std::vector<std::string> snapshot(const config &cfg)
{
    std::vector<std::string> out;
    for (const auto &row : cfg.mainTable()) {
        const std::uint32_t count = row.second.count();
        for (std::uint32_t i = row.second.isMulti() ? 1 : 0; i < count; ++i)
            out.push_back(row.first.toStdString() + "_" + std::to_string(i) + "=" +
                          row.second.valueAsText(i).toStdString());
    }
    return out;
}

const config::playlistMap noPlaylists;
const config::djMap noDJs;

} // namespace

TEST(ConfigRewrite, FullFormWritesEveryOptionAndEveryInstance)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "configrewrite=1\nbitrate_2=128000\nmp3mode_3=1\nmp3mode_1=2\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    removeToWriteAfresh(path);
    ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));

    const std::string text = testsupport::readFile(path);
    for (const char *line : {"bitrate_1=96000", "bitrate_2=128000", "adminuser=admin", "shuffle=1",
                             "mp3mode_1=2", "mp3mode_2=0", "mp3mode_3=1", "xfade=1", "configrewrite=1",
                             "adminpassword=tembro", "streamurl=http://localhost/"})
        EXPECT_TRUE(hasLine(text, line)) << line;
    EXPECT_TRUE(linesStartingWith(text, {"outprotocol", "include", "zarnauth", "zarnstreamid", "djlogin",
                                         "playlistfilename", "playlistfilepath"})
                    .empty());

    // Every line is key=value, and the keys come in byte order.
    std::string previous;
    for (const std::string &line : linesOf(text)) {
        const std::string::size_type eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        const std::string key = line.substr(0, eq);
        EXPECT_LE(previous, key);
        previous = key;
    }
}

// Each endpoint gets the fields of its protocol and its encoder, whether its
// lines were in the file or not, and none of another protocol or encoder.
TEST(ConfigRewrite, EachEndpointGetsTheFieldsItsProtocolAndEncoderUse)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "configrewrite=1\n"
                                                    "outprotocol_1=1\nencoder_1=mp3\nzarnuserid_1=stray\n"
                                                    "outprotocol_2=3\nencoder_2=aacp\nmp3mode_2=1\n"
                                                    "zarnuserid_2=u2\n"
                                                    "outprotocol_3=2\nencoder_3=mpeg\n"
                                                    "outprotocol_4=1\nencoder_4=aac\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    removeToWriteAfresh(path);
    ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));
    const std::string text = testsupport::readFile(path);
    const struct {
        const char *line;
        bool written;
    } cases[] = {
        // Ranzel 1 and MP3.
        {"mp3mode_1=0", true}, {"mp3quality_1=0", true}, {"password_1=", true},
        {"zarnuserid_1=stray", false}, {"streamid_1=1", false}, {"zarnnewmetadata_1=1", false},
        // Zarnoph 2.1 and AAC.
        {"zarnuserid_2=u2", true}, {"streamid_2=1", true}, {"zarnradiometadata_2=0", true},
        {"zarnnewmetadata_2=1", true}, {"mp3mode_2=1", false}, {"mp3quality_2=0", false},
        // Zarnoph 2.0 and MP3, none of whose fields the file gave.
        {"mp3mode_3=0", true}, {"mp3quality_3=0", true}, {"zarnuserid_3=", true}, {"streamid_3=1", true},
        {"zarnradiometadata_3=0", true}, {"zarnnewmetadata_3=1", true}, {"password_3=", true},
        {"bitrate_3=96000", true}, {"serverport_3=8000", true},
        // Ranzel 1 and AAC: neither kind.
        {"mp3mode_4=0", false}, {"zarnuserid_4=", false}, {"streamid_4=1", false}, {"channels_4=2", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hasLine(text, c.line), c.written) << c.line << "\n" << text;

    // What each endpoint uses reads back as it was.
    config reread;
    ASSERT_TRUE(reread.loadMainFile(path));
    std::list<endpointInfo> before, after;
    cfg.getEndpointList(before);
    reread.getEndpointList(after);
    ASSERT_EQ(after.size(), 4u);
    auto was = before.begin();
    for (const endpointInfo &e : after) {
        EXPECT_EQ(e.network.protocol, was->network.protocol);
        EXPECT_EQ(e.encoder.type, was->encoder.type);
        if (e.network.protocol != outProtocol::ranzel1) {
            EXPECT_EQ(e.network.userid, was->network.userid);
        }
        ++was;
    }
}

TEST(ConfigRewrite, ShortFormWritesExactlyTheChangedOptionsInKeyOrder)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "configrewrite=2\nshuffle=0\nlogfile=/var/log/x.log\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    removeToWriteAfresh(path);
    ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));
    EXPECT_EQ(testsupport::readFile(path), "configrewrite=2\nlogfile=/var/log/x.log\nshuffle=0\n");

    // Instances equal to the default are left out one by one.
    dir.write("main.conf", "configrewrite=2\nbitrate_1=96000\nbitrate_3=128000\nserverport_2=40000\n");
    config multi;
    ASSERT_TRUE(multi.loadMainFile(path));
    removeToWriteAfresh(path);
    ASSERT_TRUE(multi.rewrite(noPlaylists, noDJs));
    EXPECT_EQ(testsupport::readFile(path), "bitrate_3=128000\nconfigrewrite=2\nserverport_2=40000\n");
}

// The short form must still read back into the same configuration where the
// loader treats a missing line differently from a default value: endpoints
// whose protocol is the default, and a file log switched off while the log
// file is the default one.
TEST(ConfigRewrite, ShortFormKeepsEndpointsAndTheFileLogSwitch)
{
    struct shortCase {
        const char *file;
        const char *pendingLog; // a live change of `log` waiting for a restart, or null
        const char *written;
        int endpoints;
        bool log;
    } cases[] = {
        {"configrewrite=2\noutprotocol_1=1\noutprotocol_2=1\nbitrate_2=128000\n", nullptr,
         "bitrate_2=128000\nconfigrewrite=2\nendpointname_1=endpoint1\nendpointname_2=endpoint2\noutprotocol_2=1\n", 2,
         true},
        {"configrewrite=2\noutprotocol_1=3\noutprotocol_2=1\n", nullptr,
         "configrewrite=2\nendpointname_1=endpoint1\nendpointname_2=endpoint2\noutprotocol_1=3\noutprotocol_2=1\n", 2,
         true},
        {"configrewrite=2\nlog=0\nlogfile=/tmp/orvid.log\n", nullptr, "configrewrite=2\nlog=0\nlogfile=/tmp/orvid.log\n",
         0, false},
        {"configrewrite=2\n", "0", "configrewrite=2\nlog=0\nlogfile=/tmp/orvid.log\n", 0, false},
        {"configrewrite=2\nlog=0\nlogfile=/tmp/orvid.log\n", "1", "configrewrite=2\n", 0, true},
    };
    testsupport::TempDir dir;
    for (const shortCase &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.write("main.conf", c.file);
        restartNeededFlag = false;
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(path));
        if (c.pendingLog) {
            cfg.setOptions({{"log", c.pendingLog}});
        }
        removeToWriteAfresh(path);
        ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));
        EXPECT_EQ(testsupport::readFile(path), c.written);

        config reread;
        ASSERT_TRUE(reread.loadMainFile(path));
        EXPECT_EQ(reread.endpointCount() - 1, c.endpoints);
        EXPECT_EQ(reread.log(), c.log);
    }
    restartNeededFlag = false;
}

TEST(ConfigRewrite, PendingValuesAreWrittenInPlaceOfCurrentOnes)
{
    const struct {
        const char *file;
        const char *pending;
        std::vector<std::string> xfadeLines;
    } cases[] = {
        {"configrewrite=1\n", "3", {"xfade=3"}},
        {"configrewrite=2\n", "3", {"xfade=3"}},
        {"configrewrite=2\nxfade=5\n", "1", {}},
        {"configrewrite=1\nxfade=5\n", "1", {"xfade=1"}},
        {"configrewrite=2\nxfade=5\n", "4", {"xfade=4"}},
    };
    testsupport::TempDir dir;
    for (const auto &c : cases) {
        const std::string path = dir.write("main.conf", c.file);
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(path));
        cfg.setOptions({{"xfade", c.pending}});
        ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));
        const std::string text = testsupport::readFile(path);
        EXPECT_EQ(linesStartingWith(text, {"xfade="}), c.xfadeLines) << c.file << " pending " << c.pending;
        // The pending value stays pending; the option keeps its value.
        config reread;
        reread.loadMainFile(path);
        EXPECT_EQ(reread.xfade(), static_cast<std::uint32_t>(std::stoul(c.pending)));
    }
    restartNeededFlag = false;
}

TEST(ConfigRewrite, PlaylistsAndDJAccountsAreNumberedInNameOrder)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "configrewrite=2\ndjlogin_1=stale\nplaylistfilename_1=old\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));

    config::djMap djs;
    djs["bob"] = djInfo(3, "bob", "b0b");
    djs["alice"] = djInfo(7, "alice", "a1");
    const config::playlistMap playlists = {{"rock", "/p/rock.lst"}, {"jazz", "/p/jazz.lst"}};
    ASSERT_TRUE(cfg.rewrite(playlists, djs));
    EXPECT_EQ(testsupport::readFile(path),
              "configrewrite=2\n"
              "playlistfilename_1=jazz\nplaylistfilepath_1=/p/jazz.lst\n"
              "playlistfilename_2=rock\nplaylistfilepath_2=/p/rock.lst\n"
              "djlogin_1=alice\ndjpassword_1=a1\ndjpriority_1=7\n"
              "djlogin_2=bob\ndjpassword_2=b0b\ndjpriority_2=3\n");

    config reread;
    ASSERT_TRUE(reread.loadMainFile(path));
    EXPECT_EQ(reread.getPlaylists(), playlists);
    const config::djMap back = reread.getDJs();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.at("alice").priority, 7);
    EXPECT_EQ(back.at("bob").password.toStdString(), "b0b");
}

TEST(ConfigRewrite, WithoutRunningManagersTheConfiguredListsAreKept)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf",
                                       "configrewrite=2\ndjlogin_1=zed\ndjpassword_1=z\n"
                                       "playlistfilename_1=rock\nplaylistfilepath_1=/p/rock.lst\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    cfg.setOptions({{"xfade", "3"}});  // something of its own to write
    ASSERT_TRUE(cfg.rewrite());
    EXPECT_EQ(testsupport::readFile(path),
              "configrewrite=2\nxfade=3\nplaylistfilename_1=rock\nplaylistfilepath_1=/p/rock.lst\n"
              "djlogin_1=zed\ndjpassword_1=z\ndjpriority_1=1\n");
}

TEST(ConfigRewrite, ChangedConfigurationReadsBackTheSame)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf",
                                       "configrewrite=1\n"
                                       "genre = Jazz and more \n"
                                       "serverport_1=40000\n"
                                       "outprotocol_2=3\n"
                                       "endpointname_2=second\n"
                                       "encoder_2=mp3\n"
                                       "xfadethreshold=6.50\n"
                                       "adminpassword=s3cret=x\n"
                                       "djcipher=k\n"
                                       "logfile=/tmp/orvid-test.log\n");
    restartNeededFlag = false;
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    cfg.setOptions({{"shuffle", "0"}, {"streamtitle", "Pending title"}, {"adminport", "8123"}});
    endpointInfo third;
    third.name = "third";
    third.network.port = 40001;
    third.network.password = "pw";
    cfg.setEndpoint(third);
    endpointInfo gone;
    ASSERT_TRUE(cfg.deleteEndpoint("endpoint1", gone));
    ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));

    config reread;
    ASSERT_TRUE(reread.loadMainFile(path));
    // Everything but the pending title, which the file carries in place of
    // the current one, reads back as it stood.
    std::vector<std::string> expected = snapshot(cfg);
    for (std::string &line : expected)
        if (line.compare(0, 12, "streamtitle_") == 0)
            line = "streamtitle_0=Pending title";
    EXPECT_EQ(snapshot(reread), expected);

    std::list<endpointInfo> endpoints;
    reread.getEndpointList(endpoints);
    std::vector<std::string> names;
    for (const endpointInfo &e : endpoints)
        names.push_back(e.name.toStdString() + ":" + std::to_string(e.network.port));
    EXPECT_EQ(names, (std::vector<std::string>{"second:8000", "third:40001"}));
    // The file holds the real secrets.
    EXPECT_EQ(reread.adminpassword().toStdString(), "s3cret=x");
    EXPECT_EQ(reread.djcipher().toStdString(), "k");
    restartNeededFlag = false;
}

TEST(ConfigRewrite, KeepsTheModeOfTheOldFileAndCreatesNewOnesPrivate)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "configrewrite=2\nshuffle=0\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));
    EXPECT_EQ(modeOf(path), 0640u);

    // A file gone since it was loaded is created readable by its owner only.
    ::unlink(path.c_str());
    ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(testsupport::readFile(path), "configrewrite=2\nshuffle=0\n");

    // Written through a symbolic link, the linked file is replaced and the
    // link stays.
    const std::string link = dir.file("link.conf");
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    config linked;
    ASSERT_TRUE(linked.loadMainFile(link));
    linked.setOptions({{"nextlookahead", "5"}});
    ASSERT_TRUE(linked.rewrite(noPlaylists, noDJs));
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testsupport::readFile(path), "configrewrite=2\nnextlookahead=5\nshuffle=0\n");

    // No temporary file is left behind.
    const testsupport::CommandResult listing = testsupport::runCommand("ls -A '" + dir.path() + "'");
    EXPECT_EQ(listing.output, "link.conf\nmain.conf\n");
}

TEST(ConfigRewrite, FailureLeavesTheOldFileAndIsReported)
{
    testsupport::TempDir dir;
    const std::string oldText = "configrewrite=1\nshuffle=0\n# a comment the rewrite would drop\n";
    const std::string path = dir.write("main.conf", oldText);
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));

    {
        // A folder that is gone: nothing can be created there.
        testsupport::LogCapture log;
        config elsewhere;
        elsewhere.loadMainFile(dir.file("missing/main.conf"));
        EXPECT_FALSE(elsewhere.rewrite(noPlaylists, noDJs));
        EXPECT_TRUE(log.waitFor("[CONFIG] Could not write the configuration file: Could not create a temporary "
                                "file in `" + dir.file("missing/") + "': No such file or directory"));
    }

    // A write that falls short (the file size limit stands in for a full
    // disk, which even root cannot write past): run in a child process so the
    // limit does not outlive the call.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        cfg.setOptions({{"nextlookahead", "5"}});  // something of its own to write
        ::_exit(cfg.rewrite(noPlaylists, noDJs) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the rewrite reported success";
    EXPECT_EQ(testsupport::readFile(path), oldText);
    const testsupport::CommandResult listing = testsupport::runCommand("ls -A '" + dir.path() + "'");
    EXPECT_EQ(listing.output, "main.conf\n");

    // Without any loaded file there is nothing to write to.
    config empty;
    EXPECT_FALSE(empty.rewrite(noPlaylists, noDJs));
}

TEST(ConfigRewrite, NoValueCanAddALine)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "configrewrite=2\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    // Only code inside the program can store such values; the writer still
    // keeps them out of the file.
    cfg.findOption("genre")->assign(0, "Rock\nadminpassword=x");
    cfg.findOption("zorp")->assign(0, std::string("a\0b", 3));
    config::djMap djs;
    djs["eve\nadminuser=x"] = djInfo(1, "eve", "p");
    djs["ok"] = djInfo(1, "ok", "p");
    config::playlistMap playlists = {{"list", "/p/a\r.lst"}};

    testsupport::LogCapture log;
    ASSERT_TRUE(cfg.rewrite(playlists, djs));
    EXPECT_EQ(testsupport::readFile(path), "configrewrite=2\ndjlogin_1=ok\ndjpassword_1=p\ndjpriority_1=1\n");
    EXPECT_TRUE(log.waitFor("[CONFIG] Not writing genre to the configuration file"));
    EXPECT_TRUE(log.waitFor("[CONFIG] Not writing a DJ account to the configuration file"));
    EXPECT_TRUE(log.waitFor("[CONFIG] Not writing a playlist to the configuration file"));
}

// The loader reads at most 4095 bytes of a line at once, so a longer line
// would come back as two, the second read as a statement of its own. Values
// up to the limit round-trip; longer ones are refused where they come in and
// never written.
TEST(ConfigRewrite, NoLineIsLongerThanTheLoaderReadsAtOnce)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "configrewrite=2\n");
    restartNeededFlag = false;
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));

    // "adminuser=" + value + "\n" takes exactly 4095 bytes, and so does the
    // line of `zorp`, which needs a restart and is held pending.
    const std::string longestUser(4095 - 11, 'u');
    const std::string longestZorp(4095 - 6, 'z');
    cfg.setOptions({{"adminuser", longestUser}, {"zorp", longestZorp}});
    const std::string injected = std::string(4095 - 11, 't') + "adminpassword=pwned";
    const std::string tooLong[] = {longestZorp + "z", injected};
    for (const std::string &value : tooLong) {
        for (const char *key : {"adminuser", "zorp"}) {
            try {
                cfg.setOptions({{key, value}});
                ADD_FAILURE() << key << " accepted " << value.size() << " bytes";
            } catch (const std::runtime_error &e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("The value of option ") + key + " is too long for the configuration file");
            }
        }
    }
    EXPECT_EQ(cfg.adminuser().toStdString(), longestUser);

    // Values stored from inside the program and lists from the managers are
    // left out of the file instead.
    cfg.findOption("genre")->assign(0, std::string(4095 - 7, 'g') + "djport=1234");
    config::djMap djs;
    djs["mallory"] = djInfo(1, "mallory", std::string(4095 - 14, 'p') + "djcipher=x");
    djs["ok"] = djInfo(1, "ok", "p");
    const config::playlistMap playlists = {{"a", std::string(4095 - 19, '/') + "include=/etc/x"},
                                           {"b", "/p/b.lst"}};
    testsupport::LogCapture log;
    ASSERT_TRUE(cfg.rewrite(playlists, djs));
    EXPECT_TRUE(log.waitFor("[CONFIG] Not writing genre to the configuration file: its line would be longer than "
                            "4095 bytes"));
    EXPECT_TRUE(log.waitFor("[CONFIG] Not writing a DJ account to the configuration file"));
    EXPECT_TRUE(log.waitFor("[CONFIG] Not writing a playlist to the configuration file"));

    config reread;
    ASSERT_TRUE(reread.loadMainFile(path));
    EXPECT_TRUE(reread.deferredMessages().empty());
    EXPECT_EQ(reread.adminuser().toStdString(), longestUser);
    EXPECT_EQ(reread.zorp().toStdString(), longestZorp);
    EXPECT_EQ(reread.adminpassword().toStdString(), "tembro");
    EXPECT_EQ(reread.djcipher().toStdString(), "quixel");
    EXPECT_EQ(reread.djport(), 0);
    EXPECT_EQ(reread.include().toStdString(), "");
    EXPECT_EQ(reread.getPlaylists(), (config::playlistMap{{"b", "/p/b.lst"}}));
    EXPECT_EQ(reread.getDJs().size(), 1u);
    EXPECT_EQ(reread.getDJs().count("ok"), 1u);
    restartNeededFlag = false;
}

// A person's edit of the file since it was loaded or last written is kept:
// the rewrite writes nothing over it and says so in one line, and keeps the
// configuration's own changes beside the file when it has any, never over an
// earlier such file. An edit of the same size that leaves the modification
// time as it was counts as an edit.
TEST(ConfigRewrite, AHandEditSinceTheLoadOrTheLastWriteIsKept)
{
    const struct {
        const char *what;
        bool writtenFirst;    // the rewrite wrote the file once before the edit
        bool changedInTheRun; // an option changed after the load (or the write)
        const char *since;
    } cases[] = {
        {"edited since the load, nothing changed in the run", false, false, "read it"},
        {"edited since the load, an option changed in the run", false, true, "read it"},
        {"edited since the last write, an option changed since", true, true, "last wrote it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const std::string path = dir.write("main.conf", "configrewrite=2\nxfade=2\n");
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(path));
        if (c.writtenFirst) {
            cfg.setOptions({{"nextlookahead", "4"}});  // something of its own to write
            ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));
        }
        if (c.changedInTheRun)
            cfg.setOptions({{"nextlookahead", "5"}});
        std::string edited = testsupport::readFile(path);
        edited.replace(edited.find("xfade=2"), 7, "xfade=7");
        testsupport::editKeepingTime(path, edited);

        testsupport::LogCapture log;
        EXPECT_FALSE(cfg.rewrite(noPlaylists, noDJs));
        EXPECT_EQ(testsupport::readFile(path), edited);
        const std::string head = "W\tmsg:[CONFIG] Not writing the configuration file " + path +
                                 ": it was changed since the station " + c.since +
                                 ", and what it holds is kept for the next start to load; ";
        const std::string beside = path + ".unsaved";
        log.flush();
        if (!c.changedInTheRun) {
            EXPECT_TRUE(log.contains(head + "the station had no changes of its own to write"));
            EXPECT_FALSE(std::filesystem::exists(beside));
        } else {
            EXPECT_TRUE(log.contains(head + "the configuration as the station has it, its changes through the "
                                            "admin API included, is kept in " + beside));
            EXPECT_EQ(testsupport::readFile(beside), "configrewrite=2\nnextlookahead=5\nxfade=2\n");
            EXPECT_EQ(modeOf(beside), 0600u);
            // A second rewrite of the same text finds it kept and makes no
            // other copy; one of another text makes another.
            EXPECT_FALSE(cfg.rewrite(noPlaylists, noDJs));
            log.flush();
            EXPECT_TRUE(log.contains(head + "the configuration as the station has it, its changes through the "
                                            "admin API included, is already kept, the same, in " + beside));
            EXPECT_FALSE(std::filesystem::exists(beside + "-2"));
            cfg.setOptions({{"nextlookahead", "6"}});
            EXPECT_FALSE(cfg.rewrite(noPlaylists, noDJs));
            EXPECT_EQ(testsupport::readFile(beside + "-2"), "configrewrite=2\nnextlookahead=6\nxfade=2\n");
            EXPECT_EQ(testsupport::readFile(path), edited);
        }
        log.flush();
        EXPECT_EQ(log.count("[CONFIG]"), c.changedInTheRun ? 3u : 1u);
        config reread;
        ASSERT_TRUE(reread.loadMainFile(path));
        EXPECT_EQ(reread.xfade(), 7);
    }
}

// The file is compared by its content: one touched but holding what the
// station read or wrote is written.
TEST(ConfigRewrite, AnUneditedFileTakesTheChangesOfTheRun)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "configrewrite=2\nxfade=2\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    testsupport::editKeepingTime(path, testsupport::readFile(path));
    ASSERT_EQ(testsupport::runCommand("touch '" + path + "'").exitCode, 0);
    cfg.setOptions({{"nextlookahead", "5"}});
    ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));
    EXPECT_EQ(testsupport::readFile(path), "configrewrite=2\nnextlookahead=5\nxfade=2\n");
    cfg.setOptions({{"xfade", "4"}});
    ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));
    EXPECT_EQ(testsupport::readFile(path), "configrewrite=2\nnextlookahead=5\nxfade=4\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".unsaved"));
}

// A run that came back on the settings it ran with did not load what the file
// holds (a person's edit that did not start): that file is not written over.
TEST(ConfigRewrite, AComeBackRunLeavesTheFileItDidNotRunOn)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "configrewrite=2\nxfade=2\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    const config::optionSnapshot ran = cfg.snapshotOptions();
    dir.write("main.conf", "configrewrite=2\nxfade=9\n");
    ASSERT_TRUE(cfg.loadMainFile(path));
    cfg.restoreOptions(ran);

    testsupport::LogCapture log;
    EXPECT_FALSE(cfg.rewrite(noPlaylists, noDJs));
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[CONFIG] Not writing the configuration file " + path +
                             ": it holds what the station does not run on (the station runs on the settings it came "
                             "back to), and what it holds is kept for the next start to load; the configuration as "
                             "the station has it, its changes through the admin API included, is kept in " +
                             path + ".unsaved"));
    EXPECT_EQ(testsupport::readFile(path), "configrewrite=2\nxfade=9\n");
    EXPECT_EQ(testsupport::readFile(path + ".unsaved"), "configrewrite=2\nxfade=2\n");
}

// What an included file or the streaming server's file gives stays in that
// file: the main file keeps its `include` line and its own values (one an
// include set again after it, one the server's file took the place of), and
// gets no line of what the other files give nor of the server's endpoints.
TEST(ConfigRewrite, ValuesFromIncludedAndServerFilesStayInThem)
{
    for (const char *form : {"1", "2"}) {
        SCOPED_TRACE(std::string("configrewrite=") + form);
        testsupport::TempDir dir;
        const std::string included = dir.write("more.conf", "genre=FromInclude\nxfade=5\nshuffle=0\n");
        const std::string server = dir.write("server.conf", "streamid_1=1\nstreamid_2=2\npassword=pw\nportbase=9000\n");
        const std::string path = dir.write("main.conf", std::string("configrewrite=") + form +
                                                            "\ngenre=Mine\ninclude=" + included +
                                                            "\nxfade=3\ndjcipher=mine\ninheritconfig=" + server + "\n");
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(path));
        ASSERT_EQ(cfg.mainTable().at("outprotocol").count(), 3u);
        cfg.setOptions({{"nextlookahead", "5"}});
        ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));

        const std::string written = testsupport::readFile(path);
        const std::vector<std::string> lines = linesOf(written);
        const auto at = [&](const std::string &line) {
            return std::find(lines.begin(), lines.end(), line) - lines.begin();
        };
        ASSERT_LT(at("include=" + included), static_cast<long>(lines.size())) << written;
        EXPECT_LT(at("genre=Mine"), at("include=" + included)) << written;
        EXPECT_GT(at("xfade=3"), at("include=" + included)) << written;
        EXPECT_TRUE(hasLine(written, "djcipher=mine")) << written;
        EXPECT_TRUE(hasLine(written, "nextlookahead=5")) << written;
        EXPECT_TRUE(linesStartingWith(written, {"genre=From", "shuffle=", "xfade=5", "outprotocol_", "password_",
                                                "serverport_", "streamid_", "serverip_", "bitrate_", "encoder_"})
                        .empty())
            << written;

        // The server's file loses a stream by hand: it does not come back.
        dir.write("server.conf", "streamid_1=1\npassword=pw\nportbase=9000\n");
        config reread;
        ASSERT_TRUE(reread.loadMainFile(path));
        EXPECT_EQ(reread.genre().toStdString(), "FromInclude");
        EXPECT_EQ(reread.xfade(), 3);
        EXPECT_EQ(reread.shuffle(), 0);
        EXPECT_EQ(reread.djcipher().toStdString(), "quixel");
        EXPECT_EQ(reread.mainTable().at("outprotocol").count(), 2u);
        EXPECT_EQ(reread.serverport(1), 9000);
    }
}

// An endpoint that exists only because the streaming server's file numbers
// its stream higher (none of the files gives it a value, the run changed
// none) is not written either: with that stream removed from the server's
// file, no empty output is left behind.
TEST(ConfigRewrite, EndpointsNumberedOnlyForTheServerFilesStreamsStayOut)
{
    testsupport::TempDir dir;
    const std::string server = dir.write("server.conf", "streamid_1=3\npassword=pw\nportbase=9000\n");
    const std::string path = dir.write("main.conf", "configrewrite=1\ninheritconfig=" + server + "\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    ASSERT_EQ(cfg.mainTable().at("outprotocol").count(), 4u);
    cfg.setOptions({{"nextlookahead", "5"}});
    ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));
    const std::string written = testsupport::readFile(path);
    EXPECT_TRUE(linesStartingWith(written, {"outprotocol_", "serverport_", "serverip_", "encoder_", "bitrate_"})
                    .empty())
        << written;

    dir.write("server.conf", "password=pw\nportbase=9000\n");
    config reread;
    ASSERT_TRUE(reread.loadMainFile(path));
    EXPECT_EQ(reread.mainTable().at("outprotocol").count(), 2u);
    EXPECT_EQ(reread.nextlookahead(), 5);
}

// A hand edit of a file the main one includes, or of the streaming server's
// file, keeps the main file as it is: one line names the edited file, and
// the run's own changes, when it has any, are kept beside the main file.
TEST(ConfigRewrite, AHandEditOfAnotherFileTheRunReadKeepsTheMainFile)
{
    const struct {
        const char *what;
        const char *edited;   // the file edited by hand
        const char *called;   // how the line calls it
        bool changedInTheRun; // an option changed after the load
    } cases[] = {
        {"an included file, an option changed in the run", "more.conf", "the included file ", true},
        {"a file the included one includes, nothing changed", "deeper.conf", "the included file ", false},
        {"the streaming server's file, an option changed in the run", "server.conf", "the streaming server's file ",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const std::string deeper = dir.write("deeper.conf", "shuffle=0\n");
        const std::string included = dir.write("more.conf", "xfade=5\ninclude=" + deeper + "\n");
        const std::string server = dir.write("server.conf", "streamid_1=1\nportbase=9000\n");
        const std::string main = "configrewrite=1\ninclude=" + included + "\ninheritconfig=" + server + "\n";
        const std::string path = dir.write("main.conf", main);
        config cfg;
        ASSERT_TRUE(cfg.loadMainFile(path));
        if (c.changedInTheRun)
            cfg.setOptions({{"nextlookahead", "5"}});
        const std::string edited = dir.file(c.edited);
        testsupport::editKeepingTime(edited, testsupport::readFile(edited) + "genre=ByHand\n");

        testsupport::LogCapture log;
        EXPECT_FALSE(cfg.rewrite(noPlaylists, noDJs));
        EXPECT_EQ(testsupport::readFile(path), main);
        const std::string head = "W\tmsg:[CONFIG] Not writing the configuration file " + path + ": " + c.called +
                                 edited +
                                 " was changed since the station read it, and what the files hold is kept for the "
                                 "next start to load; ";
        log.flush();
        if (c.changedInTheRun) {
            EXPECT_TRUE(log.contains(head + "the configuration as the station has it, its changes through the admin "
                                            "API included, is kept in " + path + ".unsaved"));
            const std::string beside = testsupport::readFile(path + ".unsaved");
            EXPECT_TRUE(hasLine(beside, "nextlookahead=5")) << beside;
            EXPECT_TRUE(hasLine(beside, "include=" + included)) << beside;
            EXPECT_EQ(modeOf(path + ".unsaved"), 0600u);
        } else {
            EXPECT_TRUE(log.contains(head + "the station had no changes of its own to write"));
            EXPECT_FALSE(std::filesystem::exists(path + ".unsaved"));
        }
        EXPECT_EQ(log.count("[CONFIG]"), 1u);
        // The next start reads the edit.
        if (std::string(c.called) == "the included file ") {
            config reread;
            ASSERT_TRUE(reread.loadMainFile(path));
            EXPECT_EQ(reread.genre().toStdString(), "ByHand");
        }
    }
}

// A restart that writes nothing back names, in one line, the changes made
// since the file was loaded or last written, which the next start does not
// get, and how to keep them; never a value. Without such changes it says
// nothing.
TEST(ConfigRewrite, ARestartWithoutRewriteNamesTheChangesItDrops)
{
    testsupport::TempDir dir;
    const std::string path = dir.write("main.conf", "xfade=2\nadminpassword=old\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    const auto logged = [&](const config::playlistMap &playlists) {
        testsupport::LogCapture log;
        cfg.logChangesARestartDrops(playlists, noDJs);
        log.flush();
        std::string text;
        for (const std::string &line : log.lines())
            text += line + "\n";
        return text;
    };
    EXPECT_EQ(logged(noPlaylists), "");

    // A change that is live, one that waits for the restart, a secret and a
    // playlist.
    cfg.setOptions({{"xfade", "4"}, {"adminport", "8123"}, {"adminpassword", "n3w-s3cret"}});
    const std::string line = logged({{"jazz", "/p/jazz.lst"}});
    EXPECT_NE(line.find("W\tmsg:[CONFIG] The restart drops the changes made since the configuration file was read "
                        "(adminpassword, adminport, named playlists, xfade): with configrewrite=0 nothing is written "
                        "back, and the next start reads the file as it is. To keep such changes, write them with "
                        "/writeconfig before restarting"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(testsupport::occurrences(line, "[CONFIG]"), 1u) << line;

    // Written (as /writeconfig does), they are in the file: nothing is dropped.
    ASSERT_TRUE(cfg.rewrite(noPlaylists, noDJs));
    EXPECT_EQ(logged(noPlaylists), "");
    restartNeededFlag = false;
}

// The DJ accounts and playlists an included file gives stay in it: the main
// file gets neither their passwords nor a stale copy, only its own and what
// the run added, on instances the included file does not use. A later edit
// of the included file holds at the next start; an account of the included
// file changed through the admin API goes into the main file and wins.
TEST(ConfigRewrite, DJAccountsAndPlaylistsOfIncludedFilesStayInThem)
{
    testsupport::TempDir dir;
    const std::string includedText = "djlogin_1=inc\ndjpassword_1=incsecret\ndjpriority_1=2\n"
                                     "playlistfilename_1=incl\nplaylistfilepath_1=/p/incl.lst\n";
    const std::string included = dir.write("more.conf", includedText);
    const std::string path = dir.write("main.conf", "configrewrite=1\ninclude=" + included +
                                                        "\ndjlogin_2=own\ndjpassword_2=ownpw\n"
                                                        "playlistfilename_2=mine\nplaylistfilepath_2=/p/mine.lst\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    config::djMap djs = cfg.getDJs();
    ASSERT_EQ(djs.size(), 2u);
    djs["added"] = djInfo(4, "added", "addedpw");
    config::playlistMap playlists = cfg.getPlaylists();
    ASSERT_EQ(playlists.size(), 2u);
    playlists["api"] = "/p/api.lst";
    ASSERT_TRUE(cfg.rewrite(playlists, djs, {"api"}));

    const std::string written = testsupport::readFile(path);
    EXPECT_EQ(written.find("incsecret"), std::string::npos) << written;
    EXPECT_EQ(written.find("incl.lst"), std::string::npos) << written;
    EXPECT_EQ(linesStartingWith(written, {"djlogin_", "djpassword_", "djpriority_"}),
              (std::vector<std::string>{"djlogin_2=added", "djpassword_2=addedpw", "djpriority_2=4", "djlogin_3=own",
                                        "djpassword_3=ownpw", "djpriority_3=1"}))
        << written;
    EXPECT_EQ(linesStartingWith(written, {"playlistfilename_", "playlistfilepath_", "playlistfromapi_"}),
              (std::vector<std::string>{"playlistfilename_2=api", "playlistfilepath_2=/p/api.lst",
                                        "playlistfromapi_2=1", "playlistfilename_3=mine",
                                        "playlistfilepath_3=/p/mine.lst"}))
        << written;

    // The next start has every account and playlist of the run.
    {
        config reread;
        ASSERT_TRUE(reread.loadMainFile(path));
        EXPECT_EQ(reread.getPlaylists(), playlists);
        EXPECT_EQ(reread.getApiPlaylists(), config::playlistNames{"api"});
        const config::djMap back = reread.getDJs();
        ASSERT_EQ(back.size(), 3u);
        EXPECT_EQ(back.at("inc").password.toStdString(), "incsecret");
        EXPECT_EQ(back.at("added").password.toStdString(), "addedpw");
        EXPECT_EQ(back.at("own").password.toStdString(), "ownpw");
    }

    // A later edit of the included file holds.
    dir.write("more.conf", "djlogin_1=inc\ndjpassword_1=newsecret\ndjpriority_1=2\n"
                           "playlistfilename_1=incl\nplaylistfilepath_1=/p/moved.lst\n");
    config edited;
    ASSERT_TRUE(edited.loadMainFile(path));
    EXPECT_EQ(edited.getDJs().at("inc").password.toStdString(), "newsecret");
    EXPECT_EQ(edited.getPlaylists().at("incl").toStdString(), "/p/moved.lst");

    // Changed through the admin API, the included account goes into the
    // main file above the included file's instance, and wins when read.
    config::djMap changed = edited.getDJs();
    changed["inc"].password = "apipw";
    ASSERT_TRUE(edited.rewrite(edited.getPlaylists(), changed, edited.getApiPlaylists()));
    config reread;
    ASSERT_TRUE(reread.loadMainFile(path));
    EXPECT_EQ(reread.getDJs().at("inc").password.toStdString(), "apipw");
    EXPECT_EQ(reread.getDJs().size(), 3u);
    EXPECT_EQ(testsupport::readFile(included).find("apipw"), std::string::npos);
}

// A DJ account or playlist of an included file deleted through the admin API
// cannot be deleted by a write-back, which leaves included files as they
// are: the write-back and the restart's line of dropped changes say so in
// one line naming the entries and the file (never a password).
TEST(ConfigRewrite, ADeletionOfAnIncludedEntryIsSaidWithTheFileItLivesIn)
{
    testsupport::TempDir dir;
    const std::string included = dir.write("more.conf", "djlogin_1=inc\ndjpassword_1=incsecret\n"
                                                        "playlistfilename_1=incl\nplaylistfilepath_1=/p/incl.lst\n");
    const std::string path = dir.write("main.conf", "include=" + included + "\ndjlogin_2=own\ndjpassword_2=ownpw\n");
    config cfg;
    ASSERT_TRUE(cfg.loadMainFile(path));
    const std::string said = "The deletion through the admin API of the DJ account inc, the playlist incl (in the "
                             "included file " + included + ") is not written: the station does not write included "
                             "files, so the next start has them again. Remove them from that file to delete them "
                             "for good";
    const auto linesOf = [](testsupport::LogCapture &log) {
        log.flush();
        std::string text;
        for (const std::string &line : log.lines())
            text += line + "\n";
        return text;
    };
    config::djMap djs = cfg.getDJs();
    ASSERT_EQ(djs.erase("inc"), 1u);
    {
        // Nothing else changed: the restart's line is that one alone.
        testsupport::LogCapture log;
        cfg.logChangesARestartDrops(noPlaylists, djs);
        const std::string text = linesOf(log);
        EXPECT_NE(text.find("W\tmsg:[CONFIG] " + said + "\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("incsecret"), std::string::npos) << text;
    }
    cfg.setOptions({{"xfade", "4"}});
    {
        testsupport::LogCapture log;
        cfg.logChangesARestartDrops(noPlaylists, djs);
        const std::string text = linesOf(log);
        EXPECT_NE(text.find("/writeconfig before restarting. " + said + "\n"), std::string::npos) << text;
        EXPECT_EQ(testsupport::occurrences(text, "[CONFIG]"), 1u) << text;
    }
    {
        testsupport::LogCapture log;
        ASSERT_TRUE(cfg.rewrite(noPlaylists, djs));
        const std::string text = linesOf(log);
        EXPECT_NE(text.find("W\tmsg:[CONFIG] " + said + "\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("incsecret"), std::string::npos) << text;
    }
    // Kept, they are said no more.
    testsupport::LogCapture log;
    ASSERT_TRUE(cfg.rewrite(cfg.getPlaylists(), cfg.getDJs()));
    EXPECT_EQ(linesOf(log).find("deletion"), std::string::npos);
    restartNeededFlag = false;
}
