#include "web/apiControlOps.h"

#include "config/config.h"
#include "config/controlMsgQueue.h"
#include "config/runState.h"
#include "foundation/stopFlag.h"
#include "web/apiXml.h"

#include <stdexcept>

void API_nexttrack(apiCall &call)
{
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

void API_restart(apiCall &call)
{
    call.answer("");
}
