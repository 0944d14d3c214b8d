// What the running program keeps from hostile clients: only a cross-domain
// policy leaves through the admin port without a password, a playlist named
// through the API lies in the station's folders, one address cannot take
// the slots of the DJ ports, the DJ title server or the admin port from the
// others, and an address whose logins keep failing is held back without
// holding up anyone else. Clients connect from 127.0.0.2 and further
// loopback addresses beside 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/djClientPeer.h"
#include "support/orvidRun.h"
#include "support/peerSockets.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/zarnophDjClient.h"

using testsupport::DjClient;
using testsupport::runCommand;

namespace {

const std::chrono::seconds patience(90);
const char *const policy = "<?xml version=\"1.0\"?>\n<cross-domain-policy>\n"
                           "<allow-access-from domain=\"*\" to-ports=\"*\"/>\n</cross-domain-policy>\n";
const char *const djGreeting = "OK2\r\nicy-caps:11\r\n\r\n";

// A station on a sine playlist to one test server, with the admin port, the
// DJ ports and the policy port on free ports, the DJ "ann" enabled by a
// calendar event from a minute ago, and the policy file crossdomain.xml.
struct station {
    testsupport::TempDir dir;
    testsupport::ranzelPeer server{serverOptions()};
    int adminPort = testsupport::freeTcpPort();
    int djPort = testsupport::freeTcpPortPair();
    int djPort2 = 0;
    int policyPort = 0;
    // The program's limit on open descriptors; 0: the test's own.
    int descriptorLimit = 0;
    // The playlist: one song of each name, of that many seconds.
    std::vector<std::string> songs{"song"};
    int songSeconds = 30;
    std::unique_ptr<testsupport::orvidRun> run;

    static testsupport::ranzelPeerOptions serverOptions()
    {
        testsupport::ranzelPeerOptions o;
        o.password = "s3rver";
        return o;
    }

    // Starts the program with extra lines at the end of its configuration;
    // false when the tools or the admin port fail.
    bool start(const std::string &extra = "")
    {
        do
            djPort2 = testsupport::freeTcpPort();
        while (djPort2 == djPort || djPort2 == djPort + 1);
        policyPort = testsupport::freeTcpPort();
        std::string list;
        for (const std::string &name : songs) {
            const std::string song = dir.file(name + ".wav");
            if (runCommand("sox -q -n -r 44100 -b 16 -c 2 " + song + " synth " + std::to_string(songSeconds) +
                           " sine 440 gain -12")
                    .exitCode != 0)
                return false;
            list += song + "\n";
        }
        const std::string master = dir.write("master.lst", list);
        runCommand("mkdir -p " + dir.file("priority/archived"));
        dir.write("crossdomain.xml", policy);
        const std::time_t from = std::time(nullptr) - 60;
        const std::string calendar =
            dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n"
                                      "<event type=\"dj\"><dj>ann</dj><calendar startdate=\"" +
                                          testsupport::localTimeText(from, "%Y/%m/%d") + "\" starttime=\"" +
                                          testsupport::localTimeText(from, "%H:%M:%S") +
                                          "\" duration=\"00:30:00\"/></event>\n</eventlist>\n");
        const std::string config = dir.write(
            "orvid.conf",
            "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + master +
                "\nshuffle=0\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
                "\ncalendarfile=" + calendar + "\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" +
                std::to_string(adminPort) + "\nadminuser=admin\nadminpassword=adm1nPw\ndjport=" +
                std::to_string(djPort) + "\ndjport2=" + std::to_string(djPort2) +
                "\nflashpolicyserverport=" + std::to_string(policyPort) +
                "\nflashpolicyfile=" + dir.file("crossdomain.xml") +
                "\ndjlogin_1=ann\ndjpassword_1=annPw\ndjpriority_1=1\n"
                "endpointname_1=out\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" +
                std::to_string(server.port()) +
                "\npassword_1=s3rver\nencoder_1=mp3\nbitrate_1=64000\nsamplerate_1=44100\nchannels_1=2\n" + extra);
        run = std::make_unique<testsupport::orvidRun>(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config,
                                                      descriptorLimit);
        return testsupport::waitUntil([&] { return status("/crossdomain.xml").find("HTTP/1.1") == 0; }, patience);
    }

    std::string log() const { return testsupport::readFileOrEmpty(dir.file("orvid.log")); }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(adminPort) + path; }

    // The status line of a GET (with curl's options), or "".
    std::string status(const std::string &path, const std::string &options = "") const
    {
        const std::string out = runCommand("curl -s -m 30 -i " + options + " " + url(path)).output;
        return out.substr(0, out.find("\r\n"));
    }
    std::string body(const std::string &path) const { return runCommand("curl -s -m 30 " + url(path)).output; }

    // Posts an API form with the admin's password; the reply.
    std::string api(const std::string &form) const
    {
        const std::string file = dir.write("form", form);
        return runCommand("curl -s -m 30 -u admin:adm1nPw --data-binary @" + file + " " + url("/api")).output;
    }
};

bool haveTools()
{
    for (const char *tool : {"sox", "curl"})
        if (!testsupport::haveTool(tool))
            return false;
    return true;
}

// Connections held open from one address, opened one by one.
std::vector<std::unique_ptr<DjClient>> holdConnections(int port, int count, const std::string &from)
{
    std::vector<std::unique_ptr<DjClient>> held;
    for (int i = 0; i < count; ++i)
        held.emplace_back(new DjClient(port, 0, from));
    return held;
}

// A raw HTTP request from an address; the socket stays open for its answer.
int sendFrom(int port, const std::string &from, const std::string &request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || !testsupport::bindToAddress(fd, from) ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

bool answered(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

std::string readAll(int fd)
{
    std::string text;
    char block[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 30000) > 0) {
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0)
            break;
        text.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace

TEST(stationGuard, onlyAPolicyLeavesThroughTheAdminPortAndPlaylistsStayInTheStationsFolders)
{
    if (!haveTools())
        GTEST_SKIP() << "sox or curl is not installed";
    station s;
    ASSERT_TRUE(s.start()) << s.log();
    EXPECT_EQ(s.body("/crossdomain.xml"), policy);

    // Nothing but a cross-domain policy of at most 64 KB is taken, and a
    // refusal changes nothing.
    s.dir.write("page.xml", "<html><body>no policy</body></html>");
    s.dir.write("big.xml", "<cross-domain-policy>" + std::string(65536, ' ') + "</cross-domain-policy>");
    runCommand("mkdir -p " + s.dir.file("folder.xml"));
    for (const std::string &file :
         {std::string("/etc/passwd"), s.dir.file("page.xml"), s.dir.file("big.xml"), s.dir.file("folder.xml"),
          s.dir.file("missing.xml"), std::string("/dev/zero")}) {
        const std::string reply = s.api("op=setoptions&seq=1&flashpolicyfile=" + file);
        EXPECT_NE(reply.find("<error>flashpolicyfile refused: the file "), std::string::npos) << file << reply;
        EXPECT_EQ(reply.find("root:"), std::string::npos) << reply;
    }
    EXPECT_NE(s.api("op=getoptions&seq=2").find("<flashpolicyfile>" + s.dir.file("crossdomain.xml")),
              std::string::npos);
    EXPECT_EQ(s.body("/crossdomain.xml"), policy);
    static const char request[] = "<policy-file-request/>\0";
    EXPECT_EQ(testsupport::tcpExchange(s.policyPort, std::string(request, sizeof request - 1)), policy);

    // The policy is read when it is set: a file changed afterwards is not
    // served until it is set again.
    s.dir.write("crossdomain.xml", "root:x:0:0:not a policy\n");
    EXPECT_EQ(s.body("/crossdomain.xml"), policy);
    const std::string second = s.dir.write("second.xml", "<cross-domain-policy/>");
    EXPECT_EQ(s.api("op=setoptions&seq=3&flashpolicyfile=" + second).find("<error>"), std::string::npos);
    EXPECT_TRUE(testsupport::waitUntil([&] { return s.body("/crossdomain.xml") == "<cross-domain-policy/>"; },
                                       patience));

    // A playlist named through the API: a regular list file in the
    // station's folders, after links and ".." are resolved.
    testsupport::TempDir elsewhere;
    const std::string outside = elsewhere.write("outside.lst", "root:x:0:0:secret line\n");
    ASSERT_EQ(::symlink(outside.c_str(), s.dir.file("linked.lst").c_str()), 0);
    const std::string inside = s.dir.write("inside.lst", "gone-entry*.mp3\n");
    const std::string dots = s.dir.path() + "/priority/../../" +
                             elsewhere.path().substr(elsewhere.path().find_last_of('/') + 1) + "/outside.lst";
    const struct {
        std::string file;
        std::string error;
    } refused[] = {
        {"/etc/passwd", "must end in .lst, .m3u or .pls"},
        {"../../../../../../etc/passwd", "must end in .lst, .m3u or .pls"},
        {outside, "lies outside the station"},
        {dots, "lies outside the station"},
        {s.dir.file("linked.lst"), "lies outside the station"},
        {s.dir.file("priority"), "must end in .lst, .m3u or .pls"},
        {s.dir.file("missing.lst"), "is not a regular file"},
    };
    for (const auto &r : refused) {
        const std::string reply = s.api("op=addplaylist&seq=4&name=p&format=file&filename=" + r.file);
        EXPECT_NE(reply.find("<error>Playlist file " + r.file + " " + r.error), std::string::npos) << reply;
    }
    EXPECT_EQ(s.api("op=listplaylists&seq=5").find("<name>p</name>"), std::string::npos);
    EXPECT_EQ(s.api("op=addplaylist&seq=6&name=mine&format=file&filename=" + inside).find("<error>"),
              std::string::npos);
    EXPECT_NE(s.api("op=playlistdata&seq=7&name=mine").find("<playlist total=\"0\">"), std::string::npos);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return s.log().find("gone-entry*.mp3 generated no entries") != std::string::npos; }, patience));
    // A link put in place of the registered file later is not read.
    ASSERT_EQ(::unlink(inside.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), inside.c_str()), 0);
    const std::string swapped = s.api("op=playlistdata&seq=9&name=mine");
    EXPECT_NE(swapped.find("lies outside the station"), std::string::npos) << swapped;
    EXPECT_EQ(swapped.find("root:x:0"), std::string::npos) << swapped;
    const std::string logData = s.api("op=logdata&seq=8");
    for (const std::string &text : {s.log(), logData})
        EXPECT_EQ(text.find("root:x:0"), std::string::npos) << text;
    EXPECT_EQ(s.run->stop(), 0);
}

TEST(stationGuard, aBadPolicyFileAtStartLeavesThePolicyAnswerOff)
{
    if (!haveTools())
        GTEST_SKIP() << "sox or curl is not installed";
    station s;
    ASSERT_TRUE(s.start("flashpolicyfile=/etc/passwd\n")) << s.log();
    EXPECT_EQ(s.status("/crossdomain.xml"), "HTTP/1.1 404 Not Found");
    const std::string log = s.log();
    EXPECT_NE(log.find("[API] Flash policy file /etc/passwd refused: it is not a cross-domain policy"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[FLASHPOLICYSERVER] Flash policy file /etc/passwd refused: it is not a cross-domain "
                       "policy"),
              std::string::npos)
        << log;
    static const char request[] = "<policy-file-request/>\0";
    EXPECT_EQ(testsupport::tcpExchange(s.policyPort, std::string(request, sizeof request - 1)), "");
    EXPECT_EQ(log.find("root:"), std::string::npos);
    EXPECT_EQ(s.run->stop(), 0);
}

TEST(stationGuard, oneAddressCannotTakeTheSlotsOfTheDJPortsTheTitleServerOrTheAdminPort)
{
    if (!haveTools())
        GTEST_SKIP() << "sox or curl is not installed";
    station s;
    ASSERT_TRUE(s.start()) << s.log();
    const std::string flooder = testsupport::loopbackAddress(0);

    // 32 idle connections from one address on each DJ port: a real DJ on
    // either protocol logs in beside them.
    {
        const auto held = holdConnections(s.djPort + 1, 32, flooder);
        const auto held2 = holdConnections(s.djPort2, 32, flooder);
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return s.log().find("Too many connections from " + flooder) != std::string::npos; }, patience));
        std::string greeting;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                DjClient dj(s.djPort + 1);
                greeting = dj.login("ann", "annPw") ? dj.readAtLeast(std::string(djGreeting).size()) : "";
                return greeting == djGreeting;
            },
            patience))
            << greeting << s.log();
    }
    std::string allowed;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto held2 = holdConnections(s.djPort2, 32, flooder);
            testsupport::zarnophDjClient dj(s.djPort2);
            allowed = dj.login("ann", "annPw", false);
            return allowed == "ACK:2.1:Allow";
        },
        patience))
        << allowed << s.log();

    // Sixteen on the DJ title server: a title update from another address
    // is answered.
    {
        const auto held = holdConnections(s.djPort, 16, flooder);
        const std::string answer = DjClient::sendTitle(s.djPort, "ann", "annPw", "Beside The Flood");
        EXPECT_EQ(answer.rfind("HTTP/1.0 ", 0), 0u) << answer;
    }

    // 100 on the admin port: the 65th and later get 503 at once; the
    // operator is served.
    const auto held = holdConnections(s.adminPort, 64, flooder);
    const int over = sendFrom(s.adminPort, flooder, "GET /crossdomain.xml HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_GE(over, 0);
    EXPECT_EQ(readAll(over).rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
    EXPECT_EQ(s.status("/crossdomain.xml"), "HTTP/1.1 200 OK");
    EXPECT_NE(s.api("op=getstatus&seq=1").find("<response seq=\"1\">"), std::string::npos);
    EXPECT_EQ(s.run->stop(), 0);
}

TEST(stationGuard, failedAdminLoginsHoldTheirAddressAndNoOneElse)
{
    if (!haveTools())
        GTEST_SKIP() << "sox or curl is not installed";
    station s;
    ASSERT_TRUE(s.start()) << s.log();
    const std::string guesser = testsupport::loopbackAddress(1);
    const std::string from = " --interface " + guesser;
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(s.status("/nextsong", from + " -u admin:guess" + std::to_string(i)), "HTTP/1.1 401 Unauthorized");
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            return s.log().find("[ADMIN] Too many failed logins from " + guesser +
                                ": its logins are refused for 60 seconds") != std::string::npos;
        },
        patience))
        << s.log();

    // The right password from the held address is refused, late; the right
    // password from another address is answered meanwhile.
    const int held = sendFrom(s.adminPort, guesser,
                              "GET /api?op=getstatus&seq=9 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Authorization: Basic YWRtaW46YWRtMW5Qdw==\r\n\r\n");
    ASSERT_GE(held, 0);
    EXPECT_NE(s.api("op=getstatus&seq=1").find("<response seq=\"1\">"), std::string::npos);
    EXPECT_FALSE(answered(held));
    EXPECT_EQ(readAll(held).rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u);
    EXPECT_EQ(testsupport::occurrences(s.log(), "Too many failed logins"), 1u);
    EXPECT_EQ(s.run->stop(), 0);
}

TEST(stationGuard, anAdminFloodOnAFewDescriptorsLeavesTheOperatorAndTheTitleUpdatesTheirs)
{
    if (!haveTools())
        GTEST_SKIP() << "sox or curl is not installed";
    station s;
    s.descriptorLimit = 256;
    s.songs = {"first", "second"};
    s.songSeconds = 2;
    ASSERT_TRUE(s.start()) << s.log();
    ASSERT_TRUE(s.server.waitForTitles(1, patience)) << s.log();

    // 8 addresses with 64 connections each, every one with a wrong password
    // (held back, once an address has failed often enough, by the login
    // limit): together they would hold far more descriptors than the
    // program has. Those over its share are refused at once.
    const std::string wrong = "GET /api?op=getstatus&seq=1 HTTP/1.1\r\nHost: x\r\n"
                              "Authorization: Basic YWRtaW46Z3Vlc3M=\r\n\r\n";
    std::vector<int> flood;
    struct closeAll {
        std::vector<int> &fds;
        ~closeAll()
        {
            for (const int fd : fds)
                ::close(fd);
        }
    } closer{flood};
    for (int address = 0; address < 8; ++address)
        for (int i = 0; i < 64; ++i) {
            const int fd = sendFrom(s.adminPort, testsupport::loopbackAddress(20 + address), wrong);
            if (fd >= 0)
                flood.push_back(fd);
        }
    const std::string flooder = testsupport::loopbackAddress(20);
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return s.log().find("[ADMIN] Failed login from " + flooder) != std::string::npos; }, patience))
        << s.log();

    // The operator is answered, and the next songs' titles still reach the
    // output's server, each update on a socket of its own.
    const std::size_t titles = s.server.titles().size();
    EXPECT_NE(s.api("op=getstatus&seq=1").find("<response seq=\"1\">"), std::string::npos) << s.log();
    EXPECT_TRUE(s.server.waitForTitles(titles + 2, patience)) << s.log();
    EXPECT_NE(s.api("op=getstatus&seq=2").find("<response seq=\"2\">"), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("Too many open files"), std::string::npos) << s.log();
    EXPECT_EQ(s.run->stop(), 0);
}

TEST(stationGuard, idleFloodsOnAFewDescriptorsLeaveTheOperatorAndADJWhoLoggedInTheirWay)
{
    if (!haveTools())
        GTEST_SKIP() << "sox or curl is not installed";
    station s;
    s.descriptorLimit = 256;
    ASSERT_TRUE(s.start()) << s.log();
    // The operator and the DJ have logged in from 127.0.0.1 before.
    ASSERT_NE(s.api("op=getstatus&seq=1").find("<response seq=\"1\">"), std::string::npos) << s.log();
    {
        DjClient dj(s.djPort + 1);
        ASSERT_TRUE(dj.login("ann", "annPw"));
        ASSERT_EQ(dj.readAtLeast(std::char_traits<char>::length(djGreeting)), djGreeting) << s.log();
    }
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return s.log().find("DJ `ann' is done.") != std::string::npos; }, patience)) << s.log();

    // Idle connections from many addresses take every slot of the admin
    // port and of both DJ ports that anyone may take.
    std::vector<std::unique_ptr<DjClient>> idle;
    const auto flood = [&](int port, int addresses, int each) {
        for (int a = 0; a < addresses; ++a)
            for (auto &c : holdConnections(port, each, testsupport::loopbackAddress(30 + a)))
                idle.push_back(std::move(c));
    };
    // The admin server closes a connection that sends nothing within 10 s:
    // its flood comes last, and what follows is done well within that.
    flood(s.djPort + 1, 4, 8);
    flood(s.djPort2, 4, 8);
    flood(s.adminPort, 40, 4);
    const int stranger =
        sendFrom(s.adminPort, testsupport::loopbackAddress(90), "GET /crossdomain.xml HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_GE(stranger, 0);
    const std::string refused = readAll(stranger);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;

    // The operator is answered every time, and the DJ gets on both ports.
    for (int i = 2; i <= 6; ++i) {
        const std::string seq = "<response seq=\"" + std::to_string(i) + "\">";
        EXPECT_NE(s.api("op=getstatus&seq=" + std::to_string(i)).find(seq), std::string::npos) << i;
    }
    {
        DjClient dj(s.djPort + 1);
        ASSERT_TRUE(dj.login("ann", "annPw"));
        EXPECT_EQ(dj.readAtLeast(std::char_traits<char>::length(djGreeting)), djGreeting) << s.log();
    }
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return testsupport::occurrences(s.log(), "DJ `ann' is done.") >= 2;
    }, patience)) << s.log();
    testsupport::zarnophDjClient zarnoph(s.djPort2);
    EXPECT_EQ(zarnoph.login("ann", "annPw", false), "ACK:2.1:Allow") << s.log();
    zarnoph.close();
    EXPECT_EQ(s.log().find("Too many open files"), std::string::npos) << s.log();
    EXPECT_EQ(s.run->stop(), 0);
}
