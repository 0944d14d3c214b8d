#include "app/orvidService.h"

#include "config/controlMsgQueue.h"
#include "app/mainHandlers.h"
#include "app/mainRequests.h"
#include "app/processServices.h"
#include "app/runPlatform.h"
#include "config/configRewriteSources.h"
#include "config/runState.h"
#include "audio/capture/capture.h"
#include "audio/decode.h"
#include "audio/decoders/inputRings.h"
#include "audio/decoders/liveInput.h"
#include "audio/decoderEncoderLink.h"
#include "audio/dsp/dspMgr.h"
#include "audio/measuredLevels.h"
#include "audio/replayGainCalculator.h"
#include "broadcast/broadcastStallManager.h"
#include "broadcast/relayReaders.h"
#include "broadcast/sourceRelay.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "foundation/clock.h"
#include "foundation/fileUtils.h"
#include "foundation/fileLogger.h"
#include "foundation/logger.h"
#include "foundation/publishedObject.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "sources/calendarMgr.h"
#include "sources/djBuiltInPassword.h"
#include "sources/djMgr.h"
#include "sources/playlistManager.h"
#include "web/apiControlOps.h"
#include "web/apiLogger.h"
#include "web/apiServer.h"
#include "web/vuMeterStream.h"

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#include <exception>
#include <stdexcept>
#include <unistd.h>

namespace {

// The managers, rings and threads one run makes, in the order createAndStart
// makes them, so that they go in the reverse order by themselves when the
// run's teardown has stopped what uses them.
struct runObjects {
    // First of the members so that it goes last, after every socket of the
    // run is closed.
    std::unique_ptr<runSocketLibrary> socketLibrary;
    publishedObject<djMgr> djManager{processDJManager};
    publishedObject<calendarMgr> calendar{processCalendarManager};
    publishedObject<controlMsgQueue> controlQueue{gControlMsgQueue};
    publishedObject<inputRingType> djRing{djInputRing};
    publishedObject<inputRingType> captureRing{captureInputRing};
    publishedObject<inputRingType> relayRing{relayInputRing};
    std::unique_ptr<decoderEncoderLink> link;
    publishedObject<playlistManager> playlist{processPlaylistManager};
    publishedObject<dspMgr> dsp{processDspManager};
    publishedObject<broadcastStallManager> stallManager{processStallManager};
    publishedObject<capture, capture *> capturer{captureController};
    std::unique_ptr<Tthread<replayGainCalculator>> replayGainThread;
    std::unique_ptr<Tthread<decode>> decodeThread;
    // What the main loop is asked to do, and the servers that ask it.
    mainRequests requests;
    runServers servers{requests};
};

const char *const asterisks = "***************************************************************";

// Clears the restart-needed, capture-active, stop, skip-track and
// reload-playlist flags, sets timeMultiplier to 1 and the time shift to 0.
void resetRunState()
{
    restartNeededFlag = false;
    captureActiveFlag = false;
    setStopFlag(false);
    skipTrackFlag = false;
    reloadPlaylistFlag = false;
    timeMultiplier = 1;
    timeShiftSeconds = 0.0;
}

// A stop asked for while the interactive choice of a file waited: the run
// ends without starting, as a stop ends it.
struct stoppedWhileChoosing {};

void raiseRuntimeError(const std::string &text)
{
    throw std::runtime_error(text);
}

// The text up to and including the last character of the set; empty when
// none occurs.
std::string throughLastOf(const std::string &text, const std::string &set)
{
    const std::string::size_type at = text.find_last_of(set);
    return at == std::string::npos ? std::string() : text.substr(0, at + 1);
}

std::string folderPart(const std::string &path)
{
    return throughLastOf(path, "/");
}

void logDeferredConfigMessages()
{
    for (const uniString::utf8 &text : gConfig.deferredMessages())
        logMessage(ZEV_logger::warningMsg(text));
}

void logBanner()
{
    logInfo(asterisks);
    logInfo("** Halvern Vessamine Content Provider");
    logInfo("** Free software for unattended internet radio; no warranty of any kind.");
    logInfo("** Use \"orvid filename.conf\" to specify a config file.");
    logInfo(asterisks);
    logInfo("[MAIN] " + platformBannerName() + " v" + getVersionString().toStdString() + " (" __DATE__ ") starting...");
    logInfo("[MAIN] PID: " + toString(::getpid()));
}

// Makes sure a configuration is loaded, offering the interactive choice
// when none is, but never to a run after a restart: nobody may be there to
// answer, and the station would stay silent. False when a stop ended the
// choice.
bool checkConfiguration(stdServiceBase &service, bool afterRestart)
{
    const uniString::utf8 named = gConfig.mainConfigFile();
    if (!named.empty() && gConfig.mainFileLoaded()) {
        logInfo("[MAIN] Loaded config from " + named.toStdString());
        return true;
    }
    const uniString::utf8 oldLogFile = gConfig.effectiveLogFile();
    // Without a terminal nobody could answer the menu: no menu, no prompt.
    const bool ask = !afterRestart && config::canAskForConfigFile();
    if (!ask || !gConfig.chooseConfigFile()) {
        if (ask && WaitForSingleObject(&serviceStopEvent, 0) == 1)
            return false;
        const uniString::utf8 passed = gConfig.mainConfigFile();
        if (!passed.empty() && !config::fileExists(passed))
            raiseRuntimeError("[MAIN] Passed config file does not exist (check the file path exists)");
        if (!passed.empty())
            raiseRuntimeError("[MAIN] Passed config file could not be read (the lines above say why)");
        raiseRuntimeError(ask ? "[MAIN] No config file passed"
                              : "[MAIN] No config file passed, and there is no terminal to choose one on: name it, "
                                "orvid FILE.conf (orvid --help tells more)");
    }
    // The chosen file's log (none when it switches the log off or its
    // `logfile` line is refused) replaces the one the start began with.
    if (gConfig.effectiveLogFile() != oldLogFile) {
        const std::string path = gConfig.effectiveLogFile().toStdString();
        if (path.find('/') != std::string::npos && !patternMatchesAnyFile(folderPart(path)))
            raiseRuntimeError("[MAIN] Log file path does not exist (check the folder path exists)");
        const std::string writable = path.empty() ? path : writableChosenLogFile(path);
        if (writable != path) {
            gConfig.setOptions({{"logfile", writable}});
            logWarning("[MAIN] Logger keeping log file as `" + writable + "'");
            logWarning("[MAIN] Check you have write permissions for the folder(s) set in the config file.");
        }
        service.loggerStartup(true);
    }
    logInfo("[MAIN] Loaded config from " + gConfig.mainConfigFile().toStdString());
    return true;
}

// The endpoints of a snapshot: the instances of `outprotocol` but its 0.
std::size_t endpointsIn(const config::optionSnapshot &snapshot)
{
    for (const auto &row : snapshot)
        if (row.first == "outprotocol")
            return row.second.empty() ? 0 : row.second.size() - 1;
    return 0;
}

// A start after a restart takes over only what the restart's check would
// pass: a file that changed after the check (one written back as the run
// ended) is checked again, and what fails comes back on what ran.
void checkTakeOver(const config::optionSnapshot &ranWith)
{
    const std::string why = takeOverRefusalAtStart(endpointsIn(ranWith));
    if (!why.empty())
        raiseRuntimeError("[MAIN] Not starting after the restart: " + why);
}

// A value its option does not take stops the start: run on the value its
// conversion gives (a bit rate of 0, an output that never starts), the
// station would seem to work while it does not.
void checkRefusedSettings()
{
    const std::vector<uniString::utf8> &refused = gConfig.refusedSettings();
    if (refused.empty())
        return;
    for (const uniString::utf8 &text : refused)
        logError(text.toStdString());
    raiseRuntimeError("[MAIN] Not starting: " + toString(refused.size()) +
                      (refused.size() == 1 ? " setting" : " settings") +
                      " in the configuration cannot be used (see above); OPTIONS.md beside the README "
                      "lists what each option takes");
}

// levels: what the replay-gain calculator measured, across the runs;
// aborts: where the run's calendar keeps the windows the operator's aborts
// ended, across the runs.
void createAndStart(runObjects &run, measuredLevels &levels, calendarAborts &aborts)
{
    installProcessServices();
    run.djManager.create();
    run.calendar.create(aborts);
    controlMsgQueue &controlQueue = run.controlQueue.create();
    inputRingType &djRing = run.djRing.create(inputRingBytes);
    inputRingType &captureRing = run.captureRing.create(inputRingBytes);
    inputRingType &relayRing = run.relayRing.create(inputRingBytes);
    run.link = std::make_unique<decoderEncoderLink>();
    playlistManager &playlist = run.playlist.create();
    dspMgr &dsp = run.dsp.create();
    broadcastStallManager &stallManager = run.stallManager.create();

    timeMultiplier = static_cast<int64_t>(gConfig.timemultiplier());
    logInfo("[MAIN] TimeMultiplier = " + toString(static_cast<long long>(timeMultiplier.load())) +
            ", TimeShift = " + toString(timeShiftSeconds.load()));

    run.calendar.get()->load(gConfig.calendarfile());
    dsp.init();
    // DJ, relay and capture decoders read their rings through the DSP chains
    // into the link.
    setProcessLiveRoutes(makeProcessLiveRoutes(djRing, relayRing, captureRing, dsp, *run.link));
    applyDJReplayGain();
    applyCaptureReplayGain();
    run.servers.createVUImagePusher();
    playlist.setup(gConfig.playlistfile(), gConfig.playlists(), gConfig.archive());
    playlist.registerPlaylists(gConfig.getPlaylists(), gConfig.getApiPlaylists());
    const djMgr::accountMap djAccounts = gConfig.getDJs();
    run.djManager.get()->setDJs(djAccounts);
    warnAboutBuiltInDJPasswords(djAccounts);
    // The relay thread puts the stream of the first relay event on the air.
    gSourceRelay.start(relayOutlets{relayRing, gSourceAndEndpointManager});
    run.socketLibrary = std::make_unique<runSocketLibrary>();
    logInfo("[MAIN] Streaming thread starting");
    run.link->setCrossfade(gConfig.xfade() != 0);
    capture &capturer = run.capturer.create(captureRing, [] {
        const djMgr *dj = processDJManager.load();
        return dj != nullptr && dj->isDJOnAir();
    });
    gSourceAndEndpointManager.start();  // one encoder and its senders per endpoint
    if (gConfig.capture()) {
        logInfo("[MAIN] Starting audio capture");
        capturer.start(gConfig.capturedevice().toStdString(), gConfig.captureinput().toStdString(),
                       gConfig.capturesamplerate(), gConfig.capturechannels());
    }
    run.replayGainThread = std::make_unique<Tthread<replayGainCalculator>>(playlist, true, &levels);
    run.replayGainThread->start();
    logInfo("[MAIN] Playlist decoder thread starting");
    run.decodeThread = std::make_unique<Tthread<decode>>(processDecodeServices(*run.link, stallManager, levels));
    run.decodeThread->start();
    // The calendar's first look comes before the DJ ports open: a DJ who
    // logs in at once after a start inside the slot finds it enabled.
    run.calendar.get()->timeSlice();
    run.servers.startDJServers();
    std::list<endpointInfo> endpoints;
    gConfig.getEndpointList(endpoints);
    run.servers.startSpecialFileConverter(endpoints);
    watchServiceEvents(run.requests);
    run.servers.startFlashPolicyServer();
    run.servers.startAdminServer();
    run.requests.watch(mainRequest::controlMessage, controlQueue.messageEvent());
    vuMeterStream::enable();
}

// Acts on one request; true when it asked for a restart. The switch has no
// default, so a request added without a case here fails the build.
bool serve(runObjects &run, mainRequest request)
{
    switch (request) {
    case mainRequest::stop:
        setStopFlag(true);
        return false;
    case mainRequest::nextSong:
        (void)nextSong();
        return false;
    case mainRequest::rotateLog:
        rotateLog();
        return false;
    case mainRequest::reloadPlaylist:
        reloadPlaylist();
        return false;
    case mainRequest::toggleShuffle:
        toggleShuffle();
        return false;
    case mainRequest::adminRoutes:
        return handleWebEvent(adminServer.load());
    case mainRequest::controlMessage:
        handleMsg(run.servers, run.controlQueue.get()->pop());
        return false;
    }
    return false;
}

// Runs the main loop until the stop flag is set; true when a restart was
// asked for. Each pass serves at most one request, after the calendar's
// look at the time (at least once a second).
bool mainLoop(runObjects &run)
{
    bool restart = false;
    while (!stopFlag()) {
        const std::optional<mainRequest> request = run.requests.next(1000);
        if (calendarMgr *calendar = processCalendarManager.load())
            calendar->timeSlice();
        if (request && serve(run, *request)) {
            setStopFlag(true);
            restart = true;
        }
    }
    return restart;
}

// One teardown step; a step never stops the ones after it.
template <class F>
void step(F f) noexcept
{
    try {
        f();
    } catch (const std::exception &e) {
        logError(std::string("[MAIN] ") + e.what());
    } catch (...) {
        logError("[MAIN] Unknown exception caught");
    }
}

// Stops and joins what uses the run's objects, one step at a time, then lets
// the objects go in the reverse order of their making.
void teardown(std::unique_ptr<runObjects> &run) noexcept
{
    setStopFlag(true);
    SetEvent(&serviceStopEvent);
    step([&] { run->servers.stopAdminServer(); });
    step([&] { run->servers.stopSpecialFileConverter(); });
    step([&] { run->servers.stopFlashPolicyServer(); });
    step([&] { run->servers.stopDJServers(); });
    step([&] {
        // A thread whose start failed was never started and is not joined.
        if (run->decodeThread && run->decodeThread->started())
            run->decodeThread->join();
    });
    // After the decode thread, which reads the relay's ring and flag. Also
    // drops this run's relay events, whether the thread started or not.
    step([] { gSourceRelay.stop(); });
    step([&] {
        if (capture *capturer = run->capturer.get())
            capturer->stop();
    });
    step([&] {
        if (run->replayGainThread && run->replayGainThread->started())
            run->replayGainThread->join();
    });
    step([&] { run->servers.deleteVUImagePusher(); });
    step([] { gSourceAndEndpointManager.stop(); });
    step([] { clearProcessLiveRoutes(); });
    run.reset();
    step([] { vuMeterStream::stopAll(); });
    step([] { gConfig.resetAll(); });
}

} // namespace

int orvid_service::run(stdServiceBase &service)
{
    const runTimerResolution timerResolution;
    resetRunState();
    std::srand(static_cast<unsigned>(wallSeconds()));
    auto objects = std::make_unique<runObjects>();
    int result = 0;
    bool started = false;
    // A run after a restart has the settings it would come back to.
    const bool afterRestart = m_ranWith != nullptr;
    try {
        logDeferredConfigMessages();
        logBanner();
        if (!checkConfiguration(service, afterRestart))
            throw stoppedWhileChoosing();
        checkRefusedSettings();
        if (afterRestart && !m_comingBack)
            checkTakeOver(*m_ranWith);
        createAndStart(*objects, m_levels, m_calendarAborts);
        // What the endpoints start on: changes to them wait for a restart.
        const config::optionSnapshot startedWith = gConfig.snapshotOptions();
        // From here on the run will not give way: the log starts its new
        // file, and a daemon's parent may leave.
        service.runStarted();
        started = true;
        const bool restart = mainLoop(*objects);
        logInfo("[MAIN] Exiting threads...");
        // A file that cannot be written back is an error line (the writer
        // logs why), not a failed start: the stop goes on and keeps its
        // status.
        writeBackAtRunEnd(restart);
        // A fault stop is never a restart: the supervisor sees the failure.
        result = stoppedByFault() ? faultExitStatus : restart ? restartRequested : 0;
        // Taken before the teardown resets every option and ends the
        // managers, whose DJ accounts and playlists are what ran.
        if (result == restartRequested) {
            config::playlistNames fromApi;
            const config::playlistMap playlists = rewriteSources::registeredPlaylists(gConfig, fromApi);
            m_ranWith = std::make_unique<config::optionSnapshot>(
                gConfig.ranWithSnapshot(startedWith, rewriteSources::djAccounts(gConfig), playlists, fromApi));
        } else {
            m_ranWith.reset();
        }
    } catch (const stoppedWhileChoosing &) {
        result = 0;
    } catch (const std::exception &e) {
        logError(e.what());
        m_startFailure = e.what();
        result = startFailed;
    } catch (...) {
        logError("[MAIN] Unknown exception caught");
        m_startFailure = "unknown exception";
        result = -1;
    }
    if (result != restartRequested && !started && m_ranWith) {
        // A restart is a start: what it could not bring up never ends the
        // station.
        result = comeBack;
    } else if (result != restartRequested) {
        m_ranWith.reset();
    }
    teardown(objects);
    return result;
}

std::string addRunLogElements(bool reopen, bool fileMayWait)
{
    const uniString::utf8 logFile = gConfig.effectiveLogFile();
    const auto missing = fileMayWait ? ZEV_logger::fileLogger_element::whenMissing::wait
                                     : ZEV_logger::fileLogger_element::whenMissing::raise;
    std::string waiting;
    if (!reopen) {
        installApiLogger();
        if (!logFile.empty()) {
            auto element = std::make_unique<ZEV_logger::fileLogger_element>(config::programName(), logFile, 86400000,
                                                                            config::logArchivesKept, missing);
            waiting = element->missingFile();
            processLogger->elements.push_back(nullptr);
            processLogger->elements.back() = element.release();
        }
        return waiting;
    }
    // Elements change only while the logger thread is not running, so a
    // reopen stops it first (whether or not the new configuration has a log
    // file); loggerStartup starts it again.
    if (processLogger->started()) {
        processLogger->log(ZEV_logger::makeStopMessage());
        processLogger->join();
    }
    std::vector<ZEV_logger::logger_element<ZEV_logger::message> *> &elements = processLogger->elements;
    std::size_t at = 0;
    std::string held;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (auto *earlier = dynamic_cast<ZEV_logger::fileLogger_element *>(elements[i])) {
            // Gone before the new one opens, as both may name one file.
            held = earlier->takeHeld();
            earlier->emptyHook3();
            delete earlier;
            elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(i));
            at = i;
            break;
        }
    }
    if (!logFile.empty()) {
        auto element = std::make_unique<ZEV_logger::fileLogger_element>(config::programName(), logFile, 86400000,
                                                                        config::logArchivesKept, missing);
        element->holdAhead(held);
        waiting = element->missingFile();
        // The place first, so that nothing leaks when it cannot be made.
        elements.insert(elements.begin() + static_cast<std::ptrdiff_t>(at), nullptr);
        elements[at] = element.release();
    }
    return waiting;
}

template <class APP, class CONFIG, class PLATFORM>
int stdServiceApplication<APP, CONFIG, PLATFORM>::main(const argumentList &args)
{
    int r = -1;
    // Every run ends with the stop event set, so each pass resets it. A stop
    // asked for from outside since this main began (a SIGINT while a run tore
    // down for its restart, or before the first run) would be lost with that
    // reset and the next run would go on as if none had come: such a stop
    // ends the process instead. The baseline was taken before the signal
    // thread could count a stop; the count is read after the reset, and a
    // stop counted later sets the event again (requestServiceStop counts
    // first).
    const uint64_t stopsBefore = serviceStopBaseline();
    // Lives across the runs: it keeps the settings a restart comes back to.
    APP app;
    // Runs in a row that ended with orvid_service::comeBack, and why the
    // last did not start.
    int comeBacks = 0;
    std::string comeBackWhy;
    for (;;) {
        ResetEvent(&serviceStopEvent);
        if (serviceStopRequests() != stopsBefore)
            return 0;
        // The settings the station ran with did not come up again either
        // (their port taken meanwhile): tried again after a pause, which a
        // stop ends.
        if (comeBacks > 1 && WaitForSingleObject(&serviceStopEvent, comeBackPause) == 1)
            return 0;
        const config::fileTexts checked = gConfig.takeCheckedTexts();
        if (comeBacks > 0) {
            gConfig.restoreOptions(*app.settingsToComeBackTo());
        } else if (r == orvid_service::restartRequested && !checked.empty()) {
            // The start after a restart loads what the restart's check
            // passed, whatever the files hold by now.
            gConfig.loadMainFile(gConfig.mainConfigFile(), &checked);
        } else {
            const uniString::utf8 chosenBefore = gConfig.mainConfigFile();
            gConfig.checkCommandLine(args);
            // A file chosen interactively in an earlier run is not on the
            // command line; load it again, or the restarted run would run on
            // the defaults that the end of the last run reset.
            if (args.empty() && !chosenBefore.empty())
                gConfig.loadMainFile(chosenBefore);
        }
        // A come-back runs on without a log file it cannot open (its folder
        // removed meanwhile, another run writing it): the console and the
        // API's log listing get its lines, and the file is tried again.
        this->m_comingBack = comeBacks > 0;
        this->m_logFileMissing.clear();
        try {
            this->loggerStartup(false);
        } catch (const std::exception &e) {
            // A log that cannot be opened (another run keeps it, its folder
            // is gone): this run writes nothing into it and says why on the
            // console (a daemon: to its waiting parent).
            const std::string why = std::string("Not starting: ") + e.what();
            if (app.settingsToComeBackTo() == nullptr) {
                // A first start whose log cannot be opened ends as before,
                // through the frame's panic.
                if (dynamic_cast<const ZEV_logger::logFileInUse *>(&e) == nullptr)
                    throw;
                this->panic(why);
                return orvid_service::startFailed;
            }
            // A restart comes back: the line is shown as a panic shows it,
            // but nothing waits for anyone to read it (a panic of a Windows
            // console run waits for its message box to be closed).
            this->consoleLoggerStartup();
            try {
                logMessage(ZEV_logger::errorMsg("<***> " + why));
            } catch (...) {
                // The come-back's own line in the log says why too.
            }
            this->loggerShutdown();
            gConfig.resetAll();
            comeBackWhy = e.what();
            ++comeBacks;
            continue;
        }
        bool failed = false;
        try {
            logMessage(ZEV_logger::debugMsg("<***> " + CONFIG::startupNote()));
            // Said in the log of the settings the station comes back to,
            // which the operator reads.
            if (comeBacks > 0)
                logError("[MAIN] The restart could not start the station (" + comeBackWhy +
                         "): it comes back on the settings it ran with");
            if (comeBacks > 0 && !this->m_logFileMissing.empty())
                logError("[MAIN] The station comes back without its log file (" + this->m_logFileMissing +
                         "): its lines go to the console and the admin API's log, and the file is tried again "
                         "with every line");
        } catch (const std::exception &e) {
            logMessage(ZEV_logger::errorMsg(std::string("<***> Exception in main: ") + e.what()));
            failed = true;
        } catch (...) {
            logMessage(ZEV_logger::errorMsg("<***> Unknown exception in main()"));
            failed = true;
        }
        if (!failed) {
            app.setComingBack(comeBacks > 0);
            r = app.run(*this);
        }
        this->emptyServiceHook();
        this->loggerShutdown();
        comeBacks = r == orvid_service::comeBack && !failed ? comeBacks + 1 : 0;
        comeBackWhy = comeBacks > 0 ? app.startFailure() : std::string();
        if ((r != orvid_service::restartRequested && r != orvid_service::comeBack) || failed)
            return r;
    }
}

#ifdef _WIN32
template class stdServiceApplication<orvid_service, config, stdServiceWin32generic>;
#else
template class stdServiceApplication<orvid_service, config, stdServiceUnixgeneric>;
#endif
