#include "app/mainHandlers.h"

#include "app/runServers.h"

#include "config/controlMsgQueue.h"
#include "app/orvidService.h"
#include "config/runState.h"
#include "app/titleUpdate.h"
#include "audio/capture/capture.h"
#include "audio/decoderEncoderLink.h"
#include "audio/dsp/dspMgr.h"
#include "broadcast/specialFileConverter.h"
#include "config/config.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "sources/calendarMgr.h"
#include "sources/djMgr.h"
#include "sources/playlistManager.h"
#include "web/apiAuthorization.h"
#include "web/apiControlOps.h"
#include "web/apiRequest.h"
#include "web/apiServer.h"
#include "web/apiStatusOps.h"
#include "web/apiXml.h"
#include "web/httpReplies.h"
#include "web/vuPush.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

capture *captureController = nullptr;
std::atomic<dspMgr *> processDspManager{nullptr};

const char *const okPage = "<html><body>OK</body></html>";

namespace {

void captureStart()
{
    if (captureController != nullptr)
        captureController->start(gConfig.capturedevice().toStdString(), gConfig.captureinput().toStdString(),
                                 gConfig.capturesamplerate(), gConfig.capturechannels());
}

void answerOk(const refPtr<httpServer_RequestEntry> &entry)
{
    entry->respondText(okPage, "text/html");
}

// A request whose handling failed still gets an answer, so its client is
// not left waiting.
void answerFailure(const refPtr<httpServer_RequestEntry> &entry)
{
    const std::string body = "<html><body>Internal Server Error</body></html>";
    entry->response = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    entry->signalResponse();
}

// A request that changes nothing (a restart the start would refuse, a skip
// or kick with nothing to act on): 409 with the reason, the run goes on.
void answerConflict(const refPtr<httpServer_RequestEntry> &entry, const std::string &refusal) {
    entry->response = linePageReply(409, refusal);
    entry->signalResponse();
}

// What a write-back of the configuration file and the calendar file did
// not write, and where it went: the lines the writers logged, joined.
struct writeBackNote {
    std::string said;
    bool failed = false; // an error, not a person's file left as it is
    void add(const std::string &line)
    {
        if (!line.empty())
            said += (said.empty() ? "" : "; ") + line;
    }
};

// When the write-back happens.
enum class writeBackTime {
    request,        // /writeconfig: the run goes on
    restartAnswer,  // /restart's answer: the end of the run writes again
    runEnd,         // the end of a run (a stop or a restart)
};

// The calendar file the next start reads when the configuration file is not
// written back: the one the configuration files give, which is not the
// running one when calendarfile was set through the admin API. The
// calendar's events are saved there too (the calendar's guard leaves a
// person's file as it is and keeps them beside it, in a line that names
// where), so they reach the next start. At the end of the run one line says
// where they went; /restart's answer says it unlogged, as the end logs it.
std::string saveForNextStart(calendarMgr &calendar, const uniString::utf8 &running, writeBackTime when)
{
    const uniString::utf8 next = gConfig.nextStartCalendarFile();
    if (next.empty() || sameFile(next.toStdString(), running.toStdString()))
        return std::string();
    calendarMgr::saveOutcome saved;
    if (!calendar.save(next, &saved))
        return saved.said;
    std::string line =
        "The calendar's events were written to " + ZEV_logger::cleanLogText(next.toStdString()) +
        " as well, the calendar file the next start reads: the configuration file is not written back, so it "
        "keeps that calendarfile, not " + ZEV_logger::cleanLogText(running.toStdString());
    if (when == writeBackTime::runEnd)
        logWarning("[MAIN] " + line);
    return line;
}

writeBackNote writeBackFiles(bool configurationFile, bool calendarFile, writeBackTime when)
{
    writeBackNote note;
    config::writeOutcome outcome;
    const bool configurationWritten = configurationFile && gConfig.rewrite(&outcome);
    if (configurationFile && !configurationWritten) {
        note.add(outcome.said);
        note.failed = outcome.failed;
    }
    // Each file is written on its own: a configuration file that is not
    // written (a person edited it) keeps no calendar change from its file.
    calendarMgr *calendar = processCalendarManager.load();
    if (!calendarFile || calendar == nullptr)
        return note;
    const uniString::utf8 running = gConfig.calendarfile();
    calendarMgr::saveOutcome saved;
    if (!calendar->save(running, &saved)) {
        note.add(saved.said);
        note.failed = note.failed || saved.failed;
    }
    if (when != writeBackTime::request && !configurationWritten)
        note.add(saveForNextStart(*calendar, running, when));
    return note;
}

std::string runEndWriteBack(bool restart, writeBackTime when)
{
    // A file that cannot be written back is an error line (the writer logs
    // why), not a failed start: the stop goes on and keeps its status.
    writeBackNote note;
    if (gConfig.configrewrite() != 0)
        note = writeBackFiles(true, gConfig.calendarrewrite(), when);
    else {
        if (restart) {
            if (when == writeBackTime::runEnd)
                gConfig.logChangesARestartDrops();
            else
                note.add(gConfig.changesARestartDrops());
        }
        note.add(writeBackFiles(false, gConfig.calendarrewrite(), when).said);
    }
    return note.said;
}

// Acts on one authorized request and answers it; true when it asked for a
// restart. The switch names every queued route and has no default, so a
// route added without a case here fails the build (-Wswitch); an id that is
// no route (nothing queues one) is answered as a failure.
bool actOnRequest(const refPtr<httpServer_RequestEntry> &entry)
{
    switch (static_cast<apiServer::route>(entry->id)) {
    case apiServer::routeApi:
        return handleApiRequest(entry);
    case apiServer::routeQuit:
        answerOk(entry);
        requestQuit();
        return false;
    case apiServer::routeRotateLogs:
        answerOk(entry);
        rotateLog();
        return false;
    case apiServer::routeNextSong: {
        const std::string refusal = nextSong();
        if (refusal.empty())
            answerOk(entry);
        else
            answerConflict(entry, refusal);
        return false;
    }
    case apiServer::routeLoadPlaylist:
        answerOk(entry);
        reloadPlaylist();
        return false;
    case apiServer::routeToggleShuffle:
        answerOk(entry);
        toggleShuffle();
        return false;
    case apiServer::routeKickDJ:
        if (kickDJ(entry))
            answerOk(entry);
        else
            answerConflict(entry, "No DJ is on the air");
        return false;
    case apiServer::routeRestart: {
        const std::string refusal = restartRefusal();
        if (refusal.empty()) {
            // What the end of the run writes back is written now (the end
            // writes again what changed in between, and leaves a file that
            // holds it as it is), so the answer says what the restart does
            // not keep in the files the next start reads, and where it went.
            const std::string note = runEndWriteBack(true, writeBackTime::restartAnswer);
            if (note.empty())
                answerOk(entry);
            else {
                entry->response = linePageReply(200, "OK, restarting. " + note);
                entry->signalResponse();
            }
            return true;
        }
        answerConflict(entry, refusal);
        return false;
    }
    case apiServer::routeTimeShift: {
        const int pending = static_cast<int>(std::trunc(timeShiftSeconds.load()));
        if (pending != 0) {
            entry->respondText("<html><body>" + std::to_string(pending) + "</body></html>", "text/html");
            return false;
        }
        if (!setTimeShift(entry)) {
            entry->response = refusalReply(400);
            entry->signalResponse();
            return false;
        }
        answerOk(entry);
        return false;
    }
    case apiServer::routeWriteConfig: {
        // Each writer logs why it did not write; the answer says it too.
        const writeBackNote note = writeBackFiles(true, true, writeBackTime::request);
        if (note.said.empty())
            answerOk(entry);
        else {
            entry->response = linePageReply(note.failed ? 500 : 409, note.said);
            entry->signalResponse();
        }
        return false;
    }
    }
    answerFailure(entry);
    return false;
}

} // namespace

void writeBackAtRunEnd(bool restart)
{
    (void)runEndWriteBack(restart, writeBackTime::runEnd);
}

std::string nextSong() {
    // As for the admin API's nexttrack: left set while a live source holds
    // the air, the flag would cut short the first song after it.
    const std::string live = liveSourceOnAir();
    if (!live.empty()) {
        std::string refusal = "No track to skip: the " + live + " source is on the air";
        logInfo("[MAIN] SIGWINCH; " + refusal);
        return refusal;
    }
    logInfo("[MAIN] SIGWINCH; Next Song");
    skipTrackFlag = true;
    return std::string();
}

void rotateLog()
{
    logInfo("[MAIN] SIGHUP; Rotating Log File");
    logMessage(ZEV_logger::makeRotateMessage());
}

void reloadPlaylist()
{
    reloadPlaylistFlag = true;
    if (playlistManager *playlists = processPlaylistManager.load())
        playlists->notifyChange();
    logInfo("[MAIN] SIGUSR1; Reload Playlist");
}

void toggleShuffle()
{
    try {
        gConfig.setOptions({{"shuffle", gConfig.shuffle() != 0 ? "0" : "1"}});
        logInfo(std::string("[MAIN] SIGUSR2; Toggle Shuffle ") + (gConfig.shuffle() != 0 ? "on" : "off"));
    } catch (const std::exception &e) {
        logError(std::string("[MAIN] ") + e.what());
    }
}

void requestQuit()
{
    setStopFlag(true);
}

void handleMsg(runServers &servers, const controlMsg &m)
{
    try {
        switch (m.which()) {
        case controlMsg::kind::captureStart:
            captureStart();
            break;
        case controlMsg::kind::captureStop:
            if (captureController != nullptr)
                captureController->stop();
            break;
        case controlMsg::kind::adminRestart:
            logInfo("[MAIN] Admin server restart");
            servers.restartAdminServer();
            break;
        case controlMsg::kind::djServerRestart:
            logInfo("[MAIN] DJ server restart");
            servers.restartDJServers();
            break;
        case controlMsg::kind::vuImageReload:
            logInfo("[MAIN] VU image reload");
            reloadVUImages();
            break;
        case controlMsg::kind::djReplayGain:
            logInfo("[MAIN] DJ replay gain adjust");
            applyDJReplayGain();
            break;
        case controlMsg::kind::captureReplayGain:
            logInfo("[MAIN] Capture replay gain adjust");
            applyCaptureReplayGain();
            break;
        case controlMsg::kind::flashPolicyRestart:
            logInfo("[MAIN] Flash policy server restart");
            servers.restartFlashPolicyServer();
            break;
        case controlMsg::kind::serverBackupFile:
            servers.postSpecialFile(gConfig.serverbackupfile(), converterMessage::backupFile);
            break;
        case controlMsg::kind::serverIntroFile:
            servers.postSpecialFile(gConfig.serverintrofile(), converterMessage::introFile);
            break;
        default:
            break;
        }
    } catch (const std::exception &e) {
        logError(e.what());
    } catch (...) {
        logError("handleMsg Unknown exception");
    }
}

bool handleWebEvent(apiServer *server)
{
    if (server == nullptr)
        return false;
    bool restart = false;
    while (!server->requestQueueEmpty()) {
        refPtr<httpServer_RequestEntry> entry = server->popRequest();
        if (!entry)
            break;
        try {
            if (!checkAdminAuthorization(entry, &server->logins()))
                continue;
            if (actOnRequest(entry))
                restart = true;
        } catch (const std::exception &e) {
            logError("handleWebEvent" + ZEV_logger::cleanLogText(e.what()));
            answerFailure(entry);
        } catch (...) {
            logError("handleWebEvent Unknown exception");
            answerFailure(entry);
        }
    }
    return restart;
}

uniString::utf8 requestParameter(const refPtr<httpServer_RequestEntry> &entry, const std::string &name,
                                 const uniString::utf8 &def)
{
    for (const auto &p : entry->queryParameters())
        if (p.first == uniString::utf8(name))
            return p.second;
    return def;
}

int durationSeconds(const std::string &text)
{
    int h = 0, m = 0, s = 0;
    (void)std::sscanf(text.c_str(), "%d:%d:%d", &h, &m, &s);
    const int64_t total = int64_t(h) * 3600 + int64_t(m) * 60 + s;
    if (total <= 0)
        return 0;
    return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

bool kickDJ(const refPtr<httpServer_RequestEntry> &entry) {
    const int seconds = durationSeconds(requestParameter(entry, "duration", "00:15:00").toStdString());
    djMgr *dj = processDJManager.load();
    const bool banned = dj != nullptr && dj->banActiveDJ(seconds);
    logInfo("[MAIN] DJ Kick");
    return banned;
}

bool setTimeShift(const refPtr<httpServer_RequestEntry> &entry)
{
    // The leading integer as atoi reads it, without its overflow.
    const long long t = std::strtoll(requestParameter(entry, "t", "0").toStdString().c_str(), nullptr, 10);
    if (t > decoderEncoderLink::maxTimeShiftSeconds || t < -decoderEncoderLink::maxTimeShiftSeconds) {
        logWarning("[MAIN] Time shift " + toString(t) + " refused: beyond " +
                   toString(decoderEncoderLink::maxTimeShiftSeconds) + " s either way");
        return false;
    }
    timeShiftSeconds = static_cast<double>(t);
    logInfo("[MAIN] Time shift " + toString(timeShiftSeconds.load()));
    return true;
}

void reloadVUImages()
{
    // The pusher is not made anew: the decode thread may be using it.
    if (VUPush *pusher = vuImagePusher.load())
        pusher->reload(gConfig.vuimagedirectory(), gConfig.vuimagesuffix(), gConfig.vuimagemimetype());
}

void applyDJReplayGain()
{
    if (dspMgr *dsp = processDspManager.load())
        dsp->djReplayGain(gConfig.djreplaygain());
}

void applyCaptureReplayGain()
{
    if (dspMgr *dsp = processDspManager.load())
        dsp->captureReplayGain(gConfig.capturereplaygain());
}
