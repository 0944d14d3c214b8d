// The servers of a run on real sockets on 127.0.0.1: port clashes and the
// stop of a select server.

#include "config/config.h"
#include "foundation/stopFlag.h"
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
#include <future>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    const std::string policy = "<?xml version=\"1.0\"?>\n<cross-domain-policy/>\n";
    const int port = testsupport::freeTcpPort();
    testsupport::LogCapture log;
    Tthread<flashPolicyServer> server(port, policy);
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
    EXPECT_EQ(testsupport::tcpExchange(port, std::string(1100, 'x')), "");
    EXPECT_TRUE(log.waitFor("E\tmsg:[FLASHPOLICYSERVER] Request length has been exceeded"));

    const auto before = std::chrono::steady_clock::now();
    server.stop();
    server.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST(servers, anIdleServerLoopEndsWhenTheStopFlagIsSet)
{
    const int port = testsupport::freeTcpPort();
    testsupport::LogCapture log;
    flashPolicyServer server(port, "<cross-domain-policy/>");
    std::promise<int> result;
    std::future<int> ended = result.get_future();
    std::thread loop([&] { result.set_value(server()); });
    // A served client leaves the loop with no connection: its wait has no
    // time-out, so only the flag's wake-up can end it.
    static const char request[] = "<policy-file-request/>\0";
    EXPECT_EQ(testsupport::tcpExchange(port, std::string(request, sizeof request - 1)), "<cross-domain-policy/>");
    setStopFlag(true);
    const bool endedByFlag = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    server.stop();  // ends a loop that missed the flag, so the test does not hang
    loop.join();
    setStopFlag(false);
    EXPECT_TRUE(endedByFlag);
}
