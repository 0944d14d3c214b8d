#include "web/apiControlOps.h"

#include "audio/encoders/encoderFactory.h"
#include "config/config.h"
#include "config/controlMsgQueue.h"
#include "config/runState.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "web/apiStatusOps.h"
#include "web/apiXml.h"

#include <list>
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

} // namespace

std::string restartRefusal()
{
    std::list<endpointInfo> endpoints;
    std::vector<uniString::utf8> refused = gConfig.startRefusals(&endpoints);
    if (refused.empty()) {
        const uniString::utf8 silent = noEndpointCanStart(endpoints);
        if (!silent.empty())
            refused.push_back(silent);
    }
    if (refused.empty())
        return std::string();
    std::string text = "Not restarting, the station runs on as it is: the start would refuse its configuration: ";
    const std::string tag = "[CONFIG] ";
    for (std::size_t i = 0; i < refused.size(); ++i) {
        std::string line = refused[i].toStdString();
        if (line.compare(0, tag.size(), tag) == 0)
            line.erase(0, tag.size());
        text += (i == 0 ? "" : "; ") + line;
    }
    logLimited("[MAIN] Not restarting", ZEV_logger::errorMsg("[MAIN] " + ZEV_logger::cleanLogText(text)));
    return text;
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
