// The real orvid binary playing a main list with command entries ("#!"
// lines) to a test server: a command that is slow, one that leaves a child
// holding its output, and one that fails a few times never take the station
// off the air, and the song each finally prints goes out.

#include "foundation/descriptorOwner.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::readFileOrEmpty;
using testsupport::runCommand;

// One station on a list of the test's, streaming MP3 to a test server.
class commandEntryRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::haveTool("sox"))
            GTEST_SKIP() << "sox missing";
        server = std::make_unique<testsupport::ranzelPeer>(testsupport::ranzelPeerOptions());
    }

    // A WAV tone of one second; its title is its name.
    std::string tone(const std::string &name, int frequency)
    {
        const std::string path = media.file(name + ".wav");
        EXPECT_EQ(runCommand("sox -R -n -r 44100 -c 2 -b 16 " + path + " synth 1 sine " + std::to_string(frequency) +
                             " vol 0.5")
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

    void start(const std::vector<std::string> &entries)
    {
        std::string list;
        for (const std::string &entry : entries)
            list += entry + "\n";
        media.write("list.lst", list);
        folder.write("calendar.xml", "");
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

    testsupport::TempDir folder;
    testsupport::TempDir media;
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

} // namespace
