// An operator steers the running program through the admin API with curl:
// options, endpoints, playlists, events, DJ accounts and control, then
// /writeconfig, a restart on the written file, an admin port that cannot be
// taken, and quit. Every reply is well-formed XML and no password is ever
// shown or logged.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/appTestSupport.h"
#include "support/djClientPeer.h"
#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

using testsupport::runCommand;

namespace {

const std::chrono::seconds replyPatience(90);

// Every secret of the run: none may appear in a reply, log or console output.
const char *const secrets[] = {"adminPw7x", "alphaPw1x", "gammaPw3x", "annPw9x", "bobPw5x", "carolPw6x",
                               "cipherK2x"};
// Secrets that replies give back to their caller but no log may show.
const char *const loggedNever[] = {"relayQ8x", "echoPw4x", "echoPw5x", "echoPw6x"};

class operatorRun {
public:
    explicit operatorRun(const testsupport::TempDir &dir) : m_dir(dir) {}

    // The admin password of the requests from now on.
    void usePassword(const std::string &password) { m_password = password; }

    // Posts the form body to /api on the port; the reply, checked by xmllint.
    std::string api(int port, const std::string &body)
    {
        const std::string form = m_dir.write("form", body);
        const std::string reply = m_dir.file("reply.xml");
        runCommand("rm -f " + reply);
        const auto curl = runCommand("curl -s -m 30 -u admin:" + m_password + " --data-binary @" + form + " -o " +
                                     reply + " http://127.0.0.1:" + std::to_string(port) + "/api");
        const std::string text = testsupport::readFileOrEmpty(reply);
        EXPECT_EQ(curl.exitCode, 0) << body;
        const auto lint = runCommand("xmllint --noout " + reply + " 2>&1");
        EXPECT_EQ(lint.exitCode, 0) << body << "\n" << lint.output << text;
        m_replies += text;
        return text;
    }

    const std::string &replies() const { return m_replies; }

private:
    const testsupport::TempDir &m_dir;
    std::string m_password = "adminPw7x";
    std::string m_replies;
};

// The bit rate of the DJ's MP3 that makeStationAudio makes.
const int djBitsPerSecond = 128000;

// The station's song (6 s of WAV at song) and djSeconds of a DJ's MP3 at
// djBitsPerSecond (into djAudio; without the Info frame in front, which a
// DJ's recording leaves out, so the recording is the bytes sent); false
// when a tool failed.
bool makeStationAudio(const testsupport::TempDir &dir, const std::string &song, std::string &djAudio,
                      int djSeconds = 20)
{
    const std::string djSong = dir.file("dj.mp3");
    if (runCommand("sox -q -n -r 44100 -b 16 -c 2 " + song + " synth 6 sine 440 gain -12").exitCode != 0 ||
        runCommand("sox -q -n -r 44100 -b 16 -c 2 " + dir.file("dj.wav") + " synth " + std::to_string(djSeconds) +
                   " sine 1000 gain -12 && "
                   "lame --quiet -t -b " + std::to_string(djBitsPerSecond / 1000) + " " + dir.file("dj.wav") + " " +
                   djSong)
                .exitCode != 0)
        return false;
    djAudio = testsupport::readFile(djSong);
    return true;
}

// A DJ's encoder: sends the audio at real time (its bit rate, in pieces of
// a tenth of a second due by the monotonic clock) on a thread of its own,
// from the start, until it is stopped, the audio has all been sent, or the
// server closes the connection.
class realTimeDj {
public:
    realTimeDj(testsupport::DjClient &dj, std::string audio, int bitsPerSecond)
        : m_dj(dj), m_audio(std::move(audio)), m_bitsPerSecond(bitsPerSecond), m_thread([this] { run(); })
    {
    }
    ~realTimeDj() { stop(); }
    realTimeDj(const realTimeDj &) = delete;
    realTimeDj &operator=(const realTimeDj &) = delete;

    void stop()
    {
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    // Whether the audio has all been sent (the show is over).
    bool ranOut() const { return m_ranOut; }
    // Whether a send failed: the server closed the connection.
    bool closedByServer() const { return m_closed; }

private:
    void run()
    {
        const std::size_t piece = static_cast<std::size_t>(m_bitsPerSecond) / 8 / 10;
        const auto start = std::chrono::steady_clock::now();
        std::size_t at = 0;
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_stop) {
            if (at >= m_audio.size()) {
                m_ranOut = true;
                return;
            }
            const std::size_t n = std::min(piece, m_audio.size() - at);
            lock.unlock();
            const bool sent = m_dj.send(m_audio.substr(at, n));
            lock.lock();
            if (!sent) {
                m_closed = true;
                return;
            }
            at += n;
            const auto due = start + std::chrono::microseconds(static_cast<int64_t>(at) * 8 * 1000000 / m_bitsPerSecond);
            m_wake.wait_until(lock, due, [this] { return m_stop; });
        }
    }

    testsupport::DjClient &m_dj;
    const std::string m_audio;
    const int m_bitsPerSecond;
    std::mutex m_lock;  // guards m_stop
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<bool> m_ranOut{false};
    std::atomic<bool> m_closed{false};
    std::thread m_thread;  // last: it starts once the rest is there
};

} // namespace

TEST(apiOperator, curlChangesEverythingAndWriteconfigAndRestartKeepIt)
{
    for (const char *tool : {"sox", "curl", "xmllint"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    std::vector<std::string> songs;
    for (int i = 0; i < 3; ++i) {
        songs.push_back(dir.file("song" + std::to_string(i) + ".wav"));
        ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 " + songs.back() + " synth 6 sine " +
                             std::to_string(300 + 100 * i) + " gain -12")
                      .exitCode,
                  0);
    }
    const std::string master = dir.write("master.lst", songs[0] + "\n" + songs[1] + "\n" + songs[2] + "\n");
    runCommand("mkdir -p " + dir.file("priority/archived"));

    testsupport::ranzelPeerOptions alphaOptions, gammaOptions;
    alphaOptions.password = "alphaPw1x";
    gammaOptions.password = "gammaPw3x";
    testsupport::ranzelPeer alpha(alphaOptions), gamma(gammaOptions);
    const int adminPort = testsupport::freeTcpPort();
    const int djPort = testsupport::freeTcpPort();
    const std::string calendar = dir.write("calendar.xml", "");
    const auto endpointLines = [&](int n, const std::string &name, int samplerate) {
        const std::string i = std::to_string(n);
        std::string lines = "endpointname_%=" + name + "\noutprotocol_%=1\nserverip_%=127.0.0.1\nserverport_%=" +
                            std::to_string(alpha.port()) + "\npassword_%=alphaPw1x\nencoder_%=mp3\n"
                            "bitrate_%=64000\nsamplerate_%=" + std::to_string(samplerate) + "\nchannels_%=2\n";
        for (std::size_t at = lines.find('%'); at != std::string::npos; at = lines.find('%'))
            lines.replace(at, 1, i);
        return lines;
    };
    // The first endpoint's sample rate is refused by its encoder: it never runs.
    const std::string endpoints =
        endpointLines(1, "refused", 12345) + endpointLines(2, "alpha", 44100) + endpointLines(3, "beta", 44100);
    const std::string config = dir.write(
        "orvid.conf", "log=1\nscreenlog=1\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
                          "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" +
                          dir.file("priority/archived/") + "\ncalendarfile=" + calendar +
                          "\ncalendarrewrite=0\nconfigrewrite=0\napidebug=1\nadminport=" +
                          std::to_string(adminPort) + "\nadminuser=admin\nadminpassword=adminPw7x\n"
                          "djcipher=cipherK2x\ndjport=" + std::to_string(djPort) +
                          "\ndjport2=0\nflashpolicyserverport=0\n"
                          "djlogin_1=ann\ndjpassword_1=annPw9x\ndjpriority_1=1\n" + endpoints);

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto log = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const std::string adminUrl = "http://127.0.0.1:" + std::to_string(adminPort) + "/";
    const auto adminAnswers = [&] { return runCommand("curl -s -o /dev/null " + adminUrl).exitCode == 0; };
    ASSERT_TRUE(alpha.waitForConnections(2, replyPatience)) << log();
    ASSERT_TRUE(testsupport::waitUntil(
adminAnswers, replyPatience));
    operatorRun op(dir);

    // Options: seventy in order, secrets masked, a restart option pending.
    std::string reply = op.api(adminPort, "op=getoptions&seq=1");
    EXPECT_EQ(testsupport::occurrences(reply, "</"), 70u + 3u) << reply;
    EXPECT_LT(reply.find("<serverintrofile>"), reply.find("<nextlookahead>"));
    EXPECT_NE(reply.find("<adminpassword>********</adminpassword>"), std::string::npos);
    EXPECT_NE(reply.find("<djcipher>********</djcipher>"), std::string::npos);
    reply = op.api(adminPort, "op=setoptions&seq=2&xfade=3&streamtitle=%26%3C%3E%22&adminpassword=********");
    EXPECT_NE(reply.find("<restart>1</restart>"), std::string::npos) << reply;
    reply = op.api(adminPort, "op=getoptions&seq=3");
    EXPECT_NE(reply.find("<xfade>3</xfade>"), std::string::npos);
    EXPECT_NE(reply.find("<streamtitle>&amp;&lt;&gt;&quot;</streamtitle>"), std::string::npos);

    // Endpoints: a third one added, the second deleted.
    reply = op.api(adminPort, "op=setendpoint&seq=4&name=gamma&encoder=mp3&bitrate=64000&samplerate=44100"
                              "&channels=2&protocol=1&ip=127.0.0.1&port=" + std::to_string(gamma.port()) +
                                  "&password=gammaPw3x");
    EXPECT_NE(reply.find("<name>gamma</name>"), std::string::npos) << reply;
    reply = op.api(adminPort, "op=deleteendpoint&seq=5&name=beta");
    EXPECT_NE(reply.find("<name>beta</name>"), std::string::npos) << reply;
    reply = op.api(adminPort, "op=getstatus&seq=6");
    // The running senders keep the names of the endpoints they were started
    // for, whatever was refused, deleted or added since.
    EXPECT_NE(reply.find("<activesource source=\"playlist\">"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<name>alpha</name>\n<bytessent>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<name>beta</name>\n<bytessent>"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("<name>refused</name>"), std::string::npos) << reply;

    // Playlists: a list of 25 entries written into the archive folder.
    std::string body = "op=addplaylist&seq=7&name=show&format=list";
    for (int i = 0; i < 25; ++i)
        body += "&entry" + std::to_string(i) + "=" + songs[i % 3];
    EXPECT_NE(op.api(adminPort, body).find("<response seq=\"7\">\n<restart>1</restart>\n</response>"),
              std::string::npos);
    const std::string written = runCommand("ls " + dir.file("priority/archived/") + "show_*.lst").output;
    ASSERT_FALSE(written.empty());
    const std::string listFile = written.substr(0, written.find('\n'));
    EXPECT_EQ(testsupport::readFile(listFile).rfind(songs[0] + "\r\n" + songs[1] + "\r\n", 0), 0u);
    reply = op.api(adminPort, "op=playlistdata&seq=8&name=show&max=10&page=2");
    EXPECT_NE(reply.find("<playlist total=\"25\">"), std::string::npos) << reply;
    EXPECT_EQ(testsupport::occurrences(reply, "<entry>"), 5u) << reply;

    // Events.
    reply = op.api(adminPort, "op=addevent&seq=9&type=playlist&name=show&startdate=2099/01/01&starttime=10:00:00"
                              "&duration=01:00:00");
    EXPECT_NE(reply.find("<data><id>1</id></data>"), std::string::npos) << reply;
    reply = op.api(adminPort, "op=addevent&seq=10&type=dj&name=ann&startdate=2099/01/02&starttime=10:00:00"
                              "&duration=01:00:00");
    EXPECT_NE(reply.find("<data><id>2</id></data>"), std::string::npos) << reply;
    EXPECT_NE(op.api(adminPort, "op=listevents&seq=11").find("ann"), std::string::npos);
    EXPECT_EQ(op.api(adminPort, "op=deleteevent&seq=12&id=2").find("<error>"), std::string::npos);
    EXPECT_EQ(op.api(adminPort, "op=abortevent&seq=13").find("<error>"), std::string::npos);
    EXPECT_EQ(op.api(adminPort, "op=listevents&seq=14").find("ann"), std::string::npos);

    // A DJ in her slot: an event enables ann and her encoder logs in, but
    // sends no audio: the playlist stays on the air, she is named as
    // holding the slot, a kick without a name finds no DJ on the air, and
    // one with her name bans her and ends her slot.
    const std::time_t now = std::time(nullptr);
    reply = op.api(adminPort, "op=addevent&seq=40&type=dj&name=ann&startdate=" +
                                  testsupport::localTimeText(now - 60, "%Y/%m/%d") + "&starttime=" +
                                  testsupport::localTimeText(now - 60, "%H:%M:%S") + "&duration=00:30:00");
    EXPECT_NE(reply.find("<data><id>3</id></data>"), std::string::npos) << reply;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return op.api(adminPort, "op=listdjs&seq=41&name=ann").find("<enabled>1</enabled>") !=
                   std::string::npos;
        },
        replyPatience));
    testsupport::DjClient dj(djPort + 1);
    ASSERT_TRUE(dj.login("ann", "annPw9x"));
    EXPECT_EQ(dj.readAtLeast(4).substr(0, 4), "OK2\r");
    ASSERT_TRUE(dj.headers({"content-type:audio/mpeg", "icy-name:live"}));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return op.api(adminPort, "op=getstatus&seq=42").find("<djslot state=\"holding\">\n<name>ann</name>") !=
                   std::string::npos;
        },
        replyPatience));
    EXPECT_NE(op.api(adminPort, "op=getstatus&seq=42").find("<activesource source=\"playlist\">"), std::string::npos);
    EXPECT_NE(op.api(adminPort, "op=kickdj&seq=43").find("<error>No DJ is on the air</error>"), std::string::npos);
    EXPECT_EQ(op.api(adminPort, "op=listdjs&seq=44&name=ann").find("<banned>"), std::string::npos);
    EXPECT_EQ(op.api(adminPort, "op=kickdj&seq=43&name=ann").find("<error>"), std::string::npos);
    EXPECT_NE(op.api(adminPort, "op=listdjs&seq=44&name=ann").find("<banned>"), std::string::npos);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return op.api(adminPort, "op=getstatus&seq=45").find("<djslot") == std::string::npos; }, replyPatience));
    EXPECT_EQ(op.api(adminPort, "op=unkickdj&seq=46&name=ann").find("<error>"), std::string::npos);

    // Replies that carry secrets to their caller: a relay url's query in the
    // event list, and the test operation's echo of what it was sent. The
    // log's copy of them (apidebug) holds neither.
    reply = op.api(adminPort, "op=addevent&seq=47&type=relay&url=http%3A%2F%2F127.0.0.1%3A9%2Flive%3Fpass%3D" +
                                  std::string(loggedNever[0]) + "&startdate=2099/01/03&starttime=10:00:00"
                                  "&duration=01:00:00");
    EXPECT_NE(reply.find("<data><id>"), std::string::npos) << reply;
    EXPECT_NE(op.api(adminPort, "op=listevents&seq=48").find(loggedNever[0]), std::string::npos);
    reply = op.api(adminPort, "op=test&seq=49&password=" + std::string(loggedNever[1]) + "&adminpassword=" +
                                  loggedNever[2] + "&djpassword_1=" + loggedNever[3]);
    for (std::size_t i = 1; i < std::size(loggedNever); ++i)
        EXPECT_NE(reply.find(loggedNever[i]), std::string::npos) << loggedNever[i] << "\n" << reply;
    EXPECT_EQ(op.api(adminPort, "op=deleteevent&seq=50&id=4").find("<error>"), std::string::npos);

    // DJ accounts.
    EXPECT_EQ(op.api(adminPort, "op=adddj&seq=15&name=bob&password=bobPw5x&priority=3").find("<error>"),
              std::string::npos);
    EXPECT_EQ(op.api(adminPort, "op=adddj&seq=16&name=carol&password=carolPw6x&priority=2").find("<error>"),
              std::string::npos);
    EXPECT_EQ(op.api(adminPort, "op=modifydj&seq=17&name=carol&password=********&priority=4").find("<error>"),
              std::string::npos);
    EXPECT_EQ(op.api(adminPort, "op=kickdj&seq=18&name=bob&duration=01:00:00").find("<error>"), std::string::npos);
    reply = op.api(adminPort, "op=listdjs&seq=19&name=bob");
    EXPECT_NE(reply.find("<banned>\n<year>"), std::string::npos) << reply;
    EXPECT_EQ(op.api(adminPort, "op=unkickdj&seq=20&name=bob").find("<error>"), std::string::npos);
    EXPECT_EQ(op.api(adminPort, "op=listdjs&seq=21&name=bob").find("<banned>"), std::string::npos);
    EXPECT_EQ(op.api(adminPort, "op=deletedj&seq=22&name=bob").find("<error>"), std::string::npos);

    // Control.
    reply = op.api(adminPort, "op=capture&seq=23&state=off&volume=");
    EXPECT_NE(reply.find("<warning>volume parameter not yet supported</warning>"), std::string::npos) << reply;
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::occurrences(log(), "[DECODE] Next file is") >= 1; }, replyPatience));
    const size_t filesBefore = testsupport::occurrences(log(), "[DECODE] Next file is");
    op.api(adminPort, "op=nexttrack&seq=24");
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::occurrences(log(), "[DECODE] Next file is") > filesBefore; }, std::chrono::seconds(5)));

    // An admin port that is taken is refused: the server stays where it was.
    reply = op.api(adminPort, "op=setoptions&seq=25&adminport=" + std::to_string(alpha.port()));
    EXPECT_NE(reply.find("<error>Invalid value " + std::to_string(alpha.port()) +
                         " for option adminport: adminport takes a port that no other program holds"),
              std::string::npos)
        << reply;
    reply = op.api(adminPort, "op=getoptions&seq=26");
    EXPECT_NE(reply.find("<adminport>" + std::to_string(adminPort) + "</adminport>"), std::string::npos) << reply;

    // Values that would break a listener now or stop the next start are
    // answered with an error naming the option and why, and change nothing:
    // /writeconfig below never writes them, and the restart on its file runs.
    const std::string djLoginPort = std::to_string(djPort + 1);
    const struct {
        std::string pair;
        std::string error;
    } refused[] = {
        {"djport2=" + djLoginPort, "djport2 overlaps `djport&apos;, whose"},
        {"flashpolicyserverport=" + djLoginPort, "flashpolicyserverport overlaps `djport&apos;:"},
        {"djport=" + std::to_string(adminPort), "djport overlaps `adminport&apos;:"},
        {"logfile=/proc/version", "logfile takes a file the program can append to"},
        {"calendarfile=/dev/zero", "calendarfile takes a regular file"},
        {"djbroadcasts=/proc/", "djbroadcasts takes a folder the program can write files into"},
        {"replaygaintmpdir=/proc/version/rg/",
         "replaygaintmpdir takes a folder the program can write files into: `/proc/version&apos; is not a folder"},
        {"defaultreplaygain=0x10", "defaultreplaygain takes a decimal number from -60 to 60"},
    };
    for (const auto &r : refused) {
        reply = op.api(adminPort, "op=setoptions&seq=30&" + r.pair);
        const std::string value = r.pair.substr(r.pair.find('=') + 1);
        EXPECT_NE(reply.find("<error>Invalid value " + value + " for option " + r.pair.substr(0, r.pair.find('=')) +
                             ": " + r.error),
                  std::string::npos)
            << reply;
    }
    reply = op.api(adminPort, "op=getoptions&seq=31");
    const std::vector<std::string> unchanged = {
        "<djport2>0</djport2>", "<flashpolicyserverport>0</flashpolicyserverport>",
        "<djport>" + std::to_string(djPort) + "</djport>", "<logfile>" + dir.file("orvid.log") + "</logfile>",
        "<calendarfile>" + calendar + "</calendarfile>"};
    for (const std::string &option : unchanged)
        EXPECT_NE(reply.find(option), std::string::npos) << option << "\n" << reply;

    // /writeconfig writes every change.
    EXPECT_EQ(runCommand("curl -s -f -o /dev/null -u admin:adminPw7x http://127.0.0.1:" + std::to_string(adminPort) +
                         "/writeconfig")
                  .exitCode,
              0);
    const std::string file = testsupport::readFile(config);
    const std::vector<std::string> expectedLines = {
        "xfade=3\n",          "endpointname_2=alpha\n",     "endpointname_3=gamma\n",
        "password_3=gammaPw3x\n", "password_2=alphaPw1x\n",    "djlogin_",
        "=carol\n",           "=carolPw6x\n",              "=annPw9x\n",
        "playlistfilename_1=show\n", "playlistfilepath_1=" + listFile + "\n"};
    for (const std::string &line : expectedLines)
        EXPECT_NE(file.find(line), std::string::npos) << line << "\n" << file;
    EXPECT_EQ(file.find("beta"), std::string::npos) << file;
    EXPECT_EQ(file.find("/proc/"), std::string::npos) << file;
    EXPECT_EQ(file.find("/dev/zero"), std::string::npos) << file;
    EXPECT_EQ(file.find("bob"), std::string::npos) << file;
    EXPECT_NE(testsupport::readFile(calendar).find(">show</playlist>"), std::string::npos);

    // Restart in the same process on the written file: no marker any more,
    // and the new endpoint streams with its password.
    reply = op.api(adminPort, "op=restart&seq=27");
    EXPECT_NE(reply.find("<response seq=\"27\">"), std::string::npos);
    ASSERT_TRUE(gamma.waitForConnections(1, replyPatience)) << log();
    EXPECT_NE(log().find("[MAIN] PID: " + std::to_string(run.pid()) + "\n"), std::string::npos);
    EXPECT_TRUE(gamma.waitForAudio(1, 1000, replyPatience));
    EXPECT_EQ(gamma.connections().front().passwordLine, "gammaPw3x");
    EXPECT_TRUE(gamma.connections().front().passwordAccepted);
    ASSERT_TRUE(testsupport::waitUntil(
adminAnswers, replyPatience));
    reply = op.api(adminPort, "op=getoptions&seq=28");
    EXPECT_EQ(reply.find("<restart>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("<xfade>3</xfade>"), std::string::npos) << reply;

    // Quit: the reply, then the end of the run with status 0.
    EXPECT_NE(op.api(adminPort, "op=quit&seq=29").find("<response seq=\"29\">"), std::string::npos);
    EXPECT_EQ(run.waitExit(std::chrono::seconds(30)), 0);

    const std::string everything = op.replies() + log() + testsupport::readFileOrEmpty(dir.file("stdout")) +
                                   testsupport::readFileOrEmpty(dir.file("stderr"));
    for (const char *secret : secrets)
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    const std::string logged = log() + testsupport::readFileOrEmpty(dir.file("stdout")) +
                               testsupport::readFileOrEmpty(dir.file("stderr"));
    EXPECT_NE(logged.find("<key>password</key><value>********</value>"), std::string::npos);
    for (const char *secret : loggedNever)
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST(apiOperator, whatSetoptionsTakesStartsAgainAndWhatItRefusesLeavesNoTrace)
{
    for (const char *tool : {"sox", "curl", "xmllint"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const std::string song = dir.file("song.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 " + song + " synth 6 sine 440 gain -12").exitCode, 0);
    const std::string master = dir.write("master.lst", song + "\n");
    runCommand("mkdir -p " + dir.file("priority/archived") + " " + dir.file("logs") + " " + dir.file("cal") + " " +
               dir.file("tmp"));
    testsupport::ranzelPeer server{testsupport::ranzelPeerOptions()};
    const int adminPort = testsupport::freeTcpPortPair();  // later the DJ servers' pair
    const int djPort = testsupport::freeTcpPortPair();
    const int newAdminPort = testsupport::freeTcpPort();
    // A recording folder that cannot be made, even by root (as `recorded/`
    // in a working folder the station may not write), and a configuration that the
    // run writes back whole at its end.
    const std::string config = dir.write(
        "orvid.conf", "log=1\nscreenlog=1\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
                          "\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
                          "\ncalendarfile=" + dir.write("calendar.xml", "") +
                          "\ncalendarrewrite=1\nconfigrewrite=1\nadminport=" + std::to_string(adminPort) +
                          "\nadminuser=admin\nadminpassword=adminPw7x\ndjport=" + std::to_string(djPort) +
                          "\ndjbroadcasts=/proc/orvid-recorded/\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" +
                          std::to_string(server.port()) + "\npassword_1=changeme\nencoder_1=mp3\nbitrate_1=64000\n");
    const auto answersOn = [](int port) {
        return [port] {
            return runCommand("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/").exitCode == 0;
        };
    };
    operatorRun op(dir);
    std::string reply;
    {
        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        ASSERT_TRUE(testsupport::waitUntil(answersOn(adminPort), replyPatience))
            << testsupport::readFileOrEmpty(dir.file("orvid.log"));

        // Paths written with "\": checked and stored as the start reads them,
        // and no folder made.
        reply = op.api(adminPort, "op=setoptions&seq=1&logfile=logs%5Corvid.log&calendarfile=cal%5Cx.xml"
                                  "&replaygaintmpdir=tmp%5Crg");
        EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
        reply = op.api(adminPort, "op=getoptions&seq=2");
        for (const char *stored : {"<logfile>logs/orvid.log</logfile>", "<calendarfile>cal/x.xml</calendarfile>",
                                   "<replaygaintmpdir>tmp/rg</replaygaintmpdir>"})
            EXPECT_NE(reply.find(stored), std::string::npos) << stored << "\n" << reply;
        EXPECT_FALSE(std::filesystem::exists(dir.file("tmp\\rg")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("tmp/rg")));

        // A refused request makes nothing, though its folder came first.
        reply = op.api(adminPort, "op=setoptions&seq=3&djbroadcasts=" + dir.file("new") +
                                      "&logfile=/nonexistent/x.log");
        EXPECT_NE(reply.find("<error>Invalid value /nonexistent/x.log for option logfile"), std::string::npos)
            << reply;
        EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
        // A zero byte is refused, not cut.
        reply = op.api(adminPort, "op=setoptions&seq=4&streamtitle=a%00b");
        EXPECT_NE(reply.find("<error>The value of option streamtitle holds a line break or NUL"), std::string::npos)
            << reply;
        reply = op.api(adminPort, "op=getoptions&seq=5");
        EXPECT_NE(reply.find("<djbroadcasts>/proc/orvid-recorded/</djbroadcasts>"), std::string::npos) << reply;
        EXPECT_NE(reply.find("<streamtitle>N/A</streamtitle>"), std::string::npos) << reply;

        // The DJ servers move onto the admin server's port while the admin
        // server moves away, in one request: all of them open.
        reply = op.api(adminPort, "op=setoptions&seq=6&djport=" + std::to_string(adminPort) +
                                      "&adminport=" + std::to_string(newAdminPort));
        EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
        ASSERT_TRUE(testsupport::waitUntil(answersOn(newAdminPort), replyPatience));
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                return testsupport::tcpExchange(adminPort, "GET /admin.cgi HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 ", 0) ==
                       0;
            },
            replyPatience));
        testsupport::DjClient login(adminPort + 1);
        EXPECT_TRUE(login.connected());

        EXPECT_EQ(runCommand("curl -s -f -o /dev/null -u admin:adminPw7x http://127.0.0.1:" +
                             std::to_string(newAdminPort) + "/writeconfig")
                      .exitCode,
                  0);
        EXPECT_NE(op.api(newAdminPort, "op=quit&seq=7").find("<response seq=\"7\">"), std::string::npos);
        EXPECT_EQ(run.waitExit(std::chrono::seconds(60)), 0);
    }
    const std::string firstLog = testsupport::readFileOrEmpty(dir.file("orvid.log"));
    EXPECT_EQ(firstLog.find("Unable to create DJ web server"), std::string::npos) << firstLog;

    // The file the run wrote holds the values as stored, none of the refused
    // ones, and starts.
    const std::string written = testsupport::readFile(config);
    for (const std::string &line :
         {std::string("logfile=logs/orvid.log\n"), std::string("calendarfile=cal/x.xml\n"),
          std::string("replaygaintmpdir=tmp/rg\n"), "djport=" + std::to_string(adminPort) + "\n",
          "adminport=" + std::to_string(newAdminPort) + "\n", std::string("djbroadcasts=/proc/orvid-recorded/\n")})
        EXPECT_NE(written.find(line), std::string::npos) << line << written;
    for (const char *absent : {"nonexistent", "/new", "a\nb", "streamtitle=a"})
        EXPECT_EQ(written.find(absent), std::string::npos) << absent << "\n" << written;
    testsupport::orvidRun again(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    EXPECT_TRUE(testsupport::waitUntil(answersOn(newAdminPort), replyPatience))
        << testsupport::readFileOrEmpty(dir.file("stderr"));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return !testsupport::readFileOrEmpty(dir.file("logs/orvid.log")).empty(); }, replyPatience));
    EXPECT_EQ(again.stop(), 0) << testsupport::readFileOrEmpty(dir.file("stderr"));
}

// What setoptions and the account operations answer is what the run does:
// a refused value changes nothing (no weak admin password while the admin
// server may listen everywhere, no port another program holds, no value the
// file would read back otherwise), a value taken in a form the start reads
// works, the listeners that move leave a DJ on the air, and the passwords
// the API took log in after /writeconfig and a start of the written file.
TEST(apiOperator, setoptionsKeepsItsPromisesAndMovesNoDJOffTheAir)
{
    for (const char *tool : {"sox", "lame", "curl", "xmllint"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const std::string song = dir.file("song.wav");
    // Long enough a show that the DJ is still sending when the last check
    // is done on a loaded machine.
    std::string djAudio;
    ASSERT_TRUE(makeStationAudio(dir, song, djAudio, 240));
    runCommand("mkdir -p " + dir.file("priority/archived") + " " + dir.file("policies"));
    dir.write("policies/crossdomain.xml", "<?xml version=\"1.0\"?>\n<cross-domain-policy/>\n");
    testsupport::ranzelPeerOptions gammaOptions;
    gammaOptions.password = "gammaPw3x";
    testsupport::ranzelPeer server{testsupport::ranzelPeerOptions()}, gamma(gammaOptions);
    // The port of a program that is not the station.
    const int taken = server.port();
    const int adminPort = testsupport::freeTcpPort();
    const int djPort = testsupport::freeTcpPortPair();
    const int djPort2 = testsupport::freeTcpPort();
    // The recording folder and the folders above it are not there yet.
    const std::string shows = dir.file("shows/2026/recorded/");
    const std::string config = dir.write(
        "orvid.conf", "log=1\nscreenlog=1\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" +
                          dir.write("master.lst", song + "\n") + "\nplaylists=" + dir.file("priority/") +
                          "\narchive=" + dir.file("priority/archived/") + "\ncalendarfile=" +
                          dir.write("calendar.xml", "") + "\ncalendarrewrite=1\nconfigrewrite=0\nadminport=" +
                          std::to_string(adminPort) + "\nadminuser=admin\nadminpassword=adminPw7x\ndjport=" +
                          std::to_string(djPort) + "\ndjport2=" + std::to_string(djPort2) +
                          "\ndjcipher=cipherK2x\ndjbroadcasts=" + shows +
                          "\ndjlogin_1=ann\ndjpassword_1=annPw9x\ndjpriority_1=1\noutprotocol_1=1\nserverip_1=127.0.0.1"
                          "\nserverport_1=" + std::to_string(server.port()) +
                          "\npassword_1=changeme\nencoder_1=mp3\nbitrate_1=64000\n");
    const auto log = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto answersOn = [](int port) {
        return [port] {
            return runCommand("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/").exitCode == 0;
        };
    };
    const auto titleServerOn = [](int port) {
        return [port] {
            return testsupport::tcpExchange(port, "GET /admin.cgi HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 ", 0) == 0;
        };
    };
    const auto listensOn = [](int port) { return testsupport::DjClient(port).connected(); };
    operatorRun op(dir);
    std::string reply;
    int admin = adminPort;
    const int newDjPort2 = testsupport::freeTcpPort();
    const int newDjPort = testsupport::freeTcpPortPair();
    const int newAdminPort = testsupport::freeTcpPort();
    {
        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        ASSERT_TRUE(testsupport::waitUntil(answersOn(admin), replyPatience)) << log();

        // Refused, and nothing changes: each answer says why.
        const std::string takenText = std::to_string(taken);
        const struct {
            std::string body;
            std::string error;
        } refused[] = {
            {"op=setoptions&djcipher=%20cipherK", "<error>Invalid value for option djcipher: djcipher takes no white "
                                                  "space at either end"},
            {"op=setoptions&streamtitle=Radio%20",
             "<error>Invalid value Radio  for option streamtitle: streamtitle takes no white space at either end"},
            {"op=adddj&name=bob&password=bobPw5x%20&priority=1",
             "<error>The DJ&apos;s password begins or ends with white space"},
            {"op=adddj&name=%20bob&password=bobPw5x&priority=1",
             "<error>The DJ&apos;s name begins or ends with white space"},
            {"op=setendpoint&name=gamma&encoder=mp3&bitrate=64000&samplerate=44100&channels=2&protocol=1"
             "&ip=127.0.0.1&port=" + std::to_string(gamma.port()) + "&password=gammaPw3x%09",
             "<error>The endpoint&apos;s password begins or ends with white space"},
            // Values the next start would refuse, which would keep the
            // station off the air after a restart.
            {"op=setendpoint&name=gamma&encoder=aac&bitrate=64000&samplerate=44100&channels=6&protocol=1"
             "&ip=127.0.0.1&port=" + std::to_string(gamma.port()),
             "<error>Invalid value 6 for channels: channels takes a whole number from 1 to 2</error>"},
            {"op=setendpoint&name=gamma&encoder=mp3&bitrate=64000&samplerate=44100&channels=2&protocol=3"
             "&ip=127.0.0.1&port=" + std::to_string(gamma.port()) + "&streamid=-1",
             "<error>Invalid value -1 for streamid: streamid takes a whole number from 0 to 2147483647</error>"},
            {"op=setoptions&djport=" + takenText, "<error>Invalid value " + takenText +
                                                      " for option djport: djport takes a port that no other program "
                                                      "holds: the DJ web server (djport) cannot listen on port " +
                                                      takenText},
            // The DJ login on djport + 1 is the one that cannot open (or the
            // title server, when another program holds that port too).
            {"op=setoptions&djport=" + std::to_string(taken - 1),
             "<error>Invalid value " + std::to_string(taken - 1) + " for option djport: djport takes a port that no "
             "other program holds: the DJ "},
            {"op=setoptions&djport2=" + takenText, "for option djport2: djport2 takes a port that no other program"},
            {"op=setoptions&adminport=" + takenText, "for option adminport: adminport takes a port that no other"},
            {"op=setoptions&flashpolicyserverport=" + takenText,
             "for option flashpolicyserverport: flashpolicyserverport takes a port that no other"},
            {"op=kickdj&name=nobody", "<error>DJ nobody was not found</error>"},
            // Last: a password taken would refuse the requests after it.
            {"op=setoptions&adminpassword=", "<error>Invalid value for option adminpassword: adminpassword cannot "
                                             "become empty or the built-in one while the program runs"},
            {"op=setoptions&adminpassword=tembro", "<error>Invalid value for option adminpassword: adminpassword "
                                                   "cannot become empty or the built-in one"},
            {"op=setoptions&adminpassword=NewPw9x%20", "<error>Invalid value for option adminpassword: adminpassword "
                                                       "takes no white space at either end"},
        };
        for (const auto &r : refused) {
            reply = op.api(admin, r.body + "&seq=1");
            EXPECT_NE(reply.find(r.error), std::string::npos) << r.body << "\n" << reply;
        }
        reply = op.api(admin, "op=getoptions&seq=2");
        for (const std::string &kept :
             {"<djport>" + std::to_string(djPort) + "</djport>", "<djport2>" + std::to_string(djPort2) + "</djport2>",
              "<adminport>" + std::to_string(admin) + "</adminport>",
              std::string("<flashpolicyserverport>0</flashpolicyserverport>"),
              std::string("<streamtitle>N/A</streamtitle>")})
            EXPECT_NE(reply.find(kept), std::string::npos) << kept << "\n" << reply;
        EXPECT_EQ(op.api(admin, "op=listdjs&seq=3").find("bob"), std::string::npos);
        EXPECT_EQ(op.api(admin, "op=getendpoints&seq=4").find("gamma"), std::string::npos);
        // The listeners stay up.
        EXPECT_TRUE(titleServerOn(djPort)());
        EXPECT_TRUE(listensOn(djPort + 1));
        EXPECT_TRUE(listensOn(djPort2));

        // Taken, in the form the start reads: a policy file written with
        // "\", new passwords without white space.
        reply = op.api(admin, "op=setoptions&seq=5&flashpolicyfile=policies%5Ccrossdomain.xml");
        EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
        EXPECT_NE(op.api(admin, "op=getoptions&seq=6").find("<flashpolicyfile>policies/crossdomain.xml<"),
                  std::string::npos);
        EXPECT_EQ(op.api(admin, "op=modifydj&seq=7&name=ann&password=annNew8x&priority=1").find("<error>"),
                  std::string::npos);
        reply = op.api(admin, "op=setendpoint&seq=8&name=gamma&encoder=mp3&bitrate=64000&samplerate=44100"
                              "&channels=2&protocol=1&ip=127.0.0.1&port=" + std::to_string(gamma.port()) +
                                  "&password=gammaPw3x");
        EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
        EXPECT_EQ(op.api(admin, "op=setoptions&seq=9&adminpassword=NewPw9x").find("<error>"), std::string::npos);
        op.usePassword("NewPw9x");

        // A DJ on the air, recorded into the folder that was not there.
        const std::time_t now = std::time(nullptr);
        reply = op.api(admin, "op=addevent&seq=10&type=dj&name=ann&archive=1&startdate=" +
                                  testsupport::localTimeText(now - 60, "%Y/%m/%d") + "&starttime=" +
                                  testsupport::localTimeText(now - 60, "%H:%M:%S") + "&duration=01:00:00");
        EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                return op.api(admin, "op=listdjs&seq=11&name=ann").find("<enabled>1</enabled>") != std::string::npos;
            },
            replyPatience));
        testsupport::DjClient dj(djPort + 1);
        ASSERT_TRUE(dj.login("ann", "annNew8x"));
        EXPECT_EQ(dj.readAtLeast(4).substr(0, 4), "OK2\r");
        ASSERT_TRUE(dj.headers({"content-type:audio/mpeg", "icy-name:live"}));
        realTimeDj show(dj, djAudio, djBitsPerSecond);
        const auto recorded = [&] {
            const std::string files = runCommand("ls " + shows + "ann_*.mp3 2>/dev/null").output;
            return files.empty() ? std::size_t{0}
                                 : testsupport::readFileOrEmpty(files.substr(0, files.find('\n'))).size();
        };
        const auto onTheAir = [&] {
            return op.api(admin, "op=getstatus&seq=12").find("<activesource source=\"dj\">\n<name>ann</name>") !=
                   std::string::npos;
        };
        const auto linesOf = [&](const std::string &text) { return testsupport::occurrences(log(), text); };
        ASSERT_TRUE(testsupport::waitUntil(onTheAir, replyPatience)) << log();
        EXPECT_EQ(linesOf("DJ `ann' takes the air"), 1u) << log();

        // Each move leaves the DJ on the air, its audio coming at real time
        // all through it: what the DJ sends after it is recorded, and the
        // DJ never gave the air back.
        const struct {
            std::string pairs;
            std::function<bool()> moved;
            int admin;
        } moves[] = {
            {"djport2=" + std::to_string(newDjPort2), [&] { return listensOn(newDjPort2); }, admin},
            {"djport=" + std::to_string(newDjPort),
             [&] { return titleServerOn(newDjPort)() && listensOn(newDjPort + 1); }, admin},
            {"adminport=" + std::to_string(newAdminPort), answersOn(newAdminPort), newAdminPort},
        };
        for (const auto &m : moves) {
            reply = op.api(admin, "op=setoptions&seq=13&" + m.pairs);
            EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
            ASSERT_TRUE(testsupport::waitUntil(m.moved, replyPatience)) << m.pairs << "\n" << log();
            admin = m.admin;
            const std::size_t before = recorded();
            EXPECT_TRUE(testsupport::waitUntil([&] { return recorded() > before; }, replyPatience)) << m.pairs;
            EXPECT_TRUE(onTheAir()) << m.pairs << "\n" << log();
            EXPECT_EQ(linesOf("DJ `ann' gives the air back"), 0u) << m.pairs << "\n" << log();
        }
        EXPECT_EQ(linesOf("DJ `ann' takes the air"), 1u) << log();
        ASSERT_FALSE(show.ranOut()) << "the show ended before the checks: make it longer";
        EXPECT_FALSE(listensOn(djPort2));
        EXPECT_FALSE(listensOn(djPort + 1));

        EXPECT_EQ(runCommand("curl -s -f -o /dev/null -u admin:NewPw9x http://127.0.0.1:" + std::to_string(admin) +
                             "/writeconfig")
                      .exitCode,
                  0);

        // A kick without a name throws the DJ whose audio is on the air off
        // it, while it sends at real time: the playlist takes the air, the
        // connection is closed and the account is banned.
        EXPECT_EQ(op.api(admin, "op=kickdj&seq=13").find("<error>"), std::string::npos);
        EXPECT_TRUE(testsupport::waitUntil([&] { return show.closedByServer(); }, replyPatience)) << log();
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                const std::string status = op.api(admin, "op=getstatus&seq=13");
                return status.find("<activesource source=\"playlist\">") != std::string::npos &&
                       status.find("<name>ann</name>") == std::string::npos;
            },
            replyPatience))
            << log();
        EXPECT_NE(op.api(admin, "op=listdjs&seq=13&name=ann").find("<banned>"), std::string::npos);
        ASSERT_FALSE(show.ranOut()) << "the show ended before the kick: make it longer";
        show.stop();
        dj.close();
        EXPECT_NE(op.api(admin, "op=quit&seq=14").find("<response seq=\"14\">"), std::string::npos);
        EXPECT_EQ(run.waitExit(std::chrono::seconds(60)), 0);
    }

    // The written file holds what was taken, as it was taken, and starts:
    // the new admin password, the DJ's and the endpoint's log in.
    const std::string written = testsupport::readFile(config);
    for (const std::string &line :
         {std::string("adminpassword=NewPw9x\n"), std::string("=annNew8x\n"), std::string("=gammaPw3x\n"),
          std::string("flashpolicyfile=policies/crossdomain.xml\n"), std::string("djcipher=cipherK2x\n")})
        EXPECT_NE(written.find(line), std::string::npos) << line << written;
    testsupport::orvidRun again(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    ASSERT_TRUE(testsupport::waitUntil(answersOn(admin), replyPatience)) << log();
    EXPECT_NE(op.api(admin, "op=getoptions&seq=15").find("<adminpassword>********</adminpassword>"),
              std::string::npos);
    EXPECT_EQ(runCommand("curl -s -f -o /dev/null -u admin:NewPw9x http://127.0.0.1:" + std::to_string(admin) +
                         "/crossdomain.xml")
                  .exitCode,
              0);
    ASSERT_TRUE(gamma.waitForConnections(1, replyPatience)) << log();
    EXPECT_TRUE(testsupport::waitUntil([&] { return !gamma.connections().empty() &&
                                                    gamma.connections().front().passwordAccepted; },
                                       replyPatience));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return op.api(admin, "op=listdjs&seq=16&name=ann").find("<enabled>1</enabled>") != std::string::npos; },
        replyPatience));
    testsupport::DjClient dj(newDjPort + 1);
    ASSERT_TRUE(dj.login("ann", "annNew8x"));
    EXPECT_EQ(dj.readAtLeast(4).substr(0, 4), "OK2\r");
    dj.close();
    EXPECT_EQ(again.stop(), 0) << testsupport::readFileOrEmpty(dir.file("stderr"));
}

namespace {

// A port held by a program that is not the station: a listening socket on
// every local address.
struct heldPort {
    int fd = -1;
    explicit heldPort(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    ~heldPort()
    {
        if (fd >= 0)
            ::close(fd);
    }
    heldPort(const heldPort &) = delete;
    heldPort &operator=(const heldPort &) = delete;
};

// A playlist of one 6 s song twice, made in the folder; its path, or empty
// text when sox failed.
std::string songTwice(const testsupport::TempDir &dir)
{
    const std::string song = dir.file("song.wav");
    if (runCommand("sox -q -n -r 44100 -b 16 -c 2 " + song + " synth 6 sine 440 gain -12").exitCode != 0)
        return std::string();
    return dir.write("master.lst", song + "\n" + song + "\n");
}

// A second station, running in a folder of its own on the playlist given,
// whose log a restart of the station under test can be pointed at: that
// start then fails after its check.
struct logHoldingStation {
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::orvidRun> run;
    int adminPort = 0;

    explicit logHoldingStation(const std::string &playlist)
    {
        const std::string station = testsupport::stationConfigLines(dir, playlist);
        adminPort = std::atoi(station.c_str() + station.find("adminport=") + 10);
        const std::string config = dir.write("orvid.conf", station);
        run = std::make_unique<testsupport::orvidRun>(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    }
    std::string log() const { return dir.file("orvid.log"); }
    // Its admin port answers: its log is held.
    bool answers(std::chrono::seconds patience) const
    {
        return testsupport::waitUntil(
            [&] { return testsupport::tcpExchange(adminPort, "GET / HTTP/1.0\r\n\r\n").find("HTTP/1.") == 0; },
            patience);
    }
};

} // namespace

// What setoptions answers about the listeners is what they do: a port named
// by an option of a listener that does not listen (the policy server, its
// file refused) is tried like any other, a change of the policy file keeps
// the admin server's listener and serves the new policy at once, and a new
// admin port answers at once after the reply that moved it.
TEST(apiOperator, setoptionsAnswersWhatTheListenersDo)
{
    for (const char *tool : {"sox", "curl", "xmllint"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const std::string song = dir.file("song.wav");
    ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 " + song + " synth 6 sine 440 gain -12").exitCode, 0);
    runCommand("mkdir -p " + dir.file("priority/archived"));
    const std::string policyA =
        dir.write("a.xml", "<?xml version=\"1.0\"?>\n<cross-domain-policy>A</cross-domain-policy>\n");
    const std::string policyB =
        dir.write("b.xml", "<?xml version=\"1.0\"?>\n<cross-domain-policy>B</cross-domain-policy>\n");
    const std::string noPolicy = dir.write("none.xml", "<html/>\n");
    testsupport::ranzelPeer server{testsupport::ranzelPeerOptions()};
    const int adminPort = testsupport::freeTcpPort();
    const int flashPort = testsupport::freeTcpPort();
    const std::string config = dir.write(
        "orvid.conf", "log=1\nscreenlog=1\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" +
                          dir.write("master.lst", song + "\n") + "\nplaylists=" + dir.file("priority/") +
                          "\narchive=" + dir.file("priority/archived/") + "\ncalendarfile=" +
                          dir.write("calendar.xml", "") + "\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" +
                          std::to_string(adminPort) + "\nadminuser=admin\nadminpassword=adminPw7x\ndjport=0\n"
                          "flashpolicyserverport=" + std::to_string(flashPort) + "\nflashpolicyfile=" + noPolicy +
                          "\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
                          "\npassword_1=changeme\nencoder_1=mp3\nbitrate_1=64000\n");
    const auto log = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    operatorRun op(dir);
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return runCommand("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(adminPort) + "/").exitCode ==
                   0;
        },
        replyPatience))
        << log();
    int admin = adminPort;

    // The policy server never opened its port, which another program takes
    // now: the admin server cannot move there, and the answer says so.
    {
        const heldPort other(flashPort);
        ASSERT_GE(other.fd, 0);
        const int newFlashPort = testsupport::freeTcpPort();
        std::string reply = op.api(admin, "op=setoptions&seq=1&adminport=" + std::to_string(flashPort) +
                                              "&flashpolicyserverport=" + std::to_string(newFlashPort));
        EXPECT_NE(reply.find("<error>Invalid value " + std::to_string(flashPort) +
                             " for option adminport: adminport takes a port that no other program holds"),
                  std::string::npos)
            << reply;
        reply = op.api(admin, "op=getoptions&seq=2");
        EXPECT_NE(reply.find("<adminport>" + std::to_string(adminPort) + "</adminport>"), std::string::npos) << reply;
        EXPECT_NE(reply.find("<flashpolicyserverport>" + std::to_string(flashPort) + "</flashpolicyserverport>"),
                  std::string::npos)
            << reply;
    }

    // Requests as a script sends them, one right after the other's answer.
    const std::string login = "Host: 127.0.0.1\r\nConnection: close\r\nAuthorization: " +
                              apptest::basic("admin", "adminPw7x") + "\r\n";
    const auto setoptions = [&](int port, const std::string &pairs) {
        const std::string body = "op=setoptions&seq=3&" + pairs;
        return testsupport::tcpExchange(port, "POST /api HTTP/1.1\r\n" + login +
                                                  "Content-Type: application/x-www-form-urlencoded\r\n"
                                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                                  body);
    };
    const auto policyOn = [&](int port) {
        return testsupport::tcpExchange(port, "GET /crossdomain.xml HTTP/1.1\r\n" + login + "\r\n");
    };
    const std::string ok = "HTTP/1.1 200 ";

    // A new policy file each time, and at once another request on the same
    // port: the listener stays open, and serves the new policy.
    for (int i = 0; i < 20; ++i) {
        const std::string reply = setoptions(admin, "flashpolicyfile=" + (i % 2 == 0 ? policyA : policyB));
        EXPECT_EQ(reply.rfind(ok, 0), 0u) << reply;
        EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
        const std::string served = policyOn(admin);
        EXPECT_EQ(served.rfind(ok, 0), 0u) << "try " << i << ": " << served;
        EXPECT_NE(served.find(i % 2 == 0 ? ">A<" : ">B<"), std::string::npos) << served;
    }

    // A new admin port answers the request sent at once after the reply.
    for (int i = 0; i < 10; ++i) {
        const int next = testsupport::freeTcpPort();
        const std::string reply = setoptions(admin, "adminport=" + std::to_string(next));
        EXPECT_EQ(reply.rfind(ok, 0), 0u) << reply;
        EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
        admin = next;
        const std::string served = policyOn(admin);
        EXPECT_EQ(served.rfind(ok, 0), 0u) << "try " << i << ": " << served << "\n" << log();
    }
    EXPECT_NE(op.api(admin, "op=getoptions&seq=5").find("<adminport>" + std::to_string(admin) + "</adminport>"),
              std::string::npos);
    EXPECT_EQ(run.stop(), 0);
    EXPECT_EQ(log().find("Admin server could not move"), std::string::npos) << log();
}

// A stop that comes with a move of the listeners while a DJ is on the air
// and a script keeps asking the admin server ends the run at once: neither
// the move nor the stop waits for requests that no one will answer.
TEST(apiOperator, aStopDuringAMoveWithADJOnTheAirIsNotHeldUp)
{
    for (const char *tool : {"sox", "lame", "curl", "xmllint"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const std::string song = dir.file("song.wav");
    std::string djAudio;
    ASSERT_TRUE(makeStationAudio(dir, song, djAudio));
    runCommand("mkdir -p " + dir.file("priority/archived"));
    testsupport::ranzelPeer server{testsupport::ranzelPeerOptions()};
    const int adminPort = testsupport::freeTcpPort();
    const int djPort = testsupport::freeTcpPortPair();
    const std::string config = dir.write(
        "orvid.conf", "log=1\nscreenlog=1\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" +
                          dir.write("master.lst", song + "\n") + "\nplaylists=" + dir.file("priority/") +
                          "\narchive=" + dir.file("priority/archived/") + "\ncalendarfile=" +
                          dir.write("calendar.xml", "") + "\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" +
                          std::to_string(adminPort) + "\nadminuser=admin\nadminpassword=adminPw7x\ndjport=" +
                          std::to_string(djPort) + "\ndjport2=0\ndjlogin_1=ann\ndjpassword_1=annPw9x\ndjpriority_1=1"
                          "\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
                          "\npassword_1=changeme\nencoder_1=mp3\nbitrate_1=64000\n");
    const auto log = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    operatorRun op(dir);
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return runCommand("curl -s -o /dev/null http://127.0.0.1:" + std::to_string(adminPort) + "/").exitCode ==
                   0;
        },
        replyPatience))
        << log();
    const std::time_t now = std::time(nullptr);
    std::string reply = op.api(adminPort, "op=addevent&seq=1&type=dj&name=ann&startdate=" +
                                              testsupport::localTimeText(now - 60, "%Y/%m/%d") + "&starttime=" +
                                              testsupport::localTimeText(now - 60, "%H:%M:%S") + "&duration=01:00:00");
    EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return op.api(adminPort, "op=listdjs&seq=2&name=ann").find("<enabled>1</enabled>") != std::string::npos; },
        replyPatience));
    testsupport::DjClient dj(djPort + 1);
    ASSERT_TRUE(dj.login("ann", "annPw9x"));
    EXPECT_EQ(dj.readAtLeast(4).substr(0, 4), "OK2\r");
    ASSERT_TRUE(dj.headers({"content-type:audio/mpeg", "icy-name:live"}, djAudio.substr(0, 64 * 1024)));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return op.api(adminPort, "op=getstatus&seq=3").find("<activesource source=\"dj\">") != std::string::npos;
        },
        replyPatience))
        << log();

    // A script that asks the admin server all the time, on both ports.
    const int newDjPort = testsupport::freeTcpPortPair();
    const int newAdminPort = testsupport::freeTcpPort();
    const std::string login = "Host: 127.0.0.1\r\nConnection: close\r\nAuthorization: " +
                              apptest::basic("admin", "adminPw7x") + "\r\n";
    std::atomic<bool> stopped{false};
    std::vector<std::future<void>> askers;
    for (const int port : {adminPort, adminPort, adminPort, newAdminPort, newAdminPort, newAdminPort})
        askers.push_back(std::async(std::launch::async, [&, port] {
            while (!stopped)
                (void)testsupport::tcpExchange(port, "GET /api HTTP/1.1\r\n" + login + "\r\n");
        }));
    // The move, and the stop as soon as its answer has come.
    const std::string body =
        "op=setoptions&seq=4&djport=" + std::to_string(newDjPort) + "&adminport=" + std::to_string(newAdminPort);
    reply = testsupport::tcpExchange(adminPort, "POST /api HTTP/1.1\r\n" + login +
                                                    "Content-Type: application/x-www-form-urlencoded\r\n"
                                                    "Content-Length: " + std::to_string(body.size()) +
                                                    "\r\n\r\n" + body);
    EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
    // The stop ends normally while requests are queued on both ports (the
    // admin server's unit tests show the queued ones answered 503 at once).
    EXPECT_EQ(run.stop(std::chrono::seconds(60)), 0) << log();
    stopped = true;
    for (auto &asker : askers)
        asker.wait();
}

// A restart asked for while the configuration file holds what the start
// would refuse, or what could not take over from the running station (a file
// that sets no option, one with NUL bytes, one that names no output, a port
// another program holds), is refused, through the API and the /restart route
// alike: the answer names why, the log says so, and the station goes on as
// it was, its output taking audio on the connection it had and its admin
// server answering on its port with its password.
TEST(apiOperator, aRestartTheStartWouldRefuseLeavesTheStationOnTheAir)
{
    for (const char *tool : {"sox", "curl", "xmllint"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const std::string playlist = songTwice(dir);
    ASSERT_FALSE(playlist.empty());
    testsupport::ranzelPeerOptions options;
    options.password = "pw";
    testsupport::ranzelPeer server(options);
    const std::string withoutOutputs = testsupport::stationConfigLines(dir, playlist);
    const std::string station = withoutOutputs + testsupport::mp3OutputLines(server.port());
    const std::string config = dir.write("orvid.conf", station);
    const std::size_t portAt = station.find("adminport=") + 10;
    const int adminPort = std::atoi(station.c_str() + portAt);

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto log = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(server.waitForAudio(1, 16000, replyPatience)) << log();

    // Ports that another program holds.
    const int djPort = testsupport::freeTcpPortPair();
    const heldPort djHeld(djPort);
    const int adminPortHeld = testsupport::freeTcpPort();
    const heldPort adminHeld(adminPortHeld);
    ASSERT_TRUE(djHeld.fd >= 0 && adminHeld.fd >= 0);
    std::string junk(4096, ' ');
    std::string noise(4096, ' ');
    unsigned seed = 12345;
    for (std::size_t i = 0; i < junk.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        noise[i] = static_cast<char>(seed >> 16);
        // Junk without a NUL byte, and without the "=" of an option line.
        junk[i] = static_cast<char>(1 + (seed >> 16) % 255);
        if (junk[i] == '=')
            junk[i] = '#';
    }
    std::string misspelt = station;
    misspelt.replace(misspelt.find("playlistfile=" + playlist), 13 + playlist.size(),
                     "playlistfile=" + dir.file("mastre.lst"));
    // A folder where the list should be (a path cut before its file name).
    ASSERT_EQ(runCommand("mkdir " + dir.file("lists")).exitCode, 0);
    std::string folderList = station;
    folderList.replace(folderList.find("playlistfile=" + playlist), 13 + playlist.size(),
                       "playlistfile=" + dir.file("lists"));
    // A song named where the list should be.
    ASSERT_EQ(runCommand("touch " + dir.file("song.mp3")).exitCode, 0);
    std::string songList = station;
    songList.replace(songList.find("playlistfile=" + playlist), 13 + playlist.size(),
                     "playlistfile=" + dir.file("song.mp3"));
    const std::string line = std::to_string(std::count(station.begin(), station.end(), '\n') + 1);
    const std::string refused = "the start would refuse its configuration: ";
    const std::string file = "`" + config + "&apos;";
    const struct {
        const char *what;
        std::string text;
        std::string why;  // after "Not restarting, the station runs on as it is: "
    } cases[] = {
        {"a bit rate the start refuses", station + "bitrate_1=12\n",
         refused + "Invalid value on line " + line + " of " + file +
             " -&gt; bitrate_1=12: bitrate takes a whole number from 8000 to 640000"},
        {"an empty file", "", "the configuration file " + file + " sets no option at all"},
        {"junk without an option line", junk, "the configuration file " + file + " sets no option at all"},
        {"NUL bytes", std::string(512, '\0'),
         refused + "Could not read " + file +
             " - the file holds a NUL byte (at byte 0), which no configuration "
             "file has; no configuration is read from it"},
        {"random bytes", noise, refused + "Could not read " + file + " - the file holds a NUL byte (at byte "},
        {"a station's lines after a NUL byte", station.substr(0, 40) + std::string(1, '\0') + station.substr(40),
         refused + "Could not read " + file + " - the file holds a NUL byte (at byte 40)"},
        {"no output", withoutOutputs,
         "the configuration file " + file + " names no endpoint, and the station streams to 1 endpoint"},
        {"a main playlist file that does not exist", misspelt,
         "the main playlist file `" + dir.file("mastre.lst") + "&apos; (playlistfile) does not exist"},
        {"a folder as the main playlist file", folderList,
         "the main playlist file `" + dir.file("lists") + "&apos; (playlistfile) is not a file"},
        {"a song as the main playlist file", songList,
         "the main playlist file `" + dir.file("song.mp3") + "&apos; (playlistfile) is a song, not a list of songs"},
        {"a DJ port another program holds", station + "djport=" + std::to_string(djPort) + "\n",
         "djport takes a port that no other program holds: the DJ web server (djport) cannot listen on port " +
             std::to_string(djPort) + " ("},
        {"an admin port another program holds", station + "adminport=" + std::to_string(adminPortHeld) + "\n",
         "adminport takes a port that no other program holds: the admin server cannot listen on port " +
             std::to_string(adminPortHeld) + " ("},
    };
    operatorRun op(dir);
    op.usePassword("pw");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("orvid.conf", c.text);
        const std::string refusal = "Not restarting, the station runs on as it is: " + c.why;
        const std::string reply = op.api(adminPort, "op=restart&seq=1");
        EXPECT_NE(reply.find("<response seq=\"1\">\n<error>" + refusal), std::string::npos) << reply;
        const auto page = runCommand(
            "curl -s -m 30 -u admin:pw -w ' %{http_code}' http://127.0.0.1:" + std::to_string(adminPort) + "/restart");
        // The page shows the quotes as they are; the API's XML has them as entities.
        std::string shown = refusal;
        for (std::size_t at = shown.find("&apos;"); at != std::string::npos; at = shown.find("&apos;", at))
            shown.replace(at, 6, "'");
        EXPECT_NE(page.output.find("<html><body>" + shown), std::string::npos) << page.output;
        EXPECT_NE(page.output.find("</body></html> 409"), std::string::npos) << page.output;
    }

    // The output goes on taking audio on its one connection, and the admin
    // server answers on its port with its password.
    const uint64_t sent = server.connections().front().audioBytes;
    EXPECT_TRUE(server.waitForAudio(1, sent + 64000, replyPatience)) << log();
    EXPECT_EQ(server.connections().size(), 1u);
    EXPECT_NE(op.api(adminPort, "op=getstatus&seq=2").find("<activesource"), std::string::npos);
    EXPECT_NE(log().find("\tE\tmsg:[MAIN] Not restarting, the station runs on as it is"), std::string::npos) << log();
    EXPECT_EQ(testsupport::occurrences(log(), "[MAIN] PID: "), 1u) << log();
    EXPECT_EQ(run.stop(), 0) << log();
}

// A restart whose start fails after the check (here the new file's log is
// one another running station writes) never ends the station: it comes
// back on the settings it ran with, its admin server on its old port with
// its old password, its output streaming again, and says so in its log.
TEST(apiOperator, aRestartThatCannotStartComesBackOnTheSettingsItRanWith)
{
    for (const char *tool : {"sox", "curl", "xmllint"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const std::string playlist = songTwice(dir);
    ASSERT_FALSE(playlist.empty());
    testsupport::ranzelPeerOptions options;
    options.password = "pw";
    testsupport::ranzelPeer server(options);
    const std::string station =
        testsupport::stationConfigLines(dir, playlist) + testsupport::mp3OutputLines(server.port());
    const std::string config = dir.write("orvid.conf", station);
    const int adminPort = std::atoi(station.c_str() + station.find("adminport=") + 10);

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const logHoldingStation other(playlist);
    const auto log = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(server.waitForAudio(1, 16000, replyPatience)) << log();
    operatorRun op(dir);
    op.usePassword("pw");
    ASSERT_TRUE(other.answers(replyPatience));

    // The new file moves the admin server and changes its password, and logs
    // into the other station's log.
    const int newAdminPort = testsupport::freeTcpPort();
    dir.write("orvid.conf", station + "adminport=" + std::to_string(newAdminPort) +
                                "\nadminpassword=newPw8x\nlogfile=" + other.log() + "\n");
    const std::string reply = op.api(adminPort, "op=restart&seq=1");
    EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;

    const std::string cameBack = "\tE\tmsg:[MAIN] The restart could not start the station (the log file " +
                                 other.log() +
                                 " is being written by another run; this run leaves it and its archives as they "
                                 "are): it comes back on the settings it ran with";
    ASSERT_TRUE(testsupport::waitUntil([&] { return log().find(cameBack) != std::string::npos; }, replyPatience))
        << log();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return op.api(adminPort, "op=getstatus&seq=2").find("<activesource") != std::string::npos; },
        replyPatience))
        << log();
    ASSERT_TRUE(server.waitFor([&] { return server.connections().size() >= 2; }, replyPatience)) << log();
    EXPECT_TRUE(server.waitForAudio(server.connections().back().index, 16000, replyPatience)) << log();
    EXPECT_EQ(testsupport::readFileOrEmpty(other.log()).find("newPw8x"), std::string::npos);
    EXPECT_EQ(run.stop(), 0) << log();
    EXPECT_EQ(other.run->stop(), 0);
}

// A come-back whose log file cannot be opened, its folder removed while the
// station ran, runs on without it: its admin server answers on its port,
// its output streams again, the console and the API's log listing get its
// lines and say why the file is missing, and once the folder is back the
// log goes on in the file. The restart's start fails after its check,
// either on its new log (another running station's) or on the file written
// back as the run ended (configrewrite), which names the log folder that
// is gone: the log the station ran with, changed through setoptions.
TEST(apiOperator, aComeBackWhoseLogCannotBeOpenedRunsOnWithoutIt)
{
    for (const char *tool : {"sox", "curl", "xmllint"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    const struct {
        const char *what;
        bool writtenBack;
    } cases[] = {
        {"its new log held by another run", false},
        {"the file written back naming a log folder that is gone", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const std::string playlist = songTwice(dir);
        ASSERT_FALSE(playlist.empty());
        testsupport::ranzelPeerOptions options;
        options.password = "pw";
        testsupport::ranzelPeer server(options);
        std::string station =
            testsupport::stationConfigLines(dir, playlist) + testsupport::mp3OutputLines(server.port());
        // The log in a folder of its own, and every line on the console too.
        station.replace(station.find("logfile="), 8 + dir.file("orvid.log").size(),
                        "logfile=" + dir.file("logs/orvid.log"));
        station.replace(station.find("screenlog=0"), 11, "screenlog=1");
        if (c.writtenBack)
            station.replace(station.find("configrewrite=0"), 15, "configrewrite=1");
        ASSERT_EQ(runCommand("mkdir " + dir.file("logs") + " " + dir.file("moved")).exitCode, 0);
        const std::string config = dir.write("orvid.conf", station);
        const int adminPort = std::atoi(station.c_str() + station.find("adminport=") + 10);

        testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
        // Errors go to standard error, the other lines to standard output.
        const auto console = [&] {
            return testsupport::readFileOrEmpty(dir.file("stderr")) + testsupport::readFileOrEmpty(dir.file("stdout"));
        };
        ASSERT_TRUE(server.waitForAudio(1, 16000, replyPatience)) << console();
        operatorRun op(dir);
        op.usePassword("pw");

        std::unique_ptr<logHoldingStation> other;
        std::string folder = dir.file("logs");
        if (c.writtenBack) {
            // The check reads the file as it is, the start the one written
            // back, with the log set here.
            const std::string reply = op.api(adminPort, "op=setoptions&seq=1&logfile=" + dir.file("moved/orvid.log"));
            EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;
            folder = dir.file("moved");
        } else {
            other = std::make_unique<logHoldingStation>(playlist);
            ASSERT_TRUE(other->answers(replyPatience));
            std::string moved = station;
            moved.replace(moved.find(dir.file("logs/orvid.log")), dir.file("logs/orvid.log").size(), other->log());
            dir.write("orvid.conf", moved);
        }
        ASSERT_EQ(runCommand("rm -r " + folder).exitCode, 0);
        const std::string reply = op.api(adminPort, "op=restart&seq=2");
        EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;

        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return op.api(adminPort, "op=getstatus&seq=3").find("<activesource") != std::string::npos; },
            replyPatience))
            << console();
        ASSERT_TRUE(server.waitFor([&] { return server.connections().size() >= 2; }, replyPatience)) << console();
        EXPECT_TRUE(server.waitForAudio(server.connections().back().index, 16000, replyPatience)) << console();
        const std::string without = "[MAIN] The station comes back without its log file (logger could not open file " +
                                    folder + "/orvid.log: it does not exist and cannot be made";
        EXPECT_NE(console().find("\tE\tmsg:" + without), std::string::npos) << console();
        std::string listed;
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                listed += op.api(adminPort, "op=logdata&seq=4");
                return listed.find(without) != std::string::npos;
            },
            replyPatience))
            << listed;

        // The folder back, the next lines go to the file.
        ASSERT_EQ(runCommand("mkdir " + folder).exitCode, 0);
        EXPECT_EQ(op.api(adminPort, "op=nexttrack&seq=5").find("<error>"), std::string::npos);
        const auto log = [&] { return testsupport::readFileOrEmpty(folder + "/orvid.log"); };
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return log().find(" log lines could not be written (logger could not open file ") != std::string::npos; },
            replyPatience))
            << console();
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return console().find("\tW\tmsg:[LOGGER] The log file " + folder + "/orvid.log could be opened: "
                                        "the log goes on in it") != std::string::npos; },
            replyPatience))
            << console();
        EXPECT_EQ(run.stop(), 0) << console();
        if (other) {
            EXPECT_EQ(other->run->stop(), 0);
        }
    }
}

// A restart starts on the text its check passed: a file emptied, or left
// without its output, the moment the answer comes (as a careless edit or a
// script that writes it in two steps does) never brings the station up on
// the built-in defaults. It comes up on the checked settings: its output
// streams again, its admin server answers on its port with its password,
// and it logs into its own log file.
TEST(apiOperator, aRestartStartsOnWhatItsCheckPassedWhateverTheFileHoldsAfterTheAnswer)
{
    for (const char *tool : {"sox", "curl", "xmllint"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const std::string playlist = songTwice(dir);
    ASSERT_FALSE(playlist.empty());
    testsupport::ranzelPeerOptions options;
    options.password = "pw";
    testsupport::ranzelPeer server(options);
    const std::string withoutOutputs = testsupport::stationConfigLines(dir, playlist);
    const std::string station = withoutOutputs + testsupport::mp3OutputLines(server.port());
    const std::string config = dir.write("orvid.conf", station);
    const int adminPort = std::atoi(station.c_str() + station.find("adminport=") + 10);
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto log = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(server.waitForAudio(1, 16000, replyPatience)) << log();
    operatorRun op(dir);
    op.usePassword("pw");

    const struct {
        const char *what;
        std::string after;  // the file's text right after the answer
        bool plainRoute;    // /restart, else op=restart
    } cases[] = {
        {"emptied", "", false},
        {"without its output", withoutOutputs, true},
    };
    std::size_t starts = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dir.write("orvid.conf", station);
        // The file changes as soon as the check has read it, before the
        // answer even comes: the check passed, and the start reads later.
        testsupport::fileReadWatch watch(dir.path(), "orvid.conf");
        auto answer = std::async(std::launch::async, [&] {
            if (c.plainRoute)
                return runCommand("curl -s -m 30 -u admin:pw -w ' %{http_code}' http://127.0.0.1:" +
                                  std::to_string(adminPort) + "/restart")
                    .output;
            return op.api(adminPort, "op=restart&seq=1");
        });
        const bool checked = watch.waitForRead(replyPatience);
        if (checked)
            dir.write("orvid.conf", c.after);
        const std::string reply = answer.get();
        ASSERT_TRUE(checked) << "the restart's check never read the file";
        EXPECT_TRUE(c.plainRoute ? reply.find(" 200") != std::string::npos
                                 : reply.find("<error>") == std::string::npos)
            << reply;
        ++starts;
        // The admin port is closed for the moment of the restart: the wait
        // asks until it answers, then the answer is checked once.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                return runCommand("curl -s -m 30 -u admin:pw --data-binary 'op=getstatus&seq=2' "
                                  "http://127.0.0.1:" +
                                  std::to_string(adminPort) + "/api")
                           .output.find("<activesource") != std::string::npos;
            },
            replyPatience))
            << log();
        EXPECT_NE(op.api(adminPort, "op=getstatus&seq=2").find("<activesource"), std::string::npos);
        ASSERT_TRUE(server.waitFor([&] { return server.connections().size() >= starts; }, replyPatience)) << log();
        EXPECT_TRUE(server.waitForAudio(server.connections().back().index, 16000, replyPatience)) << log();
    }
    // Each start moved the log before it: the last run's log is its own.
    EXPECT_NE(log().find("[MAIN] PID: "), std::string::npos) << log();
    EXPECT_NE(testsupport::readFileOrEmpty(dir.file("orvid_1.log")).find("[MAIN] Exiting threads..."),
              std::string::npos);
    EXPECT_EQ(log().find("comes back on the settings it ran with"), std::string::npos) << log();
    EXPECT_EQ(run.stop(), 0) << log();
}

// A come-back runs on what ran: a DJ password changed through modifydj is
// the one the come-back takes (the old one is refused), and an output
// change that waited for the restart is not made, so the output streams to
// the server it streamed to.
TEST(apiOperator, aComeBackRunsOnTheDJAccountsAndOutputsThatRan)
{
    for (const char *tool : {"sox", "curl", "xmllint"})
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    testsupport::TempDir dir;
    const std::string playlist = songTwice(dir);
    ASSERT_FALSE(playlist.empty());
    testsupport::ranzelPeerOptions options;
    options.password = "pw";
    testsupport::ranzelPeer server(options);
    testsupport::ranzelPeer moved(options);
    const int djPort = testsupport::freeTcpPortPair();
    // A DJ slot all day, every day, so that a login with the right password
    // is taken.
    std::string station = testsupport::stationConfigLines(dir, playlist) +
                          testsupport::mp3OutputLines(server.port()) + "djlogin_1=ann\ndjpassword_1=annOld1x\n";
    station.replace(station.find("djport=0"), 8, "djport=" + std::to_string(djPort));
    dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n"
                              "<event type=\"dj\"><dj archive=\"0\">ann</dj><calendar starttime=\"00:00:00\" "
                              "duration=\"23:59:59\" repeat=\"127\"/></event>\n</eventlist>\n");
    const std::string config = dir.write("orvid.conf", station);
    const int adminPort = std::atoi(station.c_str() + station.find("adminport=") + 10);

    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const logHoldingStation other(playlist);
    const auto log = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(server.waitForAudio(1, 16000, replyPatience)) << log();
    operatorRun op(dir);
    op.usePassword("pw");
    ASSERT_TRUE(other.answers(replyPatience));

    EXPECT_EQ(op.api(adminPort, "op=modifydj&seq=1&name=ann&password=annNew2x&priority=1").find("<error>"),
              std::string::npos);
    const std::string reply =
        op.api(adminPort, "op=setendpoint&seq=2&name=endpoint1&port=" + std::to_string(moved.port()));
    EXPECT_EQ(reply.find("<error>"), std::string::npos) << reply;

    // The new file logs into the other station's log: its start fails after
    // the check, and the station comes back.
    dir.write("orvid.conf", station + "logfile=" + other.log() + "\n");
    EXPECT_EQ(op.api(adminPort, "op=restart&seq=3").find("<error>"), std::string::npos);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return log().find("it comes back on the settings it ran with") != std::string::npos; },
        replyPatience))
        << log();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return op.api(adminPort, "op=getstatus&seq=4").find("<activesource") != std::string::npos; },
        replyPatience))
        << log();
    ASSERT_TRUE(server.waitFor([&] { return server.connections().size() >= 2; }, replyPatience)) << log();
    EXPECT_TRUE(server.waitForAudio(server.connections().back().index, 16000, replyPatience)) << log();
    EXPECT_EQ(moved.connections().size(), 0u) << "the come-back made the output change that waited";

    {
        testsupport::DjClient dj(djPort + 1);
        ASSERT_TRUE(dj.login("ann", "annNew2x"));
        EXPECT_EQ(dj.readAtLeast(4).substr(0, 4), "OK2\r") << log();
    }
    {
        testsupport::DjClient dj(djPort + 1);
        ASSERT_TRUE(dj.login("ann", "annOld1x"));
        EXPECT_TRUE(dj.closedByServer());
    }
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return log().find("DJ ann: wrong password") != std::string::npos; }, replyPatience))
        << log();
    EXPECT_EQ(run.stop(), 0) << log();
    EXPECT_EQ(other.run->stop(), 0);
}
