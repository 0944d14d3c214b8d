// The admin HTTP server of the running program, with real clients: curl,
// xmllint and many raw sockets from python3.

#include "support/orvidRun.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

using namespace std::chrono_literals;

namespace {

// "op:s3cretPw" in Base64.
const char *const credential = "b3A6czNjcmV0UHc=";

// One program with the admin port picked by the system and the user "op"
// with the password "s3cretPw"; the port is read from its start line.
class adminRun {
public:
    // descriptorLimit as for testsupport::orvidRun.
    explicit adminRun(const std::string &extraConfig = "", int descriptorLimit = 0)
    {
        m_dir.write("calendar.xml", "");
        m_dir.write("crossdomain.xml", "<cross-domain-policy/>");
        const std::string config = "logfile=" + m_dir.file("orvid.log") + "\ncalendarfile=" +
                                   m_dir.file("calendar.xml") + "\nplaylists=" + m_dir.path() +
                                   "/priority/\narchive=" + m_dir.path() +
                                   "/archived/\nadminport=0\nadminuser=op\nadminpassword=s3cretPw\n"
                                   "flashpolicyfile=" + m_dir.file("crossdomain.xml") + "\n" + extraConfig;
        m_run = std::make_unique<testsupport::orvidRun>(testsupport::orvidBinary(ORVID_BINARY), m_dir.path(),
                                                        m_dir.write("orvid.conf", config), descriptorLimit);
        const std::string line = "[API] Admin server listening on port ";
        testsupport::waitUntil([&] { return out().find(line) != std::string::npos; }, 60s);
        const std::string::size_type at = out().find(line);
        if (at != std::string::npos)
            m_port = std::stoi(out().substr(at + line.size()));
    }

    int port() const { return m_port; }
    pid_t pid() const { return m_run->pid(); }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    std::string out() const { return readOrEmpty(m_dir.file("stdout")); }
    std::string log() const { return readOrEmpty(m_dir.file("orvid.log")); }
    const testsupport::TempDir &dir() const { return m_dir; }

    int descriptors() const
    {
        int n = 0;
        if (DIR *d = ::opendir(("/proc/" + std::to_string(pid()) + "/fd").c_str())) {
            while (::readdir(d))
                ++n;
            ::closedir(d);
        }
        return n;
    }

private:
    static std::string readOrEmpty(const std::string &path)
    {
        try {
            return testsupport::readFile(path);
        } catch (const std::exception &) {
            return std::string();
        }
    }

    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::orvidRun> m_run;
    int m_port = 0;
};

std::string run(const std::string &command)
{
    return testsupport::runCommand(command, true).output;
}

std::string clientsScript()
{
    return std::string("python3 ") + ORVID_SOURCE_DIR + "/tests/support/adminClients.py";
}

} // namespace

TEST(adminServer, curlKeepsConnectionsOpenAndThePolicyFileNeedsNoPassword)
{
    adminRun p;
    ASSERT_GT(p.port(), 0) << p.out();
    const std::string policy = p.url("/crossdomain.xml");

    const std::string kept = run("curl -sv " + policy + " " + policy);
    EXPECT_EQ(testsupport::occurrences(kept, "<cross-domain-policy/>"), 2u) << kept;
    EXPECT_NE(kept.find("Re-using existing connection"), std::string::npos) << kept;

    const std::string closed = run("curl -sv --http1.0 " + policy + " " + policy);
    EXPECT_EQ(testsupport::occurrences(closed, "<cross-domain-policy/>"), 2u) << closed;
    // Each request on a connection of its own. curl may still try the first
    // connection again when it has not yet seen the server close it; that
    // try fails and it connects anew.
    EXPECT_EQ(testsupport::occurrences(closed, "* Connected to "), 2u) << closed;

    // The file is read when the server starts: what is served is the policy
    // it held then.
    p.dir().write("crossdomain.xml", "<cross-domain-policy><allow-access-from domain=\"*\"/></cross-domain-policy>");
    const std::string saved = p.dir().file("got.xml");
    EXPECT_EQ(testsupport::runCommand("curl -sf -o " + saved + " " + policy).exitCode, 0);
    EXPECT_EQ(testsupport::readFile(saved), "<cross-domain-policy/>");
    EXPECT_EQ(testsupport::runCommand("xmllint --noout " + saved).exitCode, 0);
}

TEST(adminServer, aChunkedBodyReachesTheApiAndNoSecretReachesTheLog)
{
    adminRun p("apidebug=1\n");
    ASSERT_GT(p.port(), 0) << p.out();
    const std::string form = p.dir().write("form", "op=nothing&seq=1");
    const std::string reply = p.dir().file("reply.xml");
    EXPECT_EQ(testsupport::runCommand("curl -sf -u op:s3cretPw -H 'Transfer-Encoding: chunked' "
                                      "-H 'Content-Type: application/x-www-form-urlencoded' --data-binary @" +
                                      form + " -o " + reply + " " + p.url("/api"))
                  .exitCode,
              0);
    EXPECT_NE(testsupport::readFile(reply).find("Missing or unknown op parameter (nothing)"), std::string::npos);
    EXPECT_EQ(testsupport::runCommand("xmllint --noout " + reply).exitCode, 0);

    // Wrong and right credentials, in the header and in the query.
    run("curl -s -u op:wrong " + p.url("/nextsong"));
    run("curl -s -H 'Authorization: Basic " + std::string(credential) + "' " + p.url("/api?x=1"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !p.log().empty(); }));
    for (const std::string &text : {p.log(), p.out()}) {
        EXPECT_EQ(text.find("s3cretPw"), std::string::npos) << text;
        EXPECT_EQ(text.find(credential), std::string::npos) << text;
    }
}

TEST(adminServer, queuedRoutesWithoutThePasswordGet401AndDoNothing)
{
    adminRun p;
    ASSERT_GT(p.port(), 0) << p.out();
    const char *const routes[] = {"/quit", "/api", "/rotatelogs", "/nextsong", "/loadplaylist",
                                  "/toggleshuffle", "/kickdj", "/restart", "/timeshift?t=5", "/writeconfig"};
    // Each route is asked from a loopback address of its own (127.0.0.1 for
    // the first): its few failed logins stay below the login limit, whose
    // late answers would make the test wait for nothing it checks.
    int address = 1;
    for (const char *route : routes) {
        const std::string url = p.url(route);
        const std::string inQuery = p.url(std::string(route) + (std::string(route).find('?') == std::string::npos ? "?" : "&") +
                                          "user=op&pass=s3cretPw&password=s3cretPw&adminpassword=s3cretPw");
        const std::string curl =
            "curl -s -o /dev/null -w '%{http_code}' --interface 127.0.0." + std::to_string(address++) + " ";
        for (const std::string &command : {curl + url,
                                           curl + "-u op:wrong " + url,
                                           curl + "-u nobody:s3cretPw " + url,
                                           curl + "'" + inQuery + "'",
                                           curl + "-H 'Authorization: Bearer " + std::string(credential) + "' " + url,
                                           curl + "-H 'Authorization: " + std::string(credential) + "' " + url})
            EXPECT_EQ(run(command), "401") << command;
    }
    EXPECT_EQ(::kill(p.pid(), 0), 0) << "the program ended";
    const std::string out = p.out();
    for (const char *line : {"Next Song", "Rotating Log File", "Reload Playlist", "Toggle Shuffle", "DJ Kick",
                             "Time shift", "Exiting threads"})
        EXPECT_EQ(out.find(line), std::string::npos) << line;
    EXPECT_EQ(testsupport::occurrences(out, "[MAIN] Loaded config from "), 1u) << out;
    // Refused logins are logged with the address and the user, never the
    // password.
    EXPECT_NE(out.find("[ADMIN] Failed login from 127.0.0.1 as user \"nobody\""), std::string::npos) << out;
    EXPECT_EQ(out.find("wrong"), std::string::npos) << out;
}

namespace {

// The local address of the listening TCP socket on port, as the process's
// /proc table shows it ("0100007F" for 127.0.0.1, "00000000" for all local
// addresses); empty when there is none.
std::string listeningAddress(pid_t pid, int port)
{
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    std::istringstream table(testsupport::readFileOrEmpty("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // State 0A is LISTEN.
        if (fields >> slot >> local >> remote >> state && state == "0A" &&
            local.substr(local.find(':') + 1) == portHex)
            return local.substr(0, local.find(':'));
    }
    return std::string();
}

} // namespace

TEST(adminServer, theBuiltInOrAnEmptyPasswordKeepsTheServerOnTheLoopback)
{
    const char *const warning = "[API] The admin password is the built-in one or empty: the admin server "
                                "listens on 127.0.0.1 only; set adminpassword to reach it from other hosts";
    const struct {
        std::string config;
        const char *address;
        bool warned;
    } cases[] = {
        {"adminpassword=\n", "0100007F", true},
        {"adminpassword=tembro\n", "0100007F", true},  // the built-in one
        {"", "00000000", false},  // the test's own password
    };
    for (const auto &c : cases) {
        adminRun p(c.config);
        ASSERT_GT(p.port(), 0) << p.out();
        const std::string out = p.out();
        EXPECT_NE(out.find("[API] Admin server listening on port " + std::to_string(p.port()) + " (address " +
                           (c.warned ? "127.0.0.1)" : "all local addresses)")),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(warning) != std::string::npos, c.warned) << out;
        EXPECT_EQ(listeningAddress(p.pid(), p.port()), c.address) << c.config;
    }
}

TEST(adminServer, aTableTooSmallForTheWholeReserveStillServesTheOperator)
{
    if (!testsupport::haveTool("curl"))
        GTEST_SKIP() << "curl is not installed";
    // 128 descriptors cannot keep back all the DJ ports, the DJ title server
    // and the VU streams may take: the admin port keeps its few slots.
    const int djPort = testsupport::freeTcpPortPair();
    int djPort2 = testsupport::freeTcpPort();
    while (djPort2 == djPort || djPort2 == djPort + 1)
        djPort2 = testsupport::freeTcpPort();
    adminRun p("djport=" + std::to_string(djPort) + "\ndjport2=" + std::to_string(djPort2) + "\n", 128);
    ASSERT_GT(p.port(), 0) << p.out();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' " + p.url("/crossdomain.xml")), "200") << i << p.log();
}

TEST(adminServer, holdsHundredsOfClientsAndGivesEveryDescriptorBack)
{
    if (!testsupport::haveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // With 4,096 descriptors (when the test may give that many) the
    // descriptors leave the server its whole 512 slots.
    rlimit own{};
    const bool roomy = ::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_max >= 4096;
    adminRun p("", roomy ? 4096 : 0);
    ASSERT_GT(p.port(), 0) << p.out();
    const int baseline = p.descriptors();

    const std::string result =
        run(clientsScript() + " load " + std::to_string(p.port()) + " " + credential);
    std::cout << "load: " << result;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(result, m, std::regex("\"opened_seconds\": ([0-9.]+), \"refused\": (\\d+), "
                                                        "\"served\": (\\d+)")))
        << result;
    const double opened = std::stod(m[1]);
    const int refused = std::stoi(m[2]), served = std::stoi(m[3]);
    EXPECT_EQ(refused + served, 600);
    // 12 addresses with 50 clients each, in turn: the first 496 take the
    // slots any address may take; the last 16 are kept for addresses that
    // hold none, of which two come after (the 11th and the 12th address,
    // each with its first client): 498 served, 102 refused. When opening
    // took longer than the 10 s a first request may take (a very busy
    // machine), the first ones were timed out and made room.
    if (opened < 9 && roomy) {
        EXPECT_EQ(refused, 102) << result;
    } else {
        EXPECT_LE(refused, roomy ? 102 : 600) << result;
        std::cout << "opening took " << opened << " s: the count of refusals is not exact\n";
    }
    EXPECT_NE(result.find("\"api_status\": \"HTTP/1.1 200 OK\""), std::string::npos) << result;
    EXPECT_NE(result.find("Missing or unknown op parameter"), std::string::npos) << result;

    EXPECT_TRUE(testsupport::waitUntil([&] { return p.descriptors() <= baseline; }, 60s))
        << p.descriptors() << " descriptors, " << baseline << " before";

    // A client that never finishes its request is answered with 408.
    EXPECT_EQ(run(clientsScript() + " slow " + std::to_string(p.port())), "HTTP/1.1 408 Request Timeout\n");
}

namespace {

// The peak resident memory of a process in KiB (VmHWM), or -1.
long peakMemoryKiB(pid_t pid)
{
    std::istringstream status(testsupport::readFileOrEmpty("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Sends empty lines to the port, 64 KiB at a time, up to limit bytes,
// reading whatever comes back until the server closes (or 30 s pass
// without a byte either way). Returns the reply; sent is what went out
// before its first byte came.
std::string emptyLineFlood(int port, std::size_t limit, std::size_t &sent)
{
    sent = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return std::string();
    }
    std::string piece;
    for (int i = 0; i < 32768; ++i)
        piece += "\r\n";
    std::string reply;
    bool sending = true;
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 30000) <= 0)
            break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char block[4096];
            const ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
            if (n <= 0)
                break;
            reply.append(block, static_cast<std::size_t>(n));
            sending = false;
            continue;
        }
        const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<std::size_t>(n);
        if (n < 0 || sent >= limit)
            sending = false;
    }
    ::close(fd);
    return reply;
}

} // namespace

TEST(adminServer, aFloodOfEmptyLinesIsRefusedAtOnceAndCostsNoMemory)
{
    adminRun p;
    ASSERT_GT(p.port(), 0) << p.out();
    const long before = peakMemoryKiB(p.pid());
    ASSERT_GT(before, 0);

    // Left to grow, 64 MiB of empty lines would be kept until the request's
    // time-out (10 s) answered 408.
    std::size_t sent = 0;
    const std::string reply = emptyLineFlood(p.port(), 64u << 20, sent);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
    // Answered long before the flood was through: what went out by then
    // is what the sockets' buffers hold.
    EXPECT_LT(sent, 32u << 20);
    const long after = peakMemoryKiB(p.pid());
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
    EXPECT_EQ(::kill(p.pid(), 0), 0) << "the program ended";
}
