// The servers of a run on real sockets on 127.0.0.1: port clashes, the stop
// of a select server, and title pages served by the embedded web server.

#include "config/config.h"
#include "sources/djConnection.h"
#include "sources/djProtocolZarn.h"
#include "sources/flashPolicyServer.h"
#include "support/logCapture.h"
#include "support/testSupport.h"
#include "web/apiServer.h"
#include "web/tamrin.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int pageHandler(const char *query, char *reply, std::size_t *length, void *)
{
    if (query == nullptr)
        return 0;
    const std::string text = std::string("got ") + query;
    std::memcpy(reply, text.data(), text.size());
    *length = text.size();
    return 1;
}

} // namespace

TEST(servers, aTakenPortFailsEveryServerKind)
{
    apiServer holder(0);
    const int32_t port = holder.port();
    ASSERT_GT(port, 0);
    testsupport::LogCapture log;
    try {
        apiServer second(port);
        FAIL() << "bound twice";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("API server startup error. Could not bind to 127.0.0.1:" + std::to_string(port), 0), 0u)
            << e.what();
    }
    try {
        Tthread<djConnection<djProtocolZarn>> dj(port);
        FAIL() << "bound twice";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error opening port " + std::to_string(port) + " because Could not bind", 0), 0u)
            << e.what();
    }
    EXPECT_EQ(tamrinCreate(port, 16, "", "", 128000), nullptr);
}

TEST(servers, theFlashPolicyServerAnswersPolicyRequestsOnly)
{
    testsupport::TempDir dir;
    const std::string policy = "<?xml version=\"1.0\"?>\n<cross-domain-policy/>\n";
    const std::string policyPath = dir.write("crossdomain.xml", policy);
    gConfig.findOption("flashpolicyfile")->assign(0, policyPath);
    const int port = testsupport::freeTcpPort();
    testsupport::LogCapture log;
    Tthread<flashPolicyServer> server(port);
    server.start();
    ASSERT_TRUE(log.waitFor("[MICROSERVER] Listening for connection on port " + std::to_string(port)));

    // Literals with their zero byte: the length is the array's, less its end.
    static const char plain[] = "<policy-file-request/>\0";
    static const char mixed[] = "<policy-\r\nfile-\xC3\xA9request/>\0";
    static const char wrong[] = "<policy-file-request>\0";
    const std::string request(plain, sizeof plain - 1);
    EXPECT_EQ(testsupport::tcpExchange(port, request), policy);
    // Bytes outside 32-126 do not count.
    EXPECT_EQ(testsupport::tcpExchange(port, std::string(mixed, sizeof mixed - 1)), policy);
    EXPECT_EQ(testsupport::tcpExchange(port, std::string(wrong, sizeof wrong - 1)), "");
    EXPECT_TRUE(log.waitFor("E\tmsg:[FLASHPOLICYSERVER] Unknown request <policy-file-request>"));
    dir.write("crossdomain.xml", "");
    EXPECT_EQ(testsupport::tcpExchange(port, request), "");
    EXPECT_TRUE(log.waitFor("E\tmsg:[FLASHPOLICYSERVER] Flash policy file is missing"));
    EXPECT_EQ(testsupport::tcpExchange(port, std::string(1100, 'x')), "");
    EXPECT_TRUE(log.waitFor("E\tmsg:[FLASHPOLICYSERVER] Request length has been exceeded"));

    const auto before = std::chrono::steady_clock::now();
    server.stop();
    server.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    gConfig.resetAll();
}

TEST(servers, theEmbeddedWebServerServesItsPagesAndNothingElse)
{
    const int port = testsupport::freeTcpPort();
    tamrinServer *server = tamrinCreate(port, 16, "", "", 128000);
    ASSERT_NE(server, nullptr);
    tamrinAddCallbackPage(server, "/admin.cgi", "text/html", nullptr, &pageHandler);
    const std::string ok = testsupport::tcpExchange(port, "GET /admin.cgi?mode=updinfo&song=x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ok, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 23\r\n\r\ngot mode=updinfo&song=x");
    EXPECT_EQ(testsupport::tcpExchange(port, "GET /admin.cgi HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404", 0), 0u);
    EXPECT_EQ(testsupport::tcpExchange(port, "GET /other HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 404", 0), 0u);
    tamrinDestroy(server);
}
