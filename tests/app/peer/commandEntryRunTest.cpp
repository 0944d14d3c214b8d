// The real orvid binary playing a main list with command entries ("#!"
// lines) to a test server: a command that is slow, one that leaves a child
// holding its output, and one that fails a few times never take the station
// off the air, and the song each finally prints goes out.

#include "foundation/descriptorOwner.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/toneTrack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::readFileOrEmpty;

// 128 kbit/s: the recording's bytes in one second of audio.
constexpr uint64_t secondBytes = 16000;

// The longest stretch in which the server got less audio than the time that
// passed, in milliseconds, from the first arrival that holds at least
// fromBytes on: a gap on the air, whatever came in bursts around it.
int64_t longestShortfall(const testsupport::ranzelSourceConnection &c, uint64_t fromBytes)
{
    int64_t least = 0;
    bool first = true;
    int64_t longest = 0;
    for (const std::pair<int64_t, uint64_t> &a : c.arrivals) {
        if (a.second < fromBytes)
            continue;
        // Wall time minus audio time: it grows only while audio is missing.
        const int64_t behind = a.first - static_cast<int64_t>(a.second * 1000 / secondBytes);
        least = first ? behind : std::min(least, behind);
        first = false;
        longest = std::max(longest, behind - least);
    }
    return longest;
}
using testsupport::runCommand;

// One station on a list of the test's, streaming MP3 to a test server.
class commandEntryRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::haveTool("sox"))
            GTEST_SKIP() << "sox missing";
        testsupport::ranzelPeerOptions options;
        options.recordDir = records.path();
        server = std::make_unique<testsupport::ranzelPeer>(options);
    }

    // A WAV tone of one second (or seconds); its title is its name.
    std::string tone(const std::string &name, int frequency, int seconds = 1)
    {
        const std::string path = media.file(name + ".wav");
        EXPECT_EQ(runCommand("sox -R -n -r 44100 -c 2 -b 16 " + path + " synth " + std::to_string(seconds) +
                             " sine " + std::to_string(frequency) + " vol 0.5")
                      .exitCode,
                  0);
        return path;
    }

    std::string script(const std::string &name, const std::string &body)
    {
        const std::string path = media.write(name, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }

    // calendar: the calendar file's text (none when empty).
    void start(const std::vector<std::string> &entries, const std::string &calendar = "")
    {
        std::string list;
        for (const std::string &entry : entries)
            list += entry + "\n";
        media.write("list.lst", list);
        folder.write("calendar.xml", calendar);
        const std::string config = folder.write(
            "orvid.conf",
            "logfile=" + folder.file("orvid.log") + "\ncalendarfile=" + folder.file("calendar.xml") +
                "\nadminport=0\nplaylists=" + folder.path() + "/priority/\narchive=" + folder.path() +
                "/archived/\nshuffle=0\nnextlookahead=0\nplaylistfile=" + media.file("list.lst") +
                "\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server->port()) +
                "\npassword_1=changeme\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
        run = std::make_unique<testsupport::orvidRun>(testsupport::orvidBinary(ORVID_BINARY), folder.path(), config);
    }

    std::string log() const { return readFileOrEmpty(folder.file("orvid.log")); }
    bool waitForLog(const std::string &text, std::size_t from = 0) const
    {
        return testsupport::waitUntil([&] { return log().find(text, from) != std::string::npos; },
                                      std::chrono::seconds(60));
    }
    // Whether the server was sent the title.
    bool titleSent(const std::string &title) const
    {
        for (const testsupport::ranzelTitleUpdate &t : server->titles())
            if (t.song.find(title) != std::string::npos)
                return true;
        return false;
    }
    bool waitForTitle(const std::string &title) const
    {
        return server->waitFor([&] { return titleSent(title); }, std::chrono::seconds(60));
    }

    // The audio bytes the output's newest connection has recorded.
    uint64_t recorded() const
    {
        const std::vector<testsupport::ranzelSourceConnection> c = server->connections();
        return c.empty() ? 0 : c.back().audioBytes;
    }
    bool waitForRecorded(uint64_t bytes) const
    {
        return server->waitFor([&] { return recorded() >= bytes; }, std::chrono::seconds(90));
    }

    testsupport::TempDir folder;
    testsupport::TempDir media;
    testsupport::TempDir records;
    std::unique_ptr<testsupport::ranzelPeer> server;
    std::unique_ptr<testsupport::orvidRun> run;
};

// After a short song, a command that runs longer: the entries after it play
// meanwhile, and its song plays once it is printed, without a time-out.
TEST_F(commandEntryRun, TheEntriesAfterASlowCommandPlayWhileItRuns)
{
    const std::string release = media.file("release");
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    // Held open for reading and writing, so that no open of it blocks.
    const ownedFd releaseFd(open(release.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(releaseFd.valid());
    const std::string a = tone("first", 440), b = tone("after", 550), c = tone("later", 660),
                      song = tone("printed", 770);
    const std::string slow = script("slow.sh", "read line < " + release + "\necho " + song + "\n");
    start({a, "#!" + slow, b, c});

    ASSERT_TRUE(waitForLog("[DECODE] Next file is " + a)) << log();
    ASSERT_TRUE(waitForLog("[DECODE] Next file is " + c)) << log();
    const std::size_t released = log().size();
    EXPECT_EQ(log().find("[DECODE] Next file is " + song), std::string::npos) << log();
    ASSERT_EQ(write(releaseFd.get(), "x\n", 2), 2);
    EXPECT_TRUE(waitForLog("[DECODE] Next file is " + song, released)) << log();
    EXPECT_TRUE(waitForTitle("printed")) << log();
    EXPECT_EQ(log().find("timed out"), std::string::npos) << log();
    EXPECT_EQ(run->stop(), 0);
}

// A main list of six command entries, each taking 2.5 s to print its song
// (less than the song before it plays): every song plays once a pass, in
// list order, its title reaches the server in that order, and the output
// has no gap.
TEST_F(commandEntryRun, AMainListOfSlowCommandsPlaysInOrderWithoutAGap)
{
    const std::vector<int> hz = {330, 440, 550, 660, 770, 880};
    std::vector<std::string> entries;
    for (std::size_t k = 0; k < hz.size(); ++k) {
        const std::string song = tone("slow" + std::to_string(k), hz[k], 4);
        entries.push_back("#!" + script("slow" + std::to_string(k) + ".sh", "sleep 2.5\necho " + song + "\n"));
    }
    start(entries);

    ASSERT_TRUE(waitForTitle("slow5")) << log();
    // The title may reach the server well before its song's audio does (on
    // a loaded machine the output holds more ahead): a second of audio at a
    // time, until the recording holds the sixth song, so the song before it
    // has gone out whole. A pass of the list is 24 s of audio: a minute of
    // it is well past the sixth song.
    std::vector<int> heard;
    for (int second = 0; second < 60 && heard.size() < hz.size(); ++second) {
        ASSERT_TRUE(waitForRecorded(recorded() + secondBytes)) << log();
        heard = testsupport::toneOrder(testsupport::toneRuns(server->connections().back().audioFile, hz));
    }
    EXPECT_EQ(run->stop(), 0);

    std::vector<std::size_t> titles;
    for (const testsupport::ranzelTitleUpdate &t : server->titles())
        for (std::size_t k = 0; k < hz.size(); ++k)
            if (t.song.find("slow" + std::to_string(k)) != std::string::npos)
                titles.push_back(k);
    ASSERT_GE(titles.size(), hz.size()) << log();
    titles.resize(hz.size());
    EXPECT_EQ(titles, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5})) << log();
    const testsupport::ranzelSourceConnection c = server->connections().back();
    // Judged from two seconds after the first audio (the usual start).
    EXPECT_LE(longestShortfall(c, 2 * secondBytes), 2000) << log();
    std::vector<int> tones = testsupport::toneOrder(testsupport::toneRuns(c.audioFile, hz));
    ASSERT_GE(tones.size(), hz.size());
    tones.resize(hz.size());
    EXPECT_EQ(tones, hz);
    EXPECT_EQ(log().find("passed over"), std::string::npos) << log();
}

// A command that prints its song and leaves a child holding its output:
// the song plays at once, at every pass.
TEST_F(commandEntryRun, ASongIsTakenWhileAChildHoldsTheCommandsOutput)
{
    const std::string song = tone("printed", 770);
    const std::string held = script("held.sh", "echo " + song + "\n( sleep 100 ) &\n");
    start({"#!" + held});

    ASSERT_TRUE(waitForLog("[DECODE] Next file is " + song)) << log();
    const std::size_t first = log().find("[DECODE] Next file is " + song);
    EXPECT_TRUE(waitForLog("[DECODE] Next file is " + song, first + 1)) << log();
    EXPECT_TRUE(waitForTitle("printed")) << log();
    EXPECT_EQ(log().find("timed out"), std::string::npos) << log();
    EXPECT_EQ(run->stop(), 0);
}

// A main list of one command that fails three times (its database
// restarting), then works: the list is asked again after the growing wait
// and plays; it is never dropped.
TEST_F(commandEntryRun, AMainListWhoseCommandFailsIsAskedAgainAndPlays)
{
    const std::string song = tone("printed", 770);
    const std::string count = media.file("count");
    const std::string flaky = script("flaky.sh", "n=$(cat " + count + " 2>/dev/null || echo 0)\necho $((n + 1)) > " +
                                                     count + "\n[ \"$n\" -ge 3 ] || exit 1\necho " + song + "\n");
    start({"#!" + flaky});

    ASSERT_TRUE(waitForLog("[DECODE] Next file is " + song)) << log();
    EXPECT_TRUE(waitForTitle("printed")) << log();
    EXPECT_NE(log().find("[DECODE] No audio from any source; next attempt in "), std::string::npos) << log();
    EXPECT_EQ(log().find("Deactivating playlist=list"), std::string::npos) << log();
    EXPECT_EQ(run->stop(), 0);
}

// A news list whose only entry is a slow command settles in the priority
// folder while a song plays: the song plays on while the command runs, the
// news plays once the command has printed it, and the output never misses
// audio.
TEST_F(commandEntryRun, ASlowCommandAloneInAPriorityListLeavesNoGap)
{
    const std::string song = tone("song", 440, 40);
    const std::string news = tone("news", 770, 6);
    const std::string slow = script("news.sh", "sleep 20\necho " + news + "\n");
    ASSERT_EQ(mkdir(folder.file("priority").c_str(), 0755), 0);
    // A time stamp that tells nothing (in the future): the list counts as
    // written when the station first sees it, at its first song, and
    // settles while that song plays.
    const std::string list = folder.write("priority/news.lst", "#!" + slow + "\n");
    std::filesystem::last_write_time(list, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    start({song});

    ASSERT_TRUE(waitForLog("[DECODE] Next file is " + news)) << log();
    // Its title goes out as its audio reaches the server.
    ASSERT_TRUE(waitForTitle("news")) << log();
    const uint64_t newsAt = recorded();
    ASSERT_TRUE(waitForRecorded(newsAt + 10 * secondBytes)) << log();
    EXPECT_EQ(run->stop(), 0);

    const testsupport::ranzelSourceConnection c = server->connections().back();
    // Judged from two seconds after the first audio (the usual start). A
    // station that waited for the command would miss up to its 20 s: the
    // bound is 1.5 s, stretched where the tests may run slower (under a
    // sanitizer the whole program lags behind real time now and then on a
    // busy machine), but never past half the command's time, so such a wait
    // still fails the test everywhere.
    const int64_t bound = std::min<int64_t>(testsupport::scaled(std::chrono::milliseconds(1500)).count(), 10000);
    EXPECT_LE(longestShortfall(c, 2 * secondBytes), bound) << log();
    const std::vector<testsupport::toneRun> runs = testsupport::toneRuns(c.audioFile, {440, 770});
    EXPECT_EQ(testsupport::toneOrder(runs), (std::vector<int>{440, 770, 440})) << testsupport::describe(runs);
    EXPECT_EQ(log().find("timed out"), std::string::npos) << log();
}

// A news command that prints a file that is not there takes nothing from the
// song on the air: the song plays to its end, the list is dropped at its
// turn, and the next song follows.
TEST_F(commandEntryRun, APriorityCommandPrintingAMissingFileLeavesTheSongOnTheAirWhole)
{
    const std::string song = tone("song", 440, 60);
    const std::string next = tone("next", 770, 6);
    const std::string missing = media.file("gone/news.wav");
    const std::string lying = script("news.sh", "sleep 10\necho " + missing + "\n");
    ASSERT_EQ(mkdir(folder.file("priority").c_str(), 0755), 0);
    // Seen at the first song, settled while it plays (as in the test above).
    const std::string list = folder.write("priority/news.lst", "#!" + lying + "\n");
    std::filesystem::last_write_time(list, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    start({song, next});

    ASSERT_TRUE(waitForLog("[DECODE] Next file is " + next)) << log();
    ASSERT_TRUE(waitForTitle("next")) << log();
    ASSERT_TRUE(waitForRecorded(recorded() + 3 * secondBytes)) << log();
    EXPECT_EQ(run->stop(), 0);
    EXPECT_NE(log().find("[DECODE] Error opening " + missing + ", skipped"), std::string::npos) << log();

    const std::vector<testsupport::toneRun> runs =
        testsupport::toneRuns(server->connections().back().audioFile, {440, 770});
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front().hz, 440) << testsupport::describe(runs);
    // All of its 60 s but the cross-fade into the next song.
    EXPECT_GE(runs.front().halves, 114) << testsupport::describe(runs);
}

// A main list whose command prints a path that does not exist: each pass
// is a failed file, followed by the growing wait, and the station never
// ends itself in the meantime; with a relay on the air, the relay plays
// without a gap.
struct missingCase {
    const char *name;
    bool relay;
};

void PrintTo(const missingCase &c, std::ostream *out) { *out << c.name; }

class missingSong : public commandEntryRun, public ::testing::WithParamInterface<missingCase> {};

TEST_P(missingSong, TheStationWaitsAndNeverEndsItself)
{
    const missingCase &c = GetParam();
    const std::string missing = media.file("gone/song.wav");
    const std::string lying = script("lying.sh", "echo " + missing + "\n");
    std::unique_ptr<testsupport::ranzelPeer> relayed;
    std::string calendar;
    if (c.relay) {
        if (!testsupport::haveTool("lame"))
            GTEST_SKIP() << "lame missing";
        ASSERT_TRUE(testsupport::makeToneMp3(media, "relayed", 2500, 6, ""));
        testsupport::ranzelPeerOptions o;
        o.servedFile = media.file("relayed.mp3");
        o.servedTitle = "Relayed Tone";
        relayed = std::make_unique<testsupport::ranzelPeer>(o);
        const std::time_t from = std::time(nullptr) - 1;
        calendar = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n<event type=\"relay\"><relay "
                   "priority=\"2\" url=\"http://127.0.0.1:" +
                   std::to_string(relayed->port()) + "/listen\"/><calendar startdate=\"" +
                   testsupport::localTimeText(from, "%Y/%m/%d") + "\" starttime=\"" +
                   testsupport::localTimeText(from, "%H:%M:%S") + "\" duration=\"00:10:00\"/></event>\n</eventlist>\n";
    }
    start({"#!" + lying}, calendar);

    uint64_t judgedFrom = 0;
    if (!c.relay) {
        ASSERT_TRUE(waitForLog("[DECODE] No audio from any source; next attempt in 4 s")) << log();
        EXPECT_NE(log().find("[DECODE] Error opening " + missing + ", skipped"), std::string::npos) << log();
    } else {
        ASSERT_TRUE(waitForTitle("Relayed Tone")) << log();
        judgedFrom = recorded() + 2 * secondBytes;
        ASSERT_TRUE(waitForRecorded(judgedFrom + 15 * secondBytes)) << log();
    }
    EXPECT_EQ(log().find("Too many consecutive file errors"), std::string::npos) << log();
    EXPECT_EQ(run->stop(), 0) << log();
    if (c.relay) {
        const testsupport::ranzelSourceConnection out = server->connections().back();
        EXPECT_LE(longestShortfall(out, judgedFrom), 1500) << log();
    }
}

INSTANTIATE_TEST_SUITE_P(mainLists, missingSong,
                         ::testing::Values(missingCase{"Alone", false}, missingCase{"BesideARelayOnTheAir", true}),
                         [](const ::testing::TestParamInfo<missingCase> &row) { return std::string(row.param.name); });

} // namespace
