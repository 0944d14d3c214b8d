// Remote-command playlist entries run as real /bin/sh scripts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/descriptorOwner.h"
#include "foundation/socketOps.h"
#include "foundation/stopFlag.h"
#include "audio/nextSongSet.h"

#include "sources/playlistManager.h"
#include "sources/playlistTestSupport.h"
#include "sources/remoteApp.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

using playlisttest::lines;
using playlisttest::paths;
using testsupport::TempDir;

namespace {

// A playlist of the given lines, activated alone on a fresh manager.
class remoteFixture : public ::testing::Test {
protected:
    void SetUp() override { opt.set("nextlookahead", "2"); }

    std::string script(const std::string &name, const std::string &body)
    {
        const std::string path = dir.write(name, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }

    void activate(const std::vector<std::string> &entries, bool loop = false)
    {
        dir.write("list.m3u", lines(entries));
        manager.registerPlaylist("list", dir.file("list.m3u"), false);
        ASSERT_TRUE(manager.activatePlaylist(1, "list", loop, 1, false, 0, 0));
    }

    TempDir dir;
    playlisttest::options opt;
    playlistManager manager;
};

TEST_F(remoteFixture, CommandGetsTheLookAheadCountAndSuppliesSongAndLookAhead)
{
    // Prints its argument into the first path, then exactly two more lines
    // among blank ones and surrounding white space.
    const std::string cmd = script("r.sh", "echo \"  /music/song$1.mp3 \"\necho\necho /music/n1.mp3\n"
                                           "printf '\\t/music/n2.mp3'\n");
    const std::string after = dir.write("after.mp3", "");
    activate({"#!" + cmd, after});

    const nextSongSet set = manager.nextSong();
    EXPECT_EQ(set.m_song.path.toStdString(), "/music/song2.mp3");
    EXPECT_EQ(paths(set.m_lookAhead), (std::vector<std::string>{"/music/n1.mp3", "/music/n2.mp3"}));
    EXPECT_EQ(set.m_soon.path.toStdString(), "/music/n1.mp3");
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), after);
}

TEST_F(remoteFixture, OutputWithMoreLinesSuppliesOnlyTheSong)
{
    const std::string cmd = script("r.sh", "printf '/a.mp3\\n/b.mp3\\n/c.mp3\\n/d.mp3\\n'\n");
    const std::string next = dir.write("next.mp3", "");
    activate({"#!" + cmd, next});
    const nextSongSet set = manager.nextSong();
    EXPECT_EQ(set.m_song.path.toStdString(), "/a.mp3");
    // The look-ahead comes from the playlist, remote entries unrun.
    EXPECT_EQ(paths(set.m_lookAhead), std::vector<std::string>{next});
}

TEST_F(remoteFixture, BlankOutputAndFailuresPassToTheNextEntry)
{
    const std::string blank = script("blank.sh", "printf '\\n   \\n\\t\\n'\n");
    const std::string three = script("three.sh", "echo /x.mp3\nexit 3\n");
    const std::string song = dir.write("song.mp3", "");
    activate({"#!" + blank, "#!" + three, song});

    testsupport::LogCapture log;
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), song);
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[PLAYLISTMGR] the command exited with status 3 [" + three + " 2]"));
}

TEST_F(remoteFixture, LoopOfSilentCommandsEndsAfterOnePass)
{
    const std::string blank = script("blank.sh", "exit 0\n");
    activate({"#!" + blank, "#!" + blank}, true);
    EXPECT_TRUE(manager.nextSong().m_song.path.empty());
}

TEST_F(remoteFixture, OtherCallersGoOnWhileACommandRuns)
{
    // The command says it runs through one FIFO, then waits for a line on
    // another before it prints its song; the release FIFO is held open for
    // reading and writing here, so neither side's open ever blocks.
    const std::string started = dir.file("started");
    const std::string release = dir.file("release");
    ASSERT_EQ(mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    const ownedFd startedFd(open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const ownedFd releaseFd(open(release.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(startedFd.valid() && releaseFd.valid());
    const std::string cmd =
        script("slow.sh", "echo go > " + started + "\nread line < " + release + "\necho /slow.mp3\n");
    // Alone in its list: nothing else plays, so the command is waited for.
    activate({"#!" + cmd});

    auto next = std::async(std::launch::async, [&] { return manager.nextSong(); });
    pollfd running{startedFd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&running, 1, 30000), 1) << "the command did not start";

    // While the command waits, the registry is read and the very activation
    // whose command runs is taken off the queue.
    auto other = std::async(std::launch::async, [&] {
        playlistManager::registryMap registry;
        uniString::utf8 current, mainName;
        manager.getPlaylists(registry, current, mainName);
        manager.deactivatePlaylist(1);
        return current.toStdString();
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "another caller waited for the command";
    EXPECT_EQ(other.get(), "list");
    EXPECT_EQ(next.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    ASSERT_EQ(write(releaseFd.get(), "x\n", 2), 2);
    EXPECT_EQ(next.get().m_song.path.toStdString(), "/slow.mp3");
    EXPECT_TRUE(manager.nextSong().m_song.path.empty()) << "the deactivated list played on";
}

TEST(remoteApp, ExitStatusSignalAndOutput)
{
    EXPECT_EQ(runRemoteApp("printf 'a\\nb'"), "a\nb");
    // What a failing command says on its standard error ends the failure's
    // text, its start only.
    const std::string flood(remoteAppMaxErrorBytes, 'x');
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"exit 3", "the command exited with status 3 [exit 3]"},
        {"kill -9 $$", "the command was ended by signal 9 [kill -9 $$]"},
        {"echo 'host not found' >&2; exit 2",
         "the command exited with status 2 [echo 'host not found' >&2; exit 2]; it said: host not found\n"},
        {"head -c 100000 /dev/zero | tr '\\0' x >&2; exit 1",
         "the command exited with status 1 [head -c 100000 /dev/zero | tr '\\0' x >&2; exit 1]; it said: " + flood},
    };
    for (const auto &f : failures) {
        try {
            runRemoteApp(f.first);
            ADD_FAILURE() << f.first;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), f.second);
        }
    }
}

// True once process pid has ended (gone, or a zombie nobody has reaped yet).
bool processEnded(const std::string &pid)
{
    const std::string stat = testsupport::readFileOrEmpty("/proc/" + pid + "/stat");
    const size_t name = stat.rfind(')');
    return name == std::string::npos || stat.compare(name, 3, ") Z") == 0;
}

TEST(remoteApp, HangingCommandAndItsChildrenAreKilledAtTheTimeOut)
{
    TempDir dir;
    const std::string marker = dir.file("late");
    const std::string childPid = dir.file("child.pid");
    const auto start = std::chrono::steady_clock::now();
    try {
        runRemoteApp("(sleep 3; touch " + marker + ") & echo $! >" + childPid + "; sleep 60", 300);
        FAIL() << "no time-out";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("runRemoteApp timed out after ", 0), 0u) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Without its pid the shell died before the child could outlive it. Left
    // alive, the child would end after touching the marker.
    const std::string pid = testsupport::readFileOrEmpty(childPid);
    if (!pid.empty()) {
        ASSERT_TRUE(testsupport::waitUntil([&] { return processEnded(pid.substr(0, pid.find('\n'))); }));
    }
    EXPECT_FALSE(fileExists(marker)) << "the background child outlived the time-out";
}

// The descriptors this process has open.
std::size_t openDescriptors()
{
    std::size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A command that prints its song and leaves something running that holds
// its output (a helper in the background, a last step in the foreground):
// the song is taken without waiting for the time-out, and everything the
// command started is ended; the command is reaped and no descriptor stays.
TEST(remoteApp, TheSongIsTakenWhileSomethingStillHoldsTheOutput)
{
    struct heldCase {
        std::string name;
        std::string body;    // $1: the file the pid of what runs on goes into
        std::string output;  // expected; empty: the error below
        std::string error;
    };
    const std::vector<heldCase> cases = {
        {"background child", "echo /song.mp3; ( sleep 100 ) & echo $! > $1", "/song.mp3\n", ""},
        {"look-ahead then a foreground wait", "echo /song.mp3; echo /next.mp3; echo $$ > $1; sleep 100",
         "/song.mp3\n/next.mp3\n", ""},
        {"failure beside a background child", "echo /song.mp3; ( sleep 100 ) & echo $! > $1; exit 3", "",
         "the command exited with status 3"},
        // Taken while it still prints: the line it had begun is no entry.
        {"a line cut off", "echo /song.mp3; printf /next; echo $$ > $1; sleep 100", "/song.mp3\n", ""},
    };
    for (const heldCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string pidFile = dir.file("pid");
        const std::string shellFile = dir.file("shell");
        const std::string command = "echo $$ > " + shellFile + "; sh -c '" + c.body + "' sh " + pidFile;
        const std::size_t descriptors = openDescriptors();
        // Well below the time-out of 60 s: a wait for the held output fails.
        std::string output, error;
        try {
            output = runRemoteApp(command, 60000);
        } catch (const std::runtime_error &e) {
            error = e.what();
        }
        if (c.output.empty()) {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        } else {
            EXPECT_EQ(output, c.output) << error;
        }
        EXPECT_EQ(openDescriptors(), descriptors);
        // The command's shell was reaped (gone, not a zombie) ...
        const std::string shell = testsupport::readFileOrEmpty(shellFile);
        ASSERT_FALSE(shell.empty());
        EXPECT_FALSE(fileExists("/proc/" + shell.substr(0, shell.find('\n')) + "/stat"));
        // ... and what it left running was ended.
        const std::string pid = testsupport::readFileOrEmpty(pidFile);
        ASSERT_FALSE(pid.empty());
        EXPECT_TRUE(testsupport::waitUntil([&] { return processEnded(pid.substr(0, pid.find('\n'))); }));
    }
}

TEST(remoteApp, CommandThatClosesItsOutputIsStillKilledAtTheTimeOut)
{
    const auto start = std::chrono::steady_clock::now();
    try {
        runRemoteApp("exec >&-; sleep 60", 300);
        FAIL() << "no time-out";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "runRemoteApp timed out after 0 seconds [exec >&-; sleep 60]");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(remoteApp, OutputIsCappedAndNoDescriptorIsInherited)
{
    // Output past the cap is dropped, and so is the line the cap cut into:
    // only its start was kept, never a song's whole name.
    const std::string flood = "head -c 200000 /dev/zero | tr '\\0' x";
    const struct {
        std::string command;
        std::string output;
    } cases[] = {
        {flood, ""},
        {"echo /song.mp3; " + flood, "/song.mp3\n"},
        {"echo /song.mp3; " + flood + "; echo", "/song.mp3\n"},
    };
    for (const auto &c : cases) {
        testsupport::LogCapture log;
        EXPECT_EQ(runRemoteApp(c.command), c.output) << c.command;
        log.flush();
        EXPECT_TRUE(log.contains("W\tmsg:[PLAYLISTMGR] Output of [")) << c.command;
    }

    // A descriptor opened without close-on-exec stays ours.
    const int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    const std::string fdPath = "/proc/$$/fd/" + std::to_string(fd);
    const std::string seen = runRemoteApp("test -e " + fdPath + " && echo open || echo closed");
    close(fd);
    EXPECT_EQ(seen, "closed\n");

    // A command that lists its own descriptors finds no socket: not the
    // program's listeners, not one left without close-on-exec far above the
    // first 1,024 descriptors.
    socketOps::ownedSocket listener(socketOps::createTCPSocketTHROW());
    socketOps::bindTHROW(listener.get(), 0, "127.0.0.1");
    socketOps::listenTHROW(listener.get(), 4);
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    const int high = lim.rlim_cur > 5000 ? 5000 : static_cast<int>(lim.rlim_cur) - 1;
    const int copy = dup2(static_cast<int>(listener.get()), high);  // dup2 leaves close-on-exec off
    ASSERT_EQ(copy, high);
    const std::string listing = runRemoteApp("ls -l /proc/self/fd");
    close(copy);
    EXPECT_NE(listing.find("->"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

// A command entry is started while the song before it plays: when its turn
// comes its output is there, and the decode thread does not wait for it. A
// command started ahead of an activation that leaves the queue is killed.
TEST_F(remoteFixture, TheNextCommandRunsWhileTheSongBeforeItPlays)
{
    const std::string started = dir.file("started");
    const std::string release = dir.file("release");
    ASSERT_EQ(mkfifo(started.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    const ownedFd startedFd(open(started.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    const ownedFd releaseFd(open(release.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(startedFd.valid() && releaseFd.valid());
    const std::string slow = script("slow.sh", "echo $$ > " + started + "\nread line < " + release + "\necho /slow.mp3\n");
    const std::string song = dir.write("song.mp3", "");
    activate({song, "#!" + slow}, true);

    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), song);
    pollfd running{startedFd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&running, 1, 30000), 1) << "the command did not start while the song played";
    char pid[32] = {};
    ASSERT_GT(read(startedFd.get(), pid, sizeof pid - 1), 0);
    ASSERT_EQ(write(releaseFd.get(), "x\n", 2), 2);
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), "/slow.mp3");
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), song);

    // The command of the next turn runs now; the list leaves the queue.
    ASSERT_EQ(poll(&running, 1, 30000), 1) << "the command did not start again";
    const ssize_t got = read(startedFd.get(), pid, sizeof pid - 1);
    ASSERT_GT(got, 0);
    pid[got] = 0;
    manager.deactivatePlaylist(1);
    const std::string shell = std::string(pid).substr(0, std::string(pid).find('\n'));
    EXPECT_TRUE(testsupport::waitUntil([&] { return processEnded(shell); })) << "the command outlived its list";
    EXPECT_TRUE(manager.nextSong().m_song.path.empty());
}

// Commands in a row run side by side: the second starts while the first is
// waited for (here the first ends only once the second has begun).
TEST_F(remoteFixture, ACommandAfterACommandStartsWhileTheFirstIsWaitedFor)
{
    const std::string gate = dir.file("gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    const std::string first = script("first.sh", "read line < " + gate + "\n");
    const std::string second = script("second.sh", "echo x > " + gate + "\necho /second.mp3\n");
    const std::string song = dir.write("song.mp3", "");
    activate({song, "#!" + first, "#!" + second}, false);
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), song);
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), "/second.mp3");
}

// A list that came through the admin API never runs a command, whatever
// its file holds by the time it plays (it was checked when registered); the
// same file as a list of the configuration runs it.
TEST_F(remoteFixture, CommandsOfAListThatCameThroughTheApiNeverRun)
{
    const std::string ran = dir.file("ran");
    const std::string cmd = script("cmd.sh", "touch " + ran + "\necho /from-command.mp3\n");
    const std::string song = dir.write("song.mp3", "");
    const std::string after = dir.write("after.mp3", "");
    dir.write("list.m3u", lines({song, "#!" + cmd, after}));

    testsupport::LogCapture log;
    manager.registerPlaylist("list", dir.file("list.m3u"), false, true);
    ASSERT_TRUE(manager.activatePlaylist(1, "list", false, 1, false, 0, 0));
    std::vector<std::string> played;
    for (nextSongSet set = manager.nextSong(); !set.m_song.path.empty(); set = manager.nextSong())
        played.push_back(set.m_song.path.toStdString());
    EXPECT_EQ(played, (std::vector<std::string>{song, after}));
    EXPECT_NE(::access(ran.c_str(), F_OK), 0);
    EXPECT_TRUE(log.waitFor("[PLAYLISTMGR] Playlist list came through the admin API: its 1 command entries (#!) "
                            "are skipped"));

    // Registered again as a list of the station's own, it runs its command.
    manager.registerPlaylist("list", dir.file("list.m3u"), false);
    ASSERT_TRUE(manager.activatePlaylist(2, "list", false, 1, false, 0, 0));
    played.clear();
    for (nextSongSet set = manager.nextSong(); !set.m_song.path.empty(); set = manager.nextSong())
        played.push_back(set.m_song.path.toStdString());
    EXPECT_EQ(played, (std::vector<std::string>{song, "/from-command.mp3", after}));
    EXPECT_EQ(::access(ran.c_str(), F_OK), 0);
}

} // namespace

namespace {

// A command not done at its turn keeps running while the entries after it
// play; its song comes at the first turn after it is done.
TEST_F(remoteFixture, TheEntriesAfterASlowCommandPlayWhileItRuns)
{
    const std::string release = dir.file("release");
    ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
    const ownedFd releaseFd(open(release.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(releaseFd.valid());
    const std::string slow = script("slow.sh", "read line < " + release + "\necho /slow.mp3\n");
    const std::string song = dir.write("song.mp3", ""), first = dir.write("first.mp3", ""),
                      second = dir.write("second.mp3", "");
    activate({song, "#!" + slow, first, second});

    testsupport::LogCapture log;
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), song);
    std::vector<std::string> meanwhile;
    for (int i = 0; i < 2; ++i) {
        auto next = std::async(std::launch::async, [&] { return manager.nextSong(); });
        if (next.wait_for(testsupport::scaled(std::chrono::seconds(20))) != std::future_status::ready) {
            ASSERT_EQ(write(releaseFd.get(), "x\n", 2), 2);
            FAIL() << "the slow command held up the entries after it";
        }
        meanwhile.push_back(next.get().m_song.path.toStdString());
    }
    EXPECT_EQ(meanwhile, (std::vector<std::string>{first, second}));
    ASSERT_EQ(write(releaseFd.get(), "x\n", 2), 2);
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), "/slow.mp3");
    EXPECT_TRUE(manager.nextSong().m_song.path.empty());
    log.flush();
    EXPECT_EQ(log.count("[PLAYLISTMGR] The command of playlist list is not done at its turn; the files after it "
                        "play meanwhile [" + slow + "]"),
              1u);
}

// A main list whose command fails stays: each pass without a song is told
// to the caller, and the command is run again at the next call.
TEST_F(remoteFixture, AMainListOfCommandsIsAskedAgainAfterAPassWithoutASong)
{
    const std::string count = dir.file("count");
    const std::string flaky = script("flaky.sh", "n=$(cat " + count + " 2>/dev/null || echo 0)\necho $((n + 1)) > " +
                                                     count + "\n[ \"$n\" -ge 3 ] || exit 1\necho /song.mp3\n");
    dir.write("main.lst", "#!" + flaky + "\n");
    manager.setup(dir.file("main.lst"), dir.file("none/"), dir.file("none/archive/"));

    testsupport::LogCapture log;
    int failedPasses = 0;
    nextSongSet set;
    for (int call = 0; call < 10 && set.m_song.path.empty(); ++call) {
        set = manager.nextSong();
        if (set.m_song.path.empty()) {
            EXPECT_TRUE(set.m_failedPass);
            ++failedPasses;
        }
    }
    EXPECT_EQ(set.m_song.path.toStdString(), "/song.mp3");
    EXPECT_FALSE(set.m_failedPass);
    EXPECT_GE(failedPasses, 1);
    log.flush();
    EXPECT_FALSE(log.contains("Deactivating playlist=main"));
}

// A looping list of command entries only, each slower than the wait at its
// turn, the first the slowest: every entry plays once a pass, in list
// order, none is passed over and none is started twice in a pass.
TEST_F(remoteFixture, ALoopOfSlowCommandsPlaysEachEntryOnceAPassInOrder)
{
    const std::string started = dir.file("started");
    std::vector<std::string> entries, expected;
    for (int k = 0; k < 6; ++k) {
        const std::string name = "c" + std::to_string(k);
        entries.push_back("#!" + script(name + ".sh", "echo " + name + " >> " + started + "\nsleep 1." +
                                                          std::to_string(6 - k) + "\necho /" + name + ".mp3\n"));
        expected.push_back("/" + name + ".mp3");
    }
    expected.push_back("/c0.mp3");
    activate(entries, true);

    testsupport::LogCapture log;
    std::vector<std::string> played;
    for (std::size_t i = 0; i < expected.size(); ++i)
        played.push_back(manager.nextSong().m_song.path.toStdString());
    EXPECT_EQ(played, expected);
    const std::string starts = testsupport::readFileOrEmpty(started);
    for (int k = 2; k < 6; ++k)
        EXPECT_EQ(testsupport::occurrences(starts, "c" + std::to_string(k) + "\n"), 1u) << starts;
    EXPECT_EQ(testsupport::occurrences(starts, "c0\n"), 2u) << starts;
    log.flush();
    EXPECT_EQ(log.count("passed over"), 0u);
    EXPECT_EQ(log.count("gave no song"), 0u);
}

// Commands held on a FIFO until the test lets them go, each noting its
// start in a file.
class heldCommands : public remoteFixture {
protected:
    void SetUp() override
    {
        remoteFixture::SetUp();
        ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
        releaseFd.reset(open(release.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(releaseFd.valid());
    }
    void TearDown() override { letGo(10); }

    // Prints /<name>.mp3 once let go.
    std::string held(const std::string &name)
    {
        return "#!" + script(name + ".sh", "echo " + name + " >> " + started + "\nread line < " + release +
                                               "\necho /" + name + ".mp3\n");
    }
    std::size_t startedCount() const { return testsupport::occurrences(testsupport::readFileOrEmpty(started), "\n"); }
    void letGo(int commands)
    {
        for (int i = 0; i < commands; ++i)
            (void)!write(releaseFd.get(), "x\n", 2);
    }

    const std::string release = dir.file("release");
    const std::string started = dir.file("started");
    ownedFd releaseFd;
};

// Five slow commands before a file: four run at once, the fifth waits its
// turn (not started, not waited for) with one warning, and the file plays.
// The fifth starts once one of the four has ended, and the command songs
// play in the order of their entries.
TEST_F(heldCommands, AtMostFourRunAndTheNextWaitsItsTurnWhileAFileFollows)
{
    const std::string file = dir.write("file.mp3", "");
    activate({held("c1"), held("c2"), held("c3"), held("c4"), held("c5"), file});
    testsupport::LogCapture log;
    auto next = std::async(std::launch::async, [this] { return manager.nextSong(); });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a command was waited for";
    EXPECT_EQ(next.get().m_song.path.toStdString(), file);
    EXPECT_TRUE(testsupport::waitUntil([this] { return startedCount() >= queuedPlaylist::maxRunningCommands; }));
    EXPECT_EQ(startedCount(), queuedPlaylist::maxRunningCommands);
    letGo(5);
    std::vector<std::string> songs;
    for (int i = 0; i < 5; ++i)
        songs.push_back(manager.nextSong().m_song.path.toStdString());
    EXPECT_EQ(songs, (std::vector<std::string>{"/c1.mp3", "/c2.mp3", "/c3.mp3", "/c4.mp3", "/c5.mp3"}));
    EXPECT_EQ(startedCount(), 5u) << "a command was started twice";
    log.flush();
    EXPECT_EQ(log.count("4 commands of playlist list still run; the command entries after them wait their turn"), 1u);
    EXPECT_EQ(log.count("passed over"), 0u);
}

// A list that waits for its command lets the list below it play, and plays
// the command's song once it is printed.
TEST_F(heldCommands, TheListBelowPlaysWhileAListWaitsForItsCommand)
{
    const std::string a = dir.write("a.mp3", ""), b = dir.write("b.mp3", "");
    dir.write("low.m3u", lines({a, b}));
    manager.registerPlaylist("low", dir.file("low.m3u"), false);
    ASSERT_TRUE(manager.activatePlaylist(2, "low", true, 1, false, 0, 0));
    dir.write("high.m3u", lines({held("news")}));
    manager.registerPlaylist("high", dir.file("high.m3u"), false);
    ASSERT_TRUE(manager.activatePlaylist(3, "high", false, 5, false, 0, 0));

    auto next = std::async(std::launch::async, [this] { return manager.nextSong(); });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the command was waited for";
    EXPECT_EQ(next.get().m_song.path.toStdString(), a);
    EXPECT_EQ(manager.nextSong().m_song.path.toStdString(), b);
    letGo(1);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const std::string song = manager.nextSong().m_song.path.toStdString();
        return song == "/news.mp3";
    }));
    // The news list played once and is gone: the list below goes on.
    const std::string after = manager.nextSong().m_song.path.toStdString();
    EXPECT_TRUE(after == a || after == b) << after;
}

// Once the stop flag is set no command of the list is started.
TEST_F(heldCommands, AStopStartsNoCommand)
{
    opt.set("playlistdebug", "1");  // each run says so
    activate({held("c1"), held("c2"), held("c3"), held("c4"), held("c5"), held("c6")});
    testsupport::LogCapture log;
    setStopFlag(true);
    const nextSongSet set = manager.nextSong();
    setStopFlag(false);
    EXPECT_TRUE(set.m_song.path.empty());
    EXPECT_EQ(startedCount(), 0u);
    log.flush();
    EXPECT_EQ(log.count("[PLAYLISTMGR] Attempting to run"), 0u);
}

// The look-ahead names songs: a command entry is left out of it, and no
// line says a "#!" entry could not be opened.
TEST_F(remoteFixture, ACommandEntryIsNoLookAheadEntry)
{
    const std::string cmd = script("r.sh", "echo /x.mp3\n");
    const std::string a = dir.write("a.mp3", ""), b = dir.write("b.mp3", "");
    activate({a, "#!" + cmd, b});
    testsupport::LogCapture log;
    nextSongSet set = manager.nextSong();
    EXPECT_EQ(set.m_song.path.toStdString(), a);
    EXPECT_EQ(paths(set.m_lookAhead), std::vector<std::string>{b});
    songExtensionXML(set);
    log.flush();
    EXPECT_EQ(log.count("#!"), 0u);
}

} // namespace
