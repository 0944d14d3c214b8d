#include "web/apiControlOps.h"

#include "audio/encoders/encoderFactory.h"
#include "config/config.h"
#include "config/controlMsgQueue.h"
#include "config/optionValue.h"
#include "config/runState.h"
#include "config/settingChecks.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "sources/playlistManager.h"
#include "web/apiOptionOps.h"
#include "web/apiStatusOps.h"
#include "web/apiXml.h"

#include <list>
#include <memory>
#include <stdexcept>
#include <vector>

void API_nexttrack(apiCall &call)
{
    // Only a song from the playlist can be skipped. Left set while a live
    // source holds the air, the flag would cut short the first song after
    // it, long after this answer.
    const std::string live = liveSourceOnAir();
    if (!live.empty()) {
        call.answer(apiErrorElement("No track to skip: the " + live + " source is on the air"));
        return;
    }
    skipTrackFlag = true;
    call.answer("");
}

void API_capture(apiCall &call)
{
    call.answer(apiGuarded([&] {
        const uniString::utf8 state = call.form["state"];
        if (state == "on") {
            postControlMsg(controlMsg::captureStartMsg());
            gConfig.setCaptureOn();
        } else if (state == "off") {
            postControlMsg(controlMsg::captureStopMsg());
            gConfig.setCaptureOff();
        } else {
            throw std::runtime_error("Invalid state parameter " + state.toStdString());
        }
        static const char *const warnings[][2] = {
            {"mode", "mode parameter not supported"},
            {"duration", "duration parameter not yet supported"},
            {"volume", "volume parameter not yet supported"},
            {"undervolume", "undervolume parameter not yet supported"},
        };
        std::string body;
        for (const auto &warning : warnings)
            if (call.form.count(warning[0]) != 0)
                body += xmlTextElement("warning", warning[1]);
        return body;
    }));
}

void API_quit(apiCall &call)
{
    call.answer("");
    setStopFlag(true);
}

namespace {

// The start's refusal of endpoints that are there but of which none can
// start, as their encoders refuse their settings (the source and endpoint
// manager's start fails then); empty when one can start or there are none.
uniString::utf8 noEndpointCanStart(const std::list<endpointInfo> &endpoints)
{
    std::string why;
    int n = 0;
    for (const endpointInfo &e : endpoints) {
        const std::string refusal = encoderFactory::settingsRefusal(e.encoder);
        if (refusal.empty())
            return uniString::utf8();
        ++n;
        why += (n == 1 ? "" : ", ") + std::string("endpoint ") + toString(n) + " (" + e.name.toStdString() +
               "): " + refusal;
    }
    if (n == 0)
        return uniString::utf8();
    return uniString::utf8("None of the " + toString(n) + " endpoints can start, as their encoders refuse their "
                           "settings: " + why);
}

// Why the file the probe read cannot take over from the running station,
// beyond what the start itself refuses; empty when it can. A file that sets
// no option (emptied, or junk without a NUL byte) would start a station
// with no output and an admin server on a port and password nobody chose;
// a file that names no output would take every output off the air; a main
// playlist file that does not exist, is no file or is a song (a typo in
// `playlistfile`) would start a station with nothing to play, which no
// start fails on; a port another program holds would end the new run's
// start after the running station is gone.
std::string contentRefusal(config &probe, const std::list<endpointInfo> &endpoints, std::size_t streaming)
{
    const uniString::utf8 path = gConfig.mainConfigFile();
    if (probe.optionLineCount() == 0)
        return "the configuration file `" + path.toStdString() + "' sets no option at all";
    if (endpoints.empty() && streaming != 0)
        return "the configuration file `" + path.toStdString() + "' names no endpoint, and the station streams to " +
               toString(streaming) + (streaming == 1 ? " endpoint" : " endpoints");
    // The start reads the path as it is written, from the program's working
    // folder, and so does this look.
    // A folder or a FIFO there is skipped by the load as well.
    const uniString::utf8 playlist = probe.playlistfile();
    if (!playlist.empty() && !fileExists(playlist))
        return "the main playlist file `" + playlist.toStdString() + "' (playlistfile) does not exist";
    if (!playlist.empty() && !isRegularFile(playlist))
        return "the main playlist file `" + playlist.toStdString() + "' (playlistfile) is not a file";
    if (!playlist.empty() && playlistManager::namesAudioFile(playlist))
        return "the main playlist file `" + playlist.toStdString() +
               "' (playlistfile) is a song, not a list of songs";
    return std::string();
}

std::string takeOverRefusal(config &probe, const std::list<endpointInfo> &endpoints)
{
    std::list<endpointInfo> running;
    gConfig.getEndpointList(running);
    std::string content = contentRefusal(probe, endpoints, running.size());
    if (!content.empty())
        return content;
    // Every port the file gives a listener is tried now, as setoptions
    // tries a new one, but for those the running station holds itself: its
    // teardown frees them for the new run.
    const portLookup portOf = [&](const std::string &key) -> std::int64_t {
        const optionEntry *row = probe.findOption(key);
        return row != nullptr ? optionValue<std::int32_t>::fromText(row->valueAsText(0)) : 0;
    };
    const runListeners *listeners = processRunListeners.load();
    const std::vector<std::int32_t> held = listeners != nullptr ? listeners->heldPorts() : std::vector<std::int32_t>();
    return checkListenerPortsFree(portOf, held);
}

} // namespace

std::string restartRefusal()
{
    std::list<endpointInfo> endpoints;
    std::unique_ptr<config> probe;
    std::vector<uniString::utf8> refused = gConfig.startRefusals(&endpoints, &probe);
    if (refused.empty()) {
        const uniString::utf8 silent = noEndpointCanStart(endpoints);
        if (!silent.empty())
            refused.push_back(silent);
    }
    std::string text = "Not restarting, the station runs on as it is: ";
    if (!refused.empty()) {
        text += "the start would refuse its configuration: ";
        const std::string tag = "[CONFIG] ";
        for (std::size_t i = 0; i < refused.size(); ++i) {
            std::string line = refused[i].toStdString();
            if (line.compare(0, tag.size(), tag) == 0)
                line.erase(0, tag.size());
            text += (i == 0 ? "" : "; ") + line;
        }
    } else {
        const std::string why = probe != nullptr ? takeOverRefusal(*probe, endpoints) : std::string();
        if (why.empty()) {
            // The start after the restart loads exactly what passed. A run
            // that writes the file back as it ends leaves its own text
            // there, which that start reads and checks again.
            gConfig.keepCheckedTexts(probe != nullptr && gConfig.configrewrite() == 0 ? probe->readTexts()
                                                                                     : config::fileTexts());
            return std::string();
        }
        text += why;
    }
    logLimited("[MAIN] Not restarting", ZEV_logger::errorMsg("[MAIN] " + ZEV_logger::cleanLogText(text)));
    return text;
}

std::string takeOverRefusalAtStart(std::size_t streamed)
{
    std::list<endpointInfo> endpoints;
    gConfig.getEndpointList(endpoints);
    const std::string content = contentRefusal(gConfig, endpoints, streamed);
    return content.empty() ? noEndpointCanStart(endpoints).toStdString() : content;
}

void API_restart(apiCall &call)
{
    const std::string refusal = restartRefusal();
    if (!refusal.empty()) {
        call.answer(apiErrorElement(refusal));
        return;
    }
    call.restart = true;
    call.answer("");
}
