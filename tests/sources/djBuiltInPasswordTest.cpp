// The built-in DJ password: a login with it is taken only from a loopback
// address, refused from elsewhere exactly as a wrong password is, and the
// start warns about every account still on it.

#include "sources/djBuiltInPassword.h"

#include "audio/decoders/inputRings.h"
#include "config/config.h"
#include "foundation/loginLimiter.h"
#include "foundation/threads.h"
#include "sources/djConnection.h"
#include "sources/djMgr.h"
#include "sources/djProtocolRanzel.h"
#include "sources/djProtocolZarn.h"
#include "support/djClientPeer.h"
#include "support/logCapture.h"
#include "support/testSupport.h"
#include "support/zarnophDjClient.h"
#include "playlistTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace {

// The password of an account that was given none.
std::string builtIn()
{
    return djInfo().password.toStdString();
}

const std::string fromAfarReason = "the built-in DJ password is taken only from a loopback address";

// A DJ port whose protocols see every client as coming from one given
// address: the tests cannot make a connection from an address that is not
// loopback.
template <class P>
class djPortSeenFrom : public djConnection<P> {
public:
    djPortSeenFrom(int32_t port, std::string address) : djConnection<P>(port), m_address(std::move(address)) {}

protected:
    microProtocol *createProtocol(const std::string &, int peerPort) override { return new P(m_address, peerPort); }

private:
    std::string m_address;
};

// Accounts "open" (never given a password) and "own" (with one), both
// enabled, in a DJ manager installed as the process's.
class djBuiltInPasswordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        djMgr::accountMap accounts;
        accounts["open"] = djInfo(1, "open", builtIn());
        accounts["own"] = djInfo(1, "own", "secret");
        mgr.setDJs(accounts);
        mgr.enableDJ("open", false);
        mgr.enableDJ("own", false);
        processDJManager = &mgr;
        djInputRing = &ring;
    }
    void TearDown() override
    {
        processDJManager = nullptr;
        djInputRing = nullptr;
    }

    playlisttest::options opts;
    djMgr mgr;
    inputRingType ring{inputRingBytes};
};

} // namespace

TEST_F(djBuiltInPasswordTest, theBuiltInPasswordIsTakenOnlyFromLoopback)
{
    const struct {
        const char *address;
        const char *name;
        std::string password;
        djMgr::answer answer;
        std::string why;
    } cases[] = {
        {"127.0.0.1", "open", builtIn(), djMgr::answer::granted, ""},
        {"127.0.0.2", "open", builtIn(), djMgr::answer::granted, ""},
        {"::1", "open", builtIn(), djMgr::answer::granted, ""},
        {"::ffff:127.0.0.1", "open", builtIn(), djMgr::answer::granted, ""},
        {"10.0.0.1", "open", builtIn(), djMgr::answer::denied, fromAfarReason},
        {"192.0.2.7", "open", builtIn(), djMgr::answer::denied, fromAfarReason},
        {"::ffff:10.0.0.1", "open", builtIn(), djMgr::answer::denied, fromAfarReason},
        {"", "open", builtIn(), djMgr::answer::denied, fromAfarReason},
        // A wrong password is told as before, the built-in one included;
        // a password of the account's own is taken from anywhere.
        {"10.0.0.1", "open", "guess", djMgr::answer::denied, "wrong password"},
        {"10.0.0.1", "own", builtIn(), djMgr::answer::denied, "wrong password"},
        {"10.0.0.1", "own", "secret", djMgr::answer::granted, ""},
    };
    for (const auto &c : cases) {
        bool archive = true;
        std::string why;
        EXPECT_EQ(mgr.requestRunPermission(c.name, c.password, c.address, 4000, archive, &why), c.answer)
            << c.address << " " << c.name;
        EXPECT_EQ(why, c.why) << c.address << " " << c.name;
        if (c.answer == djMgr::answer::granted)
            mgr.done(c.name);
    }

    // An account whose password was set to the built-in one has it.
    djMgr::accountMap accounts = mgr.getDJs();
    accounts["own"].password = builtIn();
    mgr.setDJs(accounts);
    mgr.enableDJ("own", false);
    bool archive = false;
    std::string why;
    EXPECT_EQ(mgr.requestRunPermission("own", builtIn(), "10.0.0.2", 4000, archive, &why), djMgr::answer::denied);
    EXPECT_EQ(why, fromAfarReason);
}

// Each such login counts as a failed one: the address is held after as many
// as a wrong password would take, and its right password waits too.
TEST_F(djBuiltInPasswordTest, loginsWithItFromAfarCountAsFailed)
{
    bool archive = false;
    for (int i = 0; i < loginLimiter::maxFailures; ++i)
        EXPECT_EQ(mgr.requestRunPermission("open", builtIn(), "10.0.0.1", 4000, archive), djMgr::answer::denied) << i;
    EXPECT_EQ(mgr.requestRunPermission("own", "secret", "10.0.0.1", 4000, archive), djMgr::answer::heldBack);
    EXPECT_EQ(mgr.requestRunPermission("open", builtIn(), "127.0.0.1", 4000, archive), djMgr::answer::granted);
}

// Both DJ doors answer a login with the built-in password from afar as they
// answer a wrong password, and log why; from loopback it gets in.
TEST_F(djBuiltInPasswordTest, bothDoorsAnswerItAsAWrongPasswordFromAfar)
{
    testsupport::LogCapture log;
    const int port = testsupport::freeTcpPort();
    const auto ranzel = [&](const std::string &seenFrom, const std::string &password) {
        Tthread<djPortSeenFrom<djProtocolRanzel>> server(port, seenFrom);
        server.start();
        std::string answer;
        {
            testsupport::DjClient dj(port);
            EXPECT_TRUE(dj.login("open", password));
            answer = dj.readAtLeast(5);
            if (answer.rfind("OK2", 0) != 0)
                answer += dj.readUntilClosed();
        }
        server.stop();
        server.join();
        if (mgr.isDJActive())
            mgr.done("open");
        return answer;
    };
    const auto zarnoph = [&](const std::string &seenFrom, const std::string &password) {
        Tthread<djPortSeenFrom<djProtocolZarn>> server(port, seenFrom);
        server.start();
        std::string answer;
        {
            testsupport::zarnophDjClient dj(port);
            answer = dj.login("open", password, false);
        }
        server.stop();
        server.join();
        if (mgr.isDJActive())
            mgr.done("open");
        return answer;
    };

    EXPECT_EQ(ranzel("192.0.2.7", builtIn()), ranzel("192.0.2.7", "guess"));
    EXPECT_EQ(ranzel("192.0.2.7", builtIn()), "invalid password\r\n");
    EXPECT_EQ(ranzel("127.0.0.1", builtIn()).rfind("OK2\r\n", 0), 0u);
    EXPECT_EQ(zarnoph("192.0.2.7", builtIn()), zarnoph("192.0.2.7", "guess"));
    EXPECT_EQ(zarnoph("192.0.2.7", builtIn()), "NAK:2.1:Deny");
    EXPECT_EQ(zarnoph("127.0.0.1", builtIn()), "ACK:2.1:Allow");
    log.flush();
    EXPECT_TRUE(log.contains("Login denied from 192.0.2.7:"));
    EXPECT_TRUE(log.contains("Login denied from `open' at 192.0.2.7:"));
    EXPECT_TRUE(log.contains(": " + fromAfarReason));
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find(builtIn()), std::string::npos) << line;
}

// A real connection from another loopback address than 127.0.0.1 gets in.
TEST_F(djBuiltInPasswordTest, anyLoopbackAddressGetsIn)
{
    const int port = testsupport::freeTcpPort();
    Tthread<djConnection<djProtocolRanzel>> server(port);
    server.start();
    {
        testsupport::DjClient dj(port, 0, "127.0.0.2");
        ASSERT_TRUE(dj.connected());
        EXPECT_TRUE(dj.login("open", builtIn()));
        EXPECT_EQ(dj.readAtLeast(5).rfind("OK2\r\n", 0), 0u);
    }
    server.stop();
    server.join();
}

TEST_F(djBuiltInPasswordTest, theStartWarnsAboutEveryAccountStillOnIt)
{
    testsupport::LogCapture log;
    djMgr::accountMap accounts;
    accounts["open"] = djInfo(1, "open", builtIn());
    accounts["own"] = djInfo(1, "own", "secret");
    accounts["also\topen"] = djInfo(3, "also\topen", builtIn());
    warnAboutBuiltInDJPasswords(accounts);
    log.flush();
    std::vector<std::string> warnings;
    for (const std::string &line : log.lines())
        if (line.find("built-in password") != std::string::npos)
            warnings.push_back(line);
    const std::string tail = "' still has the built-in password: it logs in only from this machine (a loopback "
                             "address); set its djpassword to take it from other hosts";
    EXPECT_EQ(warnings, (std::vector<std::string>{"W\tmsg:[DJMGR] DJ account `also\\topen" + tail,
                                                  "W\tmsg:[DJMGR] DJ account `open" + tail}));
}
