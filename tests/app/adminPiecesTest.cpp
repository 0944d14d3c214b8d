// The admin server's main-thread pieces: Basic authorization, the API
// request checks, the API log element, and the special-file converter's
// queue.

#include "appTestSupport.h"
#include "broadcast/specialFileConverter.h"
#include "foundation/clock.h"
#include "foundation/loginLimiter.h"
#include "foundation/threads.h"
#include "support/logCapture.h"
#include "web/adminAccess.h"
#include "web/apiAuthorization.h"
#include "web/apiLogger.h"
#include "web/apiRequest.h"

#include <gtest/gtest.h>

#include <vector>

// Each case gives the configured user and password, the Authorization header and whether the check
// passes. With user and password both empty, any header passes, even a malformed one. Otherwise
// the scheme matches case-insensitively with spaces around it allowed, while a missing or other
// scheme, trailing text or a differing password fails.
TEST(adminAuthorization, onlyTheExactBasicCredentialPasses)
{
    const struct {
        const char *user;
        const char *password;
        std::string header;
        bool passes;
    } cases[] = {
        {"", "", "", true},
        {"", "", "Basic garbage", true},
        {"admin", "pw", "", false},
        {"admin", "pw", apptest::basic("admin", "pw"), true},
        {"admin", "pw", "  basic   " + apptest::basic("admin", "pw").substr(6) + "  ", true},
        // Only the Basic scheme carries the credential.
        {"admin", "pw", "Digest " + apptest::basic("admin", "pw").substr(6), false},
        {"admin", "pw", "Bearer " + apptest::basic("admin", "pw").substr(6), false},
        {"admin", "pw", apptest::basic("admin", "pw").substr(6), false},
        {"admin", "pw", apptest::basic("admin", "pw") + " extra", false},
        {"admin", "pw", apptest::basic("admin", "PW"), false},
        {"admin", "pw", "Basic", false},
        {"admin", "", apptest::basic("admin", ""), true},
        {"admin", "", "Basic YWRtaW4=", false},  // "admin" without the colon
        {"", "pw", apptest::basic("", "pw"), true},
    };
    for (const auto &c : cases) {
        auto entry = apptest::makeRequest("/quit", c.header);
        // The user and header are streamed so that a failing case can be told apart.
        EXPECT_EQ(checkBasicAuthorization(*entry, c.user, c.password), c.passes) << c.user << "/" << c.header;
        if (c.passes) {
            // A passing check leaves the response empty.
            EXPECT_EQ(entry->response, "");
        } else {
            // A refusal writes the whole 401 answer with a Basic challenge. Content-Length 78 is
            // the length of the HTML body that follows the blank line.
            EXPECT_EQ(entry->response,
                      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"orvid\"\r\n"
                      "Content-Type: text/html\r\nContent-Length: 78\r\n\r\n"
                      "<html><head><title>Unauthorized</title></head><body>Unauthorized</body></html>");
            // The response event is already set, so a wait of zero milliseconds reports it at
            // once.
            EXPECT_TRUE(entry->responseEvent().timedWait(0));
        }
    }
}

TEST(adminAuthorization, aRefusedLoginIsLoggedWithAddressAndUserButNoPassword)
{
    // A second of its own for the limit on lines caused from outside, which
    // the cases before it in the same process may have used up.
    manualClock clock;
    scopedClock useIt(clock);
    clock.advance(2000);
    testsupport::LogCapture log;
    auto entry = apptest::makeRequest("/quit", apptest::basic("intruder\tx", "guess-42"));
    entry->peerAddress = "127.0.0.9";
    EXPECT_FALSE(checkBasicAuthorization(*entry, "admin", "pw"));
    auto silent = apptest::makeRequest("/quit");  // no credentials: a browser's first try
    EXPECT_FALSE(checkBasicAuthorization(*silent, "admin", "pw"));
    log.flush();
    // The limit's own line for what it held back before ("similar lines
    // suppressed") may come first; only the logins' lines count here.
    std::vector<std::string> logins;
    for (const std::string &line : log.lines())
        if (line.find("Failed login") != std::string::npos)
            logins.push_back(line);
    // Only the attempt with credentials is logged. The tab in the user name shows as a backslash
    // escape, and the line holds the peer address and the user.
    EXPECT_EQ(logins, std::vector<std::string>{"W\tmsg:[ADMIN] Failed login from 127.0.0.9 as user \"intruder\\tx\""});
    // The password must appear in no message that unsafeMessages reports.
    EXPECT_EQ(log.unsafeMessages({"guess-42"}), std::vector<std::string>());
}

TEST(adminAuthorization, aRefusedUserNameIsLoggedCleanedAndCut)
{
    manualClock clock;
    scopedClock useIt(clock);
    testsupport::LogCapture log;
    // Each user name is paired with how the log shows it. Bytes outside printable ASCII, a NUL
    // (kept by the length-11 constructor), escapes and line breaks appear as backslash escapes. A
    // 3000-byte name is cut at maxLogTextBytes and followed by an ellipsis and the count of bytes
    // left out.
    const struct {
        std::string user, shown;
    } cases[] = {
        {std::string("LAME\xaa\xc3],!\0x", 11), "LAME\\xaa\\xc3],!\\x00x"},
        {"\x1b[31m\x7f\xc2\x85 caf\xe9", "\\x1b[31m\\x7f\\xc2\\x85 caf\\xe9"},
        {"a\r\n2026-01-01 00.00.00\tE", "a\\r\\n2026-01-01 00.00.00\\tE"},
        {std::string(3000, 'u'), std::string(ZEV_logger::maxLogTextBytes, 'u') + "\xe2\x80\xa6[+" +
                                     std::to_string(3000 - ZEV_logger::maxLogTextBytes) + " bytes]"},
    };
    for (const auto &c : cases) {
        clock.advance(2000);  // a fresh second for the limit on lines caused from outside
        // Clearing the capture makes each case's check see only its own line.
        log.clear();
        auto entry = apptest::makeRequest("/quit", apptest::basic(c.user, "pw"));
        entry->peerAddress = "127.0.0.9";
        EXPECT_FALSE(checkBasicAuthorization(*entry, "admin", "pw"));
        log.flush();
        EXPECT_TRUE(log.contains("W\tmsg:[ADMIN] Failed login from 127.0.0.9 as user \"" + c.shown + "\""))
            << c.shown;
        // The raw user name must reach no message unescaped.
        EXPECT_EQ(log.unsafeMessages({c.user}), std::vector<std::string>());
    }
}

TEST(adminAuthorization, tenRefusedCredentialsHoldTheAddressAndItsAnswerGoesLate)
{
    manualClock clock;
    scopedClock useIt(clock);
    loginLimiter logins("[ADMIN]");
    // ask gives whether the check passed, together with answerAtMs, which is 0 when the answer
    // goes at once.
    const auto ask = [&](const std::string &from, const std::string &password, bool credentials = true) {
        auto entry = apptest::makeRequest("/quit", credentials ? apptest::basic("admin", password) : "");
        entry->peerAddress = from;
        const bool passed = checkBasicAuthorization(*entry, "admin", "pw", &logins);
        return std::make_pair(passed, entry->answerAtMs);
    };
    // Requests without credentials are no failed logins.
    for (int i = 0; i < 2 * loginLimiter::maxFailures; ++i)
        EXPECT_FALSE(ask("192.0.2.5", "", false).first);
    // After twice the failure limit of requests without credentials, the address is not held, and
    // the right password passes.
    EXPECT_TRUE(ask("192.0.2.5", "pw").first);
    // Exactly maxFailures wrong passwords are each refused at once, with answerAtMs 0.
    for (int i = 0; i < loginLimiter::maxFailures; ++i)
        EXPECT_EQ(ask("192.0.2.5", "guess"), std::make_pair(false, int64_t(0))) << i;
    // Held: the right password is refused, its answer due after the delay;
    // another address passes at once.
    EXPECT_EQ(ask("192.0.2.5", "pw"), std::make_pair(false, steadyMilliseconds() + loginLimiter::refusalDelayMs));
    EXPECT_EQ(ask("192.0.2.6", "pw"), std::make_pair(true, int64_t(0)));
    // After holdMs the hold on the address ends and the right password passes again.
    clock.advance(loginLimiter::holdMs);
    EXPECT_EQ(ask("192.0.2.5", "pw"), std::make_pair(true, int64_t(0)));
}

// Each case posts a body with an optional Content-Type and checks the status line's start, a piece
// of the response, and whether handleApiRequest asks for a restart. Content types compare
// case-insensitively, but a charset other than UTF-8 gives 415. Malformed pairs or percent escapes
// give 400, while an unknown op or a missing seq is reported inside a 200 answer. With op given
// twice, a body ending in op=restart restarts, and seq is decoded and then escaped in the answer.
TEST(apiRequest, contentTypeAndBodyAreCheckedBeforeAnyOperation)
{
    const struct {
        const char *contentType;
        const char *body;
        const char *responseStart;
        const char *responseText;
        bool restart;
    } cases[] = {
        {nullptr, "op=restart&seq=1", "HTTP/1.1 415", "Bad Content Type<p></body>", false},
        {"text/plain", "op=restart&seq=1", "HTTP/1.1 415", "Bad Content Type<p>text/plain<", false},
        {"application/x-www-form-urlencoded; charset=latin1", "op=restart&seq=1", "HTTP/1.1 415", "", false},
        {"APPLICATION/X-WWW-FORM-URLENCODED; CHARSET=UTF-8", "op=restart&seq=1", "HTTP/1.1 200", "seq=\"1\"", true},
        {"application/x-www-form-urlencoded", "op=restart&a=b=c", "HTTP/1.1 400",
         "badly formed POST data (a=b=c)", false},
        {"application/x-www-form-urlencoded", "op=restart&x=%zz", "HTTP/1.1 400", "(x=%zz)", false},
        {"application/x-www-form-urlencoded", "op=nosuch&seq=<1>", "HTTP/1.1 200",
         "Missing or unknown op parameter (nosuch)", false},
        {"application/x-www-form-urlencoded", "op=restart", "HTTP/1.1 200", "Missing seq parameter", false},
        {"application/x-www-form-urlencoded", "op=quit&op=restart&seq=a%26b", "HTTP/1.1 200",
         "<response seq=\"a&amp;b\">", true},
    };
    for (const auto &c : cases) {
        auto entry = apptest::makeRequest("/api");
        if (c.contentType)
            entry->headers["content-type"] = c.contentType;
        entry->body = c.body;
        EXPECT_EQ(handleApiRequest(entry), c.restart) << c.body;
        // rfind with position 0 returns 0 only when the response begins with the expected status
        // line.
        EXPECT_EQ(entry->response.rfind(c.responseStart, 0), 0u) << entry->response;
        EXPECT_NE(entry->response.find(c.responseText), std::string::npos) << entry->response;
    }
}

TEST(apiLogger, keepsTheLatestHundredAndCountsTheRest)
{
    apiLogger_element element;
    for (int i = 0; i < 101; ++i)
        element.log(ZEV_logger::infoMsg("line " + std::to_string(i)));
    std::deque<ZEV_logger::message> drained;
    element.drain(drained);
    ASSERT_EQ(drained.size(), 101u);
    EXPECT_EQ(drained.front().type(), 'W');
    EXPECT_EQ(drained.front().fields().at("msg"), "1 messages skipped.");
    EXPECT_EQ(drained[1].fields().at("msg"), "line 1");
    EXPECT_EQ(drained.back().fields().at("msg"), "line 100");
    // drained ends up empty, so drain replaces the deque's content instead of appending, and
    // nothing is left in the element.
    element.drain(drained);
    EXPECT_TRUE(drained.empty());
}

// Messages are handled in posting order until the stop message. The convert posted after it never
// reaches the callback, and an empty file name is passed through as it is.
TEST(specialFileConverter, handlesPostedFilesInOrderUntilTheStopMessage)
{
    std::vector<converterMessage> seen;
    Tthread<specialFileConverter> converter([&](const converterMessage &m) { seen.push_back(m); });
    converter.start();
    converter.postMessage(converterMessage(converterMessage::actionKind::convert, "backup.mp3", converterMessage::backupFile));
    converter.postMessage(converterMessage(converterMessage::actionKind::convert, "", converterMessage::introFile));
    converter.postMessage(converterMessage(converterMessage::actionKind::stop, "", 0));
    converter.postMessage(converterMessage(converterMessage::actionKind::convert, "late.mp3", converterMessage::introFile));
    // join waits for the thread, so seen is complete before it is read.
    converter.join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].file, "backup.mp3");
    EXPECT_EQ(seen[0].kind, converterMessage::backupFile);
    EXPECT_EQ(seen[1].file, "");
    EXPECT_EQ(seen[1].kind, converterMessage::introFile);
}
