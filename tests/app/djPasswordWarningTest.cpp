// A run's start warns once about each DJ account still on the built-in
// password, and about no other.

#include "app/orvidService.h"
#include "appTestSupport.h"
#include "foundation/stopFlag.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(djPasswordWarning, theStartWarnsOnceForEachAccountOnTheBuiltInPassword)
{
    testsupport::TempDir dir;
#ifdef _WIN32
    stdServiceWin32<orvid_service, config> service{"orvidtest"};
#else
    stdServiceUnix<orvid_service, config> service;
#endif
    // ann and cy have no password of their own; bob has one.
    apptest::loadConfig(dir, apptest::baseConfig(dir) +
                                 "djlogin_1=ann\ndjlogin_2=bob\ndjpassword_2=b0b-s3cret\ndjlogin_3=cy\n");
    {
        testsupport::LogCapture log;
        SetEvent(&serviceStopEvent);
        EXPECT_EQ(orvid_service().run(service), 0);
        log.flush();
        std::vector<std::string> warnings;
        for (const std::string &line : log.lines())
            if (line.find("built-in password") != std::string::npos)
                warnings.push_back(line.substr(0, line.find(':', line.find("msg:") + 4)));
        EXPECT_EQ(warnings, (std::vector<std::string>{"W\tmsg:[DJMGR] DJ account `ann' still has the built-in password",
                                                      "W\tmsg:[DJMGR] DJ account `cy' still has the built-in password"}));
    }
    ResetEvent(&serviceStopEvent);
    setStopFlag(false);
    gConfig.resetAll();
}
