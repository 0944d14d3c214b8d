// The admin API's reply frame: escaping that keeps every reply well-formed,
// the element builders, the query-parameter reader, the restart marker and
// the debug lines.

#include "config/config.h"
#include "config/runState.h"
#include "foundation/textUtils.h"
#include "support/logCapture.h"
#include "support/testSupport.h"
#include "web/apiAuthorization.h"
#include "web/apiRequest.h"
#include "web/apiServer.h"
#include "web/apiXml.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace {

// Builds a POST /api form request the way a client sends it. The authorization header is set only
// for a non-empty argument, so the default leaves the header absent rather than empty. The body is
// stored as given, so each test writes its own percent-encoding.
refPtr<httpServer_RequestEntry> apiRequest(const std::string &body, const std::string &authorization = "")
{
    refPtr<httpServer_RequestEntry> entry(new httpServer_RequestEntry());
    entry->setUri("POST", "/api");
    entry->headers["content-type"] = "application/x-www-form-urlencoded";
    if (!authorization.empty())
        entry->headers["authorization"] = authorization;
    entry->body = body;
    return entry;
}

// The body of the entry's response (after the blank line).
std::string replyBody(const refPtr<httpServer_RequestEntry> &entry)
{
    // The first blank line ends the response head. Without one, as when nothing was written, the
    // result is empty. The +4 skips the four bytes of "\r\n\r\n".
    const std::size_t at = entry->response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : entry->response.substr(at + 4);
}

} // namespace

// Plain keeps valid UTF-8 and turns each byte of a bad sequence into U+FFFD (EF BF BD): the
// overlong pair gives two, the surrogate three. Strict writes every byte above 0x7F as its decimal
// reference, e.g. C3 A9 becomes "&#195;&#169;". Both drop control characters and NUL but keep tab,
// LF and CR.
TEST(apiXml, bothRulesDropWhatXmlCannotCarry)
{
    const struct {
        std::string in, plain, strict;
    } cases[] = {
        {"<a&b>\"'", "&lt;a&amp;b&gt;&quot;&apos;", "&lt;a&amp;b&gt;&quot;&apos;"},
        {"a\x01\x08\x0b\x0c\x0e\x1f" "b", "ab", "ab"},
        {std::string("t\tn\nr\r\0z", 8), "t\tn\nr\rz", "t\tn\nr\rz"},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf&#195;&#169;"},
        {"x\xff" "y", "x\xef\xbf\xbdy", "x&#255;y"},                // invalid byte
        {"\xc3", "\xef\xbf\xbd", "&#195;"},                         // cut sequence
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "&#192;&#175;"},  // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "&#237;&#160;&#128;"},  // surrogate
        {"\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5", "&#240;&#159;&#142;&#181;"},
    };
    // The input is streamed into each failure message, so a failing case can be told from the
    // others.
    for (const auto &c : cases) {
        EXPECT_EQ(apiEscapePlain(c.in), c.plain) << c.in;
        EXPECT_EQ(apiEscapeStrict(c.in), c.strict) << c.in;
    }
    // The metadata writers' rules are unchanged.
    EXPECT_EQ(escapeXMLString("\x01"), "&#1;");
}

// The rule follows the argument type. A uniString::utf8 goes through the plain rule and keeps "é".
// A std::string or a literal goes through the strict rule, giving "&#195;&#169;". Booleans are
// written as 1 or 0.
TEST(apiXml, elementBuildersPickTheRuleByType)
{
    EXPECT_EQ(apiXmlHeader, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
    EXPECT_EQ(xmlBoolElement("on", true), "<on>1</on>");
    EXPECT_EQ(xmlBoolElement("on", false), "<on>0</on>");
    EXPECT_EQ(xmlIntElement("n", -42), "<n>-42</n>");
    EXPECT_EQ(xmlTextElement("t", uniString::utf8("\xc3\xa9<")), "<t>\xc3\xa9&lt;</t>");
    EXPECT_EQ(xmlTextElement("t", std::string("\xc3\xa9<")), "<t>&#195;&#169;&lt;</t>");
    EXPECT_EQ(xmlTextElement("t", "\xc3\xa9"), "<t>&#195;&#169;</t>");
}

// A missing parameter yields the default of 100. A present one that has no digits yields 0, not
// the default. Leading spaces are skipped, and "-7x" reads as -7. Overflow clamps to the int
// limits. The first of two occurrences wins. Names match case-sensitively, so "Period" misses.
TEST(apiRequest, intQueryParameterReadsTheFirstDecimalPrefix)
{
    const struct {
        const char *uri;
        int expected;
    } cases[] = {
        {"/vu.bin", 100},         {"/vu.bin?period=500", 500},  {"/vu.bin?period=%20%20-7x", -7},
        {"/vu.bin?period=abc", 0}, {"/vu.bin?period=", 0},       {"/vu.bin?period=99999999999", 2147483647},
        {"/vu.bin?period=-99999999999", -2147483647 - 1},        {"/vu.bin?x=1&period=3&period=4", 3},
        {"/vu.bin?Period=3", 100},
    };
    for (const auto &c : cases) {
        // A fresh entry for each case, so its query parameters come only from that URI.
        refPtr<httpServer_RequestEntry> entry(new httpServer_RequestEntry());
        entry->setUri("GET", c.uri);
        EXPECT_EQ(intQueryParameter(entry->queryParameters(), "period", 100), c.expected) << c.uri;
    }
}

// A pair without '=' stores an empty value, and "=v" gives key v an empty value. Empty pairs from
// "&&" are skipped without error. A repeated key keeps its later value.
TEST(apiRequest, formParsingKeepsTheLaterValueAndEveryByte)
{
    apiForm form;
    std::string bad;
    ASSERT_TRUE(parseApiForm("a&=v&b=1&b=2&z=x%00y&&", form, bad));
    EXPECT_EQ(form.at("a"), "");
    EXPECT_EQ(form.at("v"), "");
    EXPECT_EQ(form.at("b"), "2");
    // A zero byte stays, for the operation's check to refuse.
    EXPECT_EQ(form.at("z"), uniString::utf8(std::string("x\0y", 3)));
    EXPECT_EQ(formValueOrEmpty(form, "missing"), "");
    EXPECT_EQ(form.count("missing"), 0u);
    // A pair with a second '=' fails the whole parse, and bad receives that pair's text.
    EXPECT_FALSE(parseApiForm("ok=1&a=b=c", form, bad));
    EXPECT_EQ(bad, "a=b=c");
}

// The op is checked before seq. Both refusals carry badsyntax="1" and make handleApiRequest return
// false. A valid restart returns true.
TEST(apiRequest, unknownOpComesBeforeTheSeqAndRestartMarkerFollowsTheFlag)
{
    auto unknown = apiRequest("op=nosuch");
    EXPECT_FALSE(handleApiRequest(unknown));
    EXPECT_EQ(replyBody(unknown), apiXmlHeader +
                                      "<response badsyntax=\"1\"><error>Missing or unknown op parameter "
                                      "(nosuch)</error></response>");
    auto noSeq = apiRequest("op=quit");
    EXPECT_FALSE(handleApiRequest(noSeq));
    EXPECT_EQ(replyBody(noSeq), apiXmlHeader + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>");

    // restartNeededFlag is process-wide state, so it is set explicitly here. Whether
    // <restart>1</restart> follows the body depends on it alone.
    restartNeededFlag = false;
    auto plain = apiRequest("op=restart&seq=7");
    EXPECT_TRUE(handleApiRequest(plain));
    EXPECT_EQ(replyBody(plain), apiXmlHeader + "<response seq=\"7\">\n</response>\n");
    restartNeededFlag = true;
    auto marked = apiRequest("op=restart&seq=8");
    EXPECT_TRUE(handleApiRequest(marked));
    EXPECT_EQ(replyBody(marked), apiXmlHeader + "<response seq=\"8\">\n<restart>1</restart>\n</response>\n");
    // Cleared again so later tests do not inherit the marker.
    restartNeededFlag = false;
    // rfind at position 0 tests that the response starts with the status line.
    EXPECT_EQ(marked->response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(marked->response.find("text/xml"), std::string::npos);
}

TEST(apiRequest, apidebugLogsCallsAndRepliesButNeverTheCredential)
{
    testsupport::TempDir dir;
    // apidebug=1 turns on logging of calls and replies. The admin credentials let
    // checkAdminAuthorization pass.
    gConfig.loadMainFile(dir.write("orvid.conf", "logfile=none\nscreenlog=0\napidebug=1\nadminuser=admin\n"
                                                 "adminpassword=s3cretPw\n"));
    std::string credential;
    // 14 is the byte length of "admin:s3cretPw" (5 + 1 + 8).
    base64Encode("admin:s3cretPw", 14, credential);
    {
        testsupport::LogCapture log;
        // The test operation echoes what it was sent, secrets and a relay
        // url's query too: its caller reads them, the log does not.
        auto echo = apiRequest("op=test&seq=2&password=EchoPw1&adminpassword=EchoPw2&djpassword_3=EchoPw3"
                               "&url=http://h:8000/x%3Fpass%3DEchoQ4&note=http://u:EchoPw5@h/",
                               "Basic " + credential);
        ASSERT_TRUE(checkAdminAuthorization(echo));
        handleApiRequest(echo);
        // The reply itself must still carry each echoed secret. Only the log copy is masked.
        for (const char *secret : {"EchoPw1", "EchoPw2", "EchoPw3", "EchoQ4", "EchoPw5"})
            EXPECT_NE(replyBody(echo).find(secret), std::string::npos) << secret;
        // A valid call, one without seq, and an unknown op, so the log gets the "called" line, the
        // missing-seq line and a reply.
        for (const std::string body : {"op=restart&seq=1", "op=restart", "op=nosuch"}) {
            auto entry = apiRequest(body, "Basic " + credential);
            ASSERT_TRUE(checkAdminAuthorization(entry));
            handleApiRequest(entry);
        }
        // A credential that checkAdminAuthorization refuses; its encoded form must not reach the
        // log either.
        auto refused = apiRequest("op=restart&seq=1", "Basic d3Jvbmc6d3Jvbmc=");
        EXPECT_FALSE(checkAdminAuthorization(refused));
        // Flushed before lines() so every message written so far is seen.
        log.flush();
        EXPECT_TRUE(log.contains("D\tmsg:[API] API_restart called"));
        EXPECT_TRUE(log.contains("[API] Missing seq parameter"));
        bool replyLogged = false;
        // Every log line is scanned for the configured password and for both encoded credentials.
        // It is also scanned for the "Echo" prefix that all five echoed secrets share.
        for (const std::string &line : log.lines()) {
            replyLogged = replyLogged || line.find("[API] <?xml") != std::string::npos;
            EXPECT_EQ(line.find("s3cretPw"), std::string::npos) << line;
            EXPECT_EQ(line.find(credential), std::string::npos) << line;
            EXPECT_EQ(line.find("d3Jvbmc6d3Jvbmc="), std::string::npos) << line;
            EXPECT_EQ(line.find("Echo"), std::string::npos) << line;
        }
        EXPECT_TRUE(replyLogged);
        EXPECT_TRUE(log.contains("<key>password</key><value>********</value>"));
        // The %3F in the form decodes to '?', so the url's query is cut in the log copy.
        EXPECT_TRUE(log.contains("<key>url</key><value>http://h:8000/x</value>"));
    }
    // gConfig is global; reset so the admin credentials and apidebug do not leak into other tests.
    gConfig.resetAll();
}

// What the log copy of a reply shows: secrets masked wherever the reply
// names them, URLs without query and login; the rest as it was.
TEST(apiRequest, theLogCopyOfAReplyHoldsNoSecret)
{
    // Each pair is an input reply and its expected log copy. The last cases cover an unterminated
    // element, a bare tag name and the empty string.
    const std::pair<std::string, std::string> cases[] = {
        {"<param>\n<key>adminpassword</key><value>pw</value></param>",
         "<param>\n<key>adminpassword</key><value>********</value></param>"},
        {"<param><key>Password_2</key><value>pw</value></param><param><key>x</key><value>pw</value></param>",
         "<param><key>Password_2</key><value>********</value></param><param><key>x</key><value>pw</value></param>"},
        {"<key>djcipher</key><value>k</value><key>zarnauth</key><value></value>",
         "<key>djcipher</key><value>********</value><key>zarnauth</key><value></value>"},
        // Any name that holds a word of secrets, in any case, or is "pw".
        {"<key>secret</key><value>s1</value><key>Token</key><value>t1</value><key>apikey</key><value>a1</value>"
         "<key>key</key><value>k1</value><key>pw</key><value>p1</value><key>PW_2</key><value>p2</value>"
         "<key>Cipher</key><value>c1</value><key>pwx</key><value>x</value>",
         "<key>secret</key><value>********</value><key>Token</key><value>********</value>"
         "<key>apikey</key><value>********</value><key>key</key><value>********</value>"
         "<key>pw</key><value>********</value><key>PW_2</key><value>********</value>"
         "<key>Cipher</key><value>********</value><key>pwx</key><value>x</value>"},
        {"<secret>s</secret><a token=\"t\" b=\"v\"/>", "<secret>********</secret><a token=\"********\" b=\"v\"/>"},
        {"<relay url=\"http://h:8000/l#pass=Secret\"/>", "<relay url=\"http://h:8000/l\"/>"},
        {"<relay priority=\"2\" url=\"http://h:8000/x?pass=q&amp;y\"/>", "<relay priority=\"2\" url=\"http://h:8000/x\"/>"},
        {"<url>h:8000/x?pass=q</url><streamurl>http://u:pw@h/</streamurl>",
         "<url>h:8000/x</url><streamurl>http://h/</streamurl>"},
        {"<a pass='pw' b=\"v\">text http://x/y?z</a>", "<a pass='********' b=\"v\">text http://x/y</a>"},
        {"<password>pw</password><name>a?b</name>", "<password>********</password><name>a</name>"},
        // A login written without a scheme, in any value; names of secrets
        // beyond "pass".
        {"<source>//u:pw@h/live</source><a b=\"u:pw@h:8000/x\"/>", "<source>//h/live</source><a b=\"h:8000/x\"/>"},
        {"<key>x</key><value>dj:1234@h/l</value><name>a b</name>",
         "<key>x</key><value>h/l</value><name>a b</name>"},
        {"<key>pwd</key><value>p</value><key>Auth_1</key><value>a</value><credential>c</credential>",
         "<key>pwd</key><value>********</value><key>Auth_1</key><value>********</value>"
         "<credential>********</credential>"},
        {"<?xml version=\"1.0\" ?>\n<response seq=\"1\">\n</response>\n",
         "<?xml version=\"1.0\" ?>\n<response seq=\"1\">\n</response>\n"},
        {"<password>pw", "<password>********"},
        {"<password", "<password"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(apiReplyForLog(c.first), c.second) << c.first;
}

// The operations that change the configuration log their call whatever
// apidebug says, before the seq step; the others only with apidebug.
TEST(apiRequest, configurationChangesLogTheirCallWithoutApidebug)
{
    testsupport::TempDir dir;
    gConfig.loadMainFile(dir.write("orvid.conf", "logfile=none\nscreenlog=0\n"));
    {
        testsupport::LogCapture log;
        // Without a seq no operation runs.
        for (const std::string op : {"setoptions", "setendpoint", "deleteendpoint", "getoptions", "adddj"})
            handleApiRequest(apiRequest("op=" + op));
        log.flush();
        for (const std::string op : {"setoptions", "setendpoint", "deleteendpoint"})
            EXPECT_TRUE(log.contains("I\tmsg:[API] API_" + op + " called")) << op;
        for (const std::string op : {"getoptions", "adddj"})
            EXPECT_FALSE(log.contains("API_" + op)) << op;
    }
    gConfig.resetAll();
}

// The empty credentials text leaves both admin options at their defaults; only the third case sets
// a password of its own.
TEST(apiServer, startUpWarnsAboutTheBuiltInOrEmptyCredentials)
{
    const struct {
        std::string credentials;
        std::string warning;
    } cases[] = {
        {"", "[API] adminpassword still has its built-in default; set your own"},
        {"adminuser=\nadminpassword=\n",
         "[API] adminuser and adminpassword are empty: anyone who reaches the admin port can steer the program"},
        {"adminpassword=s3cretPw\n", ""},
    };
    // Each case gets a fresh folder and configuration, so one case's credentials cannot carry into
    // the next.
    for (const auto &c : cases) {
        testsupport::TempDir dir;
        gConfig.loadMainFile(dir.write("orvid.conf", "logfile=none\nscreenlog=0\n" + c.credentials));
        testsupport::LogCapture log;
        { apiServer server(0); }
        log.flush();
        // Both warning texts are looked for, so the case with a real password fails if either one
        // appears.
        bool warned = false;
        for (const std::string &line : log.lines())
            warned = warned || line.find("adminpassword still has") != std::string::npos ||
                     line.find("are empty: anyone") != std::string::npos;
        if (c.warning.empty())
            EXPECT_FALSE(warned) << c.credentials;
        else
            EXPECT_TRUE(log.contains("W\tmsg:" + c.warning)) << c.credentials;
    }
    gConfig.resetAll();
}

// The admin server moves its listener and keeps what it serves: a kept-alive
// connection goes on, its queued request is answered; and when the server
// stops, the requests no one will answer any more are refused at once.
TEST(apiServer, aMoveKeepsTheConnectionsAndAStopRefusesTheQueuedRequestsAtOnce)
{
    // Port 0 takes a free port; port() reports the one actually bound.
    auto server = std::make_unique<apiServer>(0);
    const int32_t first = server->port();
    // Yields an empty socket when creation or connect fails, so the result converts to false in
    // the asserts.
    const auto connectTo = [](int32_t port) {
        socketOps::ownedSocket s(socketOps::createTCPSocket());
        if (s && socketOps::connect(s.get(), "127.0.0.1", port) != 0)
            s.reset();
        return s;
    };
    // True only when one sendBytes call took the whole text.
    const auto send = [](const socketOps::ownedSocket &s, const std::string &text) {
        return socketOps::sendBytes(s.get(), text.data(), text.size()) == static_cast<long>(text.size());
    };
    // Reads until the response head is complete, waiting up to 30 s each time. It stops early on
    // close or error, so a missing answer gives a short or empty string.
    const auto readAnswer = [](const socketOps::ownedSocket &s) {
        std::string answer;
        char chunk[4096];
        while (answer.find("\r\n\r\n") == std::string::npos &&
               socketOps::waitForSocket(s.get(), true, false, 30000) > 0) {
            const long n = socketOps::receiveBytes(s.get(), chunk, sizeof chunk);
            if (n <= 0)
                break;
            answer.append(chunk, static_cast<std::size_t>(n));
        }
        return answer;
    };
    const socketOps::ownedSocket kept = connectTo(first);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(send(kept, "GET /nothing HTTP/1.1\r\n\r\n"));
    // An unknown path is answered 404 by the server itself; this proves the connection is live
    // before the move.
    EXPECT_EQ(readAnswer(kept).rfind("HTTP/1.1 404 ", 0), 0u);

    const int32_t second = testsupport::freeTcpPort();
    // moveTo returns an empty string on success and error text otherwise.
    EXPECT_EQ(server->moveTo(second), "");
    EXPECT_EQ(server->port(), second);
    // After the move the old port no longer accepts.
    EXPECT_FALSE(connectTo(first));
    // The connection made before the move is served on.
    ASSERT_TRUE(send(kept, "GET /nextsong HTTP/1.1\r\n\r\n"));
    // /nextsong is queued for the program to answer, so the test waits until popRequest has
    // something to return.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !server->requestQueueEmpty(); }));
    const refPtr<httpServer_RequestEntry> entry = server->popRequest();
    ASSERT_TRUE(entry);
    entry->respondText("done", "text/plain");
    EXPECT_EQ(readAnswer(kept).rfind("HTTP/1.1 200 ", 0), 0u);
    // A port another program holds: the server stays where it is.
    apiServer other(0);
    EXPECT_NE(server->moveTo(other.port()), "");
    EXPECT_EQ(server->port(), second);

    // A request queued when the server stops.
    const socketOps::ownedSocket waiting = connectTo(second);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(send(waiting, "GET /nextsong HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !server->requestQueueEmpty(); }));
    // The destructor runs on another thread, because it may not return before the queued request
    // is answered. The 503 read here shows that a stop refuses waiting requests at once.
    auto stopped = std::async(std::launch::async, [&] { server.reset(); });
    EXPECT_EQ(readAnswer(waiting).rfind("HTTP/1.1 503 ", 0), 0u);
    // Waiting here lets the destructor finish before the test's sockets and the other server go
    // away.
    stopped.wait();
}
