// One run of the application service in this process: the main loop's
// events and their priority, control messages, queued admin requests, the
// start-up checks that end a run, and the restart loop of the service main.

#include "config/controlMsgQueue.h"
#include "app/orvidService.h"
#include "appTestSupport.h"
#include "audio/decoderEncoderLink.h"
#include "broadcast/sourceRelay.h"
#include "foundation/stopFlag.h"
#include "sources/calendarMgr.h"
#include "sources/djMgr.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace {

class orvidServiceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        ResetEvent(&serviceStopEvent);
        for (event *e : {&nextSongEvent, &rotateLogEvent, &reloadPlaylistEvent, &toggleShuffleEvent})
            WaitForSingleObject(e, 0);
        setStopFlag(false);
        gConfig.resetAll();
    }

    // Starts one run on another thread.
    std::future<int> startRun()
    {
        return std::async(std::launch::async, [this] { return orvid_service().run(service); });
    }

    static int finish(std::future<int> &run)
    {
        if (run.wait_for(20s) != std::future_status::ready) {
            SetEvent(&serviceStopEvent);
            run.wait();
            return -1000;
        }
        return run.get();
    }

    // The lines that contain any of the texts, in log order.
    static std::vector<std::string> linesWith(const testsupport::LogCapture &log,
                                              const std::vector<std::string> &texts)
    {
        std::vector<std::string> out;
        for (const auto &line : log.lines())
            for (const auto &t : texts)
                if (line.find(t) != std::string::npos) {
                    out.push_back(line);
                    break;
                }
        return out;
    }

    // Queues an admin request for uri and waits for its answer; the whole
    // response, status line and headers included.
    static std::string answerTo(const std::string &uri)
    {
        auto entry = apptest::makeRequest(uri);
        EXPECT_TRUE(apptest::queueAdminRequest(entry));
        EXPECT_TRUE(apptest::waitForResponse(entry)) << uri;
        return entry->response;
    }

    // The body of a response: what follows its headers.
    static std::string body(const std::string &response)
    {
        return response.substr(response.find("\r\n\r\n") + 4);
    }

    testsupport::TempDir dir;
#ifdef _WIN32
    stdServiceWin32<orvid_service, config> service{"orvidtest"};
#else
    stdServiceUnix<orvid_service, config> service;
#endif
};

} // namespace

TEST_F(orvidServiceTest, theStopEventComesFirstOfAllSetEvents)
{
    apptest::loadConfig(dir, apptest::baseConfig(dir));
    testsupport::LogCapture log;
    SetEvent(&nextSongEvent);
    SetEvent(&toggleShuffleEvent);
    SetEvent(&serviceStopEvent);
    EXPECT_EQ(orvid_service().run(service), 0);
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[MAIN] Exiting threads..."));
    EXPECT_FALSE(log.contains("Next Song"));
    EXPECT_FALSE(log.contains("Toggle Shuffle"));
    // Not consumed: a later run would still see them.
    EXPECT_EQ(WaitForSingleObject(&nextSongEvent, 0), 1);
    EXPECT_TRUE(stopFlag());
    EXPECT_EQ(adminServer.load(), nullptr);
}

TEST_F(orvidServiceTest, bannerAndStartLinesComeInOrder)
{
    apptest::loadConfig(dir, apptest::baseConfig(dir) + "bogusoption=1\n");
    testsupport::LogCapture log;
    SetEvent(&serviceStopEvent);
    EXPECT_EQ(orvid_service().run(service), 0);
    log.flush();
    const std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 9u);
    const std::string stars(63, '*');
    EXPECT_EQ(lines[0].substr(0, 2), "W\t") << lines[0];  // the loader's deferred message first
    EXPECT_EQ(lines[1], "I\tmsg:" + stars);
    EXPECT_EQ(lines[2], "I\tmsg:** Halvern Vessamine Content Provider");
    EXPECT_EQ(lines[4], "I\tmsg:** Use \"orvid filename.conf\" to specify a config file.");
    EXPECT_EQ(lines[5], "I\tmsg:" + stars);
    EXPECT_EQ(lines[6].rfind(std::string("I\tmsg:[MAIN] ") +
                                 testsupport::onPlatform("Halvern/posix(linux x86)", "Halvern/win32") + " v" +
                                 getVersionString().toStdString() + " (",
                             0),
              0u)
        << lines[6];
    EXPECT_NE(lines[6].find(") starting..."), std::string::npos);
    EXPECT_EQ(lines[7], "I\tmsg:[MAIN] PID: " + std::to_string(::getpid()));
    EXPECT_EQ(lines[8], "I\tmsg:[MAIN] Loaded config from " + dir.file("orvid.conf"));
    EXPECT_TRUE(log.contains("I\tmsg:[MAIN] TimeMultiplier = 1, TimeShift = 0"));
}

TEST_F(orvidServiceTest, eventsAreServedInPositionOrderUntilTheStop)
{
    apptest::loadConfig(dir, apptest::baseConfig(dir));
    testsupport::LogCapture log;
    auto run = startRun();
    ASSERT_TRUE(log.waitFor("[MAIN] Playlist decoder thread starting"));
    SetEvent(&reloadPlaylistEvent);
    SetEvent(&toggleShuffleEvent);
    ASSERT_TRUE(log.waitFor("[MAIN] SIGUSR2; Toggle Shuffle"));
    SetEvent(&rotateLogEvent);
    ASSERT_TRUE(log.waitFor("[MAIN] SIGHUP; Rotating Log File"));
    SetEvent(&serviceStopEvent);
    EXPECT_EQ(finish(run), 0);
    log.flush();
    const std::vector<std::string> expected = {
        "I\tmsg:[MAIN] SIGUSR1; Reload Playlist", "I\tmsg:[MAIN] SIGUSR2; Toggle Shuffle off",
        "I\tmsg:[MAIN] SIGHUP; Rotating Log File", "I\tmsg:[MAIN] Exiting threads..."};
    EXPECT_EQ(linesWith(log, {"SIG", "[MAIN] Exiting"}), expected);
}

TEST_F(orvidServiceTest, controlMessagesAreHandledOneAtATimeInOrder)
{
    apptest::loadConfig(dir, apptest::baseConfig(dir));
    testsupport::LogCapture log;
    auto run = startRun();
    ASSERT_TRUE(testsupport::waitUntil([] { return gControlMsgQueue.load() != nullptr; }));
    postControlMsg(controlMsg::djReplayGainMsg());
    postControlMsg(controlMsg::vuImageReloadMsg());
    postControlMsg(controlMsg::djReplayGainMsg());
    ASSERT_TRUE(testsupport::waitUntil([&] { return linesWith(log, {"adjust", "reload"}).size() == 3; }));
    SetEvent(&serviceStopEvent);
    EXPECT_EQ(finish(run), 0);
    const std::vector<std::string> expected = {"I\tmsg:[MAIN] DJ replay gain adjust",
                                               "I\tmsg:[MAIN] VU image reload",
                                               "I\tmsg:[MAIN] DJ replay gain adjust"};
    EXPECT_EQ(linesWith(log, {"adjust", "reload"}), expected);
}

TEST_F(orvidServiceTest, adminRequestsNeedTheConfiguredBasicCredentials)
{
    apptest::loadConfig(dir, apptest::baseConfig(dir) + "adminuser=boss\nadminpassword=s3cret\n");
    testsupport::LogCapture log;
    auto run = startRun();

    const std::string refused[] = {"", apptest::basic("boss", "wrong"), "Basic", apptest::basic("admin", "s3cret")};
    for (const auto &authorization : refused) {
        auto entry = apptest::makeRequest("/restart", authorization);
        ASSERT_TRUE(apptest::queueAdminRequest(entry));
        ASSERT_TRUE(apptest::waitForResponse(entry)) << authorization;
        EXPECT_EQ(entry->response.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << entry->response;
        EXPECT_NE(entry->response.find("WWW-Authenticate: Basic realm=\"orvid\"\r\n"), std::string::npos);
    }
    EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout) << "a refused restart ended the run";

    auto restart = apptest::makeRequest("/restart", apptest::basic("boss", "s3cret"));
    ASSERT_TRUE(apptest::queueAdminRequest(restart));
    EXPECT_EQ(finish(run), 45);
    EXPECT_EQ(restart->response,
              "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:28\r\n\r\n<html><body>OK</body></html>");
}

TEST_F(orvidServiceTest, quitEndsTheRunAndARestartInTheSameBatchStillRestarts)
{
    apptest::loadConfig(dir, apptest::baseConfig(dir) + "adminuser=\nadminpassword=\n");
    {
        testsupport::LogCapture log;
        auto run = startRun();
        auto quit = apptest::makeRequest("/quit");
        ASSERT_TRUE(apptest::queueAdminRequest(quit));
        EXPECT_EQ(finish(run), 0);
        EXPECT_NE(quit->response.find("<html><body>OK</body></html>"), std::string::npos);
    }
    // The end of a run sets the stop event; the service main resets it.
    ResetEvent(&serviceStopEvent);
    apptest::loadConfig(dir, apptest::baseConfig(dir) + "adminuser=\nadminpassword=\n");
    {
        testsupport::LogCapture log;
        auto run = startRun();
        // Queued together: the restart stays recorded behind a non-restart /api.
        ASSERT_TRUE(testsupport::waitUntil([] { return adminServer.load() != nullptr; }));
        ASSERT_TRUE(testsupport::waitUntil([] { return gControlMsgQueue.load() != nullptr; }));
        auto restart = apptest::makeRequest("/restart");
        auto api = apptest::makeRequest("/api");
        api->headers["content-type"] = "application/x-www-form-urlencoded";
        api->body = "op=test&seq=1";
        ASSERT_TRUE(adminServer.load()->queueRequests({restart, api}));
        EXPECT_EQ(finish(run), 45);
        EXPECT_TRUE(api->responseEvent().timedWait(0));
    }
}

TEST_F(orvidServiceTest, aPendingTimeShiftIsReportedAndKept)
{
    apptest::loadConfig(dir, apptest::baseConfig(dir) + "adminuser=\nadminpassword=\n");
    testsupport::LogCapture log;
    auto run = startRun();
    auto first = apptest::makeRequest("/timeshift?t=-5");
    ASSERT_TRUE(apptest::queueAdminRequest(first));
    ASSERT_TRUE(apptest::waitForResponse(first));
    EXPECT_NE(first->response.find("\r\n\r\n<html><body>OK</body></html>"), std::string::npos);
    auto second = apptest::makeRequest("/timeshift?t=7");
    ASSERT_TRUE(apptest::queueAdminRequest(second));
    ASSERT_TRUE(apptest::waitForResponse(second));
    EXPECT_NE(second->response.find("\r\n\r\n<html><body>-5</body></html>"), std::string::npos) << second->response;
    EXPECT_EQ(timeShiftSeconds.load(), -5.0);
    SetEvent(&serviceStopEvent);
    EXPECT_EQ(finish(run), 0);
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[MAIN] Time shift -5"));
}

TEST_F(orvidServiceTest, aTimeShiftBeyondAMinuteIsRefused)
{
    apptest::loadConfig(dir, apptest::baseConfig(dir) + "adminuser=\nadminpassword=\n");
    testsupport::LogCapture log;
    auto run = startRun();
    for (const char *t : {"-2147483648", "61", "-61", "99999999999999999999"}) {
        auto refused = apptest::makeRequest(std::string("/timeshift?t=") + t);
        ASSERT_TRUE(apptest::queueAdminRequest(refused));
        ASSERT_TRUE(apptest::waitForResponse(refused));
        EXPECT_EQ(refused->response.rfind("HTTP/1.1 400 ", 0), 0u) << t << "\n" << refused->response;
        EXPECT_EQ(timeShiftSeconds.load(), 0.0) << t;
    }
    auto accepted = apptest::makeRequest("/timeshift?t=-60");
    ASSERT_TRUE(apptest::queueAdminRequest(accepted));
    ASSERT_TRUE(apptest::waitForResponse(accepted));
    EXPECT_NE(accepted->response.find("<html><body>OK</body></html>"), std::string::npos) << accepted->response;
    EXPECT_EQ(timeShiftSeconds.load(), -60.0);
    SetEvent(&serviceStopEvent);
    EXPECT_EQ(finish(run), 0);
}

TEST_F(orvidServiceTest, startChecksEndTheRunWithMinusTwo)
{
    // A server that holds the admin port.
    const apiServer holder(0);
    const std::string takenPort = std::to_string(holder.port());

    const struct {
        std::string options;
        std::string error;
    } cases[] = {
        {"djport=8000\ndjport2=8000\n",
         "-> djport2=8000: djport2 overlaps `djport', whose DJ web server and DJ login take ports 8000 and 8001: "
         "choose another port, e.g. djport2=7999 or djport2=8002"},
        {"djport=8000\ndjport2=8001\n", "djport2=7999 or djport2=8002"},
        {"adminport=" + takenPort + "\n", "E\tmsg:API server startup error. Could not bind to 127.0.0.1:" + takenPort},
    };
    for (const auto &c : cases) {
        apptest::loadConfig(dir, apptest::baseConfig(dir) + c.options);
        testsupport::LogCapture log;
        EXPECT_EQ(orvid_service().run(service), -2) << c.options;
        log.flush();
        EXPECT_TRUE(log.contains(c.error)) << c.options;
        EXPECT_FALSE(log.contains("Exiting threads")) << c.options;
        // The teardown ran whatever was created.
        EXPECT_EQ(adminServer.load(), nullptr);
        EXPECT_EQ(gControlMsgQueue.load(), nullptr);
        EXPECT_EQ(gConfig.adminport(), 0) << "options were not reset";
        setStopFlag(false);
    }
}

TEST_F(orvidServiceTest, aStopSignalWhileARunTearsDownForItsRestartEndsTheProcess)
{
    const std::string path = dir.write("orvid.conf", "screenlog=0\nadminport=0\nadminuser=\nadminpassword=\n"
                                                     "calendarfile=" + dir.file("calendar.xml") +
                                                         "\nlogfile=" + dir.file("orvid.log") + "\nplaylists=" +
                                                         dir.path() + "/priority/\narchive=" + dir.path() +
                                                         "/archived/\n");
    auto main = std::async(std::launch::async, [&] { return service.main({uniString::utf8(path)}); });
    ASSERT_TRUE(testsupport::waitUntil([] { return adminServer.load() != nullptr; }));
    auto restart = apptest::makeRequest("/restart");
    ASSERT_TRUE(apptest::queueAdminRequest(restart));
    ASSERT_TRUE(apptest::waitForResponse(restart));
    // The main loop has taken the restart; the stop comes while the run tears
    // down, before the next run resets the stop event. A stop the reset
    // swallowed would leave the next run going for good.
    requestServiceStop();
    const bool ended = main.wait_for(20s) == std::future_status::ready;
    if (!ended)
        SetEvent(&serviceStopEvent);  // ends the run that went on, so the test ends
    EXPECT_TRUE(ended) << "the stop was lost";
    EXPECT_EQ(main.get(), 0);
}

#ifndef _WIN32
namespace {

// The service the frame runs in the test below, and the stop count its
// application entry saw before it ran the service's main.
stdServiceUnix<orvid_service, config> *serviceOfTheFrame = nullptr;

// As a stop signal that comes the moment the signal thread runs: the
// thread takes a SIGTERM before the service's main has begun.
int stopThenRunTheService(const argumentList &args)
{
    const uint64_t before = serviceStopRequests();
    signalThread.signal(SIGTERM);
    if (!testsupport::waitUntil([&] { return serviceStopRequests() != before; }))
        return -1000;
    return serviceOfTheFrame->main(args);
}

} // namespace

TEST_F(orvidServiceTest, aStopTakenAsSoonAsTheSignalThreadRunsEndsTheProcess)
{
    const std::string path = dir.write("orvid.conf", "screenlog=0\nadminport=0\nlogfile=none\ncalendarfile=" +
                                                         dir.file("calendar.xml") + "\nplaylists=" + dir.path() +
                                                         "/priority/\narchive=" + dir.path() + "/archived/\n");
    serviceOfTheFrame = &service;
    setApplicationService(stopThenRunTheService);
    // run_run blocks the service signals in the thread that calls it.
    auto frame = std::async(std::launch::async, [&] { return run_run({uniString::utf8(path)}); });
    const bool ended = frame.wait_for(20s) == std::future_status::ready;
    if (!ended)
        SetEvent(&serviceStopEvent);  // ends the run that went on, so the test ends
    EXPECT_TRUE(ended) << "the stop was lost";
    EXPECT_EQ(frame.get(), 0);
    setApplicationService(nullptr);
    serviceOfTheFrame = nullptr;
}
#endif

TEST_F(orvidServiceTest, aRestartRunsAgainOnTheConfigurationFileLoadedAfresh)
{
    const std::string logFile = dir.file("orvid.log");
    const std::string common = "screenlog=0\nadminport=0\nadminuser=\nadminpassword=\ncalendarfile=" +
                               dir.file("calendar.xml") + "\nlogfile=" + logFile + "\nplaylists=" + dir.path() +
                               "/priority/\narchive=" + dir.path() + "/archived/\n";
    const std::string path = dir.write("orvid.conf", common + "timemultiplier=1\n");
    auto main = std::async(std::launch::async, [&] { return service.main({uniString::utf8(path)}); });
    auto logHas = [&](const std::string &text) {
        return testsupport::waitUntil([&] {
            try {
                return testsupport::readFile(logFile).find(text) != std::string::npos;
            } catch (const std::exception &) {
                return false;
            }
        });
    };
    ASSERT_TRUE(logHas("[MAIN] TimeMultiplier = 1,"));
    // A relay event of the first run, as its calendar would add one.
    gSourceRelay.addRelay("http://127.0.0.1:9/first-run", 3);
    dir.write("orvid.conf", common + "timemultiplier=3\n");
    ASSERT_TRUE(apptest::queueAdminRequest(apptest::makeRequest("/restart")));
    ASSERT_TRUE(logHas("[MAIN] TimeMultiplier = 3,"));
    EXPECT_TRUE(gSourceRelay.state().events().empty());
    // Run two's admin server exists only after that line.
    ASSERT_TRUE(apptest::queueAdminRequest(apptest::makeRequest("/quit")));
    ASSERT_EQ(main.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(main.get(), 0);
    // The second run's file element rotated the first run's lines away. On
    // Windows a file cannot be renamed while it is open, and this test reads
    // the log while the run rotates it, so there the lines may stay put.
    const std::string archived = testsupport::windowsBuild ? testsupport::readFileOrEmpty(dir.file("orvid_1.log"))
                                                            : testsupport::readFile(dir.file("orvid_1.log"));
    const std::string text = archived + testsupport::readFile(logFile);
    size_t startups = 0;
    for (size_t at = text.find("<***> Logger startup"); at != std::string::npos;
         at = text.find("<***> Logger startup", at + 1))
        ++startups;
    EXPECT_EQ(startups, 2u) << text;
}

TEST_F(orvidServiceTest, theConfigurationIsWrittenBackAtTheEndOnlyWhenAsked)
{
    for (const char *rewrite : {"0", "1", "2"}) {
        const std::string path =
            apptest::loadConfig(dir, apptest::baseConfig(dir) + "configrewrite=" + rewrite + "\n");
        const std::string before = testsupport::readFile(path);
        // A change of the run's own: an unchanged file is left as it is.
        gConfig.setOptions({{"xfade", "3"}});
        testsupport::LogCapture log;
        SetEvent(&serviceStopEvent);
        EXPECT_EQ(orvid_service().run(service), 0) << rewrite;
        ResetEvent(&serviceStopEvent);
        const std::string after = testsupport::readFile(path);
        if (std::string(rewrite) == "0") {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_NE(after.find(std::string("configrewrite=") + rewrite), std::string::npos) << after;
            // Windows files end their lines with CR LF.
            const std::string eol = testsupport::windowsBuild ? "\r\n" : "\n";
            EXPECT_NE(after.find(eol.substr(eol.size() - 1) + "xfade=3" + eol), std::string::npos) << after;
            // The full form lists every option, the short one only changed ones.
            EXPECT_EQ(after.find("xfadethreshold=") != std::string::npos, std::string(rewrite) == "1") << after;
        }
    }
}

TEST_F(orvidServiceTest, aRequestBehindOneThatFailedIsStillAnswered)
{
    // The configuration's folder goes away once the run is up: /writeconfig fails.
    const std::string folder = dir.path() + "/gone";
    ASSERT_TRUE(testsupport::makeFolder(folder));
    const std::string path = folder + "/orvid.conf";
    {
        std::ofstream out(path);
        out << apptest::baseConfig(dir) << "adminuser=\nadminpassword=\n";
    }
    dir.write("calendar.xml", "");
    gConfig.loadMainFile(path);

    testsupport::LogCapture log;
    auto run = startRun();
    ASSERT_TRUE(testsupport::waitUntil([] { return adminServer.load() != nullptr; }));
    ASSERT_TRUE(testsupport::waitUntil([] { return gControlMsgQueue.load() != nullptr; }));
    ASSERT_TRUE(std::filesystem::remove(path));
    ASSERT_TRUE(std::filesystem::remove(folder));
    auto write = apptest::makeRequest("/writeconfig");
    auto quit = apptest::makeRequest("/quit");
    ASSERT_TRUE(adminServer.load()->queueRequest(write));
    ASSERT_TRUE(adminServer.load()->queueRequest(quit));
    EXPECT_EQ(finish(run), 0);
    EXPECT_EQ(write->response.rfind("HTTP/1.1 500", 0), 0u) << write->response;
    // The answer says why, as the log does.
    EXPECT_NE(write->response.find("<html><body>Could not write the configuration file: "), std::string::npos)
        << write->response;
    EXPECT_NE(quit->response.find("<html><body>OK</body></html>"), std::string::npos) << quit->response;
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[CONFIG] Could not write the configuration file: "));
}

// Skip (the /nextsong route and SIGWINCH) and the /kickdj route act on the
// source the listeners hear: a DJ that only holds its slot leaves the song
// to be skipped and is not kicked; while a DJ is on the air (also while
// another waits to earn it) no song is skipped and the kick bans that DJ. A
// route that acts on nothing answers 409 with why, never OK.
TEST_F(orvidServiceTest, skipAndKickRoutesActOnTheSourceOnTheAirAndSayWhenThereIsNone) {
    apptest::loadConfig(dir, apptest::baseConfig(dir) +
                                 "adminuser=\nadminpassword=\ndjlogin_1=amy\ndjpassword_1=pw1\ndjpriority_1=4\n"
                                 "djlogin_2=bo\ndjpassword_2=pw2\ndjpriority_2=6\n");
    testsupport::LogCapture log;
    auto run = startRun();
    // A failed assertion ends the run too, or the run's future would wait
    // for it for ever.
    struct stopAtExit {
        ~stopAtExit() { SetEvent(&serviceStopEvent); }
    } stopper;
    ASSERT_TRUE(testsupport::waitUntil([] { return gControlMsgQueue.load() != nullptr; }));
    djMgr *djs = processDJManager.load();
    ASSERT_NE(djs, nullptr);
    // The manager is published before the run gives it the accounts.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const djMgr::accountMap accounts = djs->getDJs();
        return accounts.count("amy") == 1 && accounts.count("bo") == 1;
    }));
    const auto route = [](const std::string &uri) {
        auto entry = apptest::makeRequest(uri);
        EXPECT_TRUE(apptest::queueAdminRequest(entry));
        EXPECT_TRUE(apptest::waitForResponse(entry)) << uri;
        return entry->response;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n", conflict = "HTTP/1.1 409 Conflict\r\n";
    const struct {
        const char *what;
        bool amyOnAir;  // amy's audio took the air
        bool boWaits;   // bo, of higher priority, logged in after her
    } cases[] = {{"amy only holds the slot", false, false},
                 {"amy on the air", true, false},
                 {"bo waits while amy is on the air", true, true}};
#ifndef _WIN32
    int signals = 0;  // next-song signals sent so far
#endif
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        djMgr::accountMap accounts = djs->getDJs();
        for (auto &a : accounts)
            a.second.bannedUntil = 0;
        djs->setDJs(accounts);
        ASSERT_TRUE(djs->enableDJ("amy", false));
        ASSERT_TRUE(djs->enableDJ("bo", false));
        bool archive = false;
        ASSERT_EQ(djs->requestRunPermission("amy", "pw1", "127.0.0.1", 5000, archive), djMgr::answer::granted);
        if (c.amyOnAir) {
            ASSERT_TRUE(testsupport::waitUntil([&] { return djs->takeAir("amy", nullptr); }));
        }
        if (c.boWaits) {
            ASSERT_EQ(djs->requestRunPermission("bo", "pw2", "127.0.0.1", 5001, archive), djMgr::answer::granted);
        }

        const std::string skipped = route("/nextsong");
        EXPECT_EQ(skipped.rfind(c.amyOnAir ? conflict : ok, 0), 0u) << skipped;
        if (c.amyOnAir) {
            EXPECT_NE(skipped.find("No track to skip: the dj source is on the air"), std::string::npos) << skipped;
        }
#ifndef _WIN32
        // Windows has no signals: its main loop never serves the event the
        // next-song signal sets.
        ++signals;
        SetEvent(&nextSongEvent);
        ASSERT_TRUE(testsupport::waitUntil([&] { return linesWith(log, {"SIGWINCH"}).size() == 2u * signals; }));
        const std::vector<std::string> lines = linesWith(log, {"SIGWINCH"});
        const std::string said = c.amyOnAir ? "I\tmsg:[MAIN] SIGWINCH; No track to skip: the dj source is on the air"
                                            : "I\tmsg:[MAIN] SIGWINCH; Next Song";
        EXPECT_EQ(lines[lines.size() - 2], said);
        EXPECT_EQ(lines.back(), said);
#endif

        const std::string kicked = route("/kickdj");
        EXPECT_EQ(kicked.rfind(c.amyOnAir ? ok : conflict, 0), 0u) << kicked;
        accounts = djs->getDJs();
        EXPECT_EQ(accounts["amy"].bannedUntil != 0, c.amyOnAir);
        EXPECT_EQ(accounts["bo"].bannedUntil, 0);
        if (c.boWaits) {
            EXPECT_EQ(djs->continuePermission("bo", "", "mpeg"), 0);
        }
        if (c.boWaits)
            djs->done("amy");
        djs->done(c.boWaits ? "bo" : "amy");
        ASSERT_FALSE(djs->isDJActive());
    }
    SetEvent(&serviceStopEvent);
    EXPECT_EQ(finish(run), 0);
}

// What a write-back leaves out is said in the answer too, in one line: a
// /writeconfig that finds the file edited answers 409 with why and where
// the station's text went (its quotes as they are, not as entities); a
// /restart answers OK with what the restart drops (configrewrite=0) or
// where its changes went (configrewrite=1, the file edited).
TEST_F(orvidServiceTest, writeBackAnswersSayWhatWasNotWrittenAndWhereItWent)
{
    for (const char *rewrite : {"0", "1"}) {
        SCOPED_TRACE(std::string("configrewrite=") + rewrite);
        const std::string path = apptest::loadConfig(
            dir, apptest::baseConfig(dir) + "adminuser=\nadminpassword=\nconfigrewrite=" + rewrite + "\n");
        // The end of a run (and the guard below) sets the stop event; the
        // service main resets it.
        ResetEvent(&serviceStopEvent);
        testsupport::LogCapture log;
        auto run = startRun();
        struct stopAtExit {
            ~stopAtExit() { SetEvent(&serviceStopEvent); }
        } stopper;
        ASSERT_TRUE(testsupport::waitUntil([] { return adminServer.load() != nullptr; }));
        ASSERT_TRUE(testsupport::waitUntil([] { return gControlMsgQueue.load() != nullptr; }));
        gConfig.setOptions({{"xfade", "3"}});
        if (std::string(rewrite) == "1") {
            // A person's edit of the file while the station runs.
            dir.write("orvid.conf", testsupport::readFile(path) + "genre=Edited\n");
            const std::string written = answerTo("/writeconfig");
            EXPECT_EQ(written.rfind("HTTP/1.1 409 Conflict\r\n", 0), 0u) << written;
            EXPECT_EQ(body(written),
                      "<html><body>Not writing the configuration file " + path +
                          ": it was changed since the station read it, and what it holds is kept for the next "
                          "start to load; the configuration as the station has it, its changes through the admin "
                          "API included, is kept in " +
                          path + ".unsaved</body></html>");
            EXPECT_TRUE(std::filesystem::exists(path + ".unsaved"));
        }
        const std::string restarted = answerTo("/restart");
        EXPECT_EQ(restarted.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << restarted;
        if (std::string(rewrite) == "0")
            EXPECT_EQ(body(restarted),
                      "<html><body>OK, restarting. The restart drops the changes made since the configuration "
                      "file was read (xfade): with configrewrite=0 nothing is written back, and the next start "
                      "reads the file as it is. To keep such changes, write them with /writeconfig before "
                      "restarting</body></html>");
        else
            EXPECT_NE(body(restarted).find("<html><body>OK, restarting. Not writing the configuration file " + path +
                                           ": it was changed since the station read it"),
                      std::string::npos)
                << restarted;
        EXPECT_EQ(finish(run), 45);
        gConfig.resetAll();
    }
}


// /writeconfig that does not write the calendar file answers with the line
// the calendar's log got: 409 when a person's file is left as it is (and
// the station's events kept beside it), 500 when the file cannot be written.
TEST_F(orvidServiceTest, writeConfigAnswersWithTheCalendarsOwnLine)
{
    const std::string folder = dir.path() + "/cal";
    ASSERT_TRUE(testsupport::makeFolder(folder));
    const std::string calendar = folder + "/calendar.xml";
    std::ofstream(calendar).flush();
    apptest::loadConfig(dir, apptest::baseConfig(dir) + "adminuser=\nadminpassword=\ncalendarfile=" + calendar + "\n");
    testsupport::LogCapture log;
    auto run = startRun();
    struct stopAtExit {
        ~stopAtExit() { SetEvent(&serviceStopEvent); }
    } stopper;
    ASSERT_TRUE(testsupport::waitUntil([] { return adminServer.load() != nullptr; }));
    ASSERT_TRUE(testsupport::waitUntil([] { return gControlMsgQueue.load() != nullptr; }));
    calendarMgr *events = processCalendarManager.load();
    ASSERT_NE(events, nullptr);
    events->addRelayEvent({"2099/01/01", "", "10:00:00", "01:00:00", "", ""}, "http://127.0.0.1:9/api", "1");

    // A person's edit of the calendar file while the station runs.
    std::ofstream(calendar) << "<eventlist/>\n";
    std::string written = answerTo("/writeconfig");
    EXPECT_EQ(written.rfind("HTTP/1.1 409 Conflict\r\n", 0), 0u) << written;
    EXPECT_EQ(body(written), "<html><body>Not writing the calendar file " + calendar +
                                 ": it was changed since the station read it, and what it holds is kept for the "
                                 "next start to load; the calendar as the station has it, events added through the "
                                 "admin API included, is kept in " + calendar + ".unsaved</body></html>");

    // The calendar's folder goes away: the file cannot be written.
    std::filesystem::remove_all(folder);
    written = answerTo("/writeconfig");
    EXPECT_EQ(written.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << written;
    EXPECT_EQ(body(written), "<html><body>Could not open file. Not writing the calendar file " + calendar +
                                 ": it stays as it was, and the calendar's changes are not saved there"
                                 "</body></html>");
    log.flush();
    EXPECT_TRUE(log.contains("E\tmsg:[CALENDARMGR] Could not open file. Not writing the calendar file " + calendar));
    SetEvent(&serviceStopEvent);
    EXPECT_EQ(finish(run), 0);
}
