#include "web/apiControlOps.h"

#include "config/config.h"
#include "config/controlMsgQueue.h"
#include "config/runState.h"
#include "foundation/stopFlag.h"
#include "web/apiXml.h"

#include <stdexcept>

void API_nexttrack(const refPtr<httpServer_RequestEntry> &entry, apiForm &form)
{
    uniString::utf8 seq;
    if (!beginApiOp(entry, form, "nexttrack", seq))
        return;
    skipTrackFlag = true;
    answerApi(entry, seq, "");
}

void API_capture(const refPtr<httpServer_RequestEntry> &entry, apiForm &form)
{
    uniString::utf8 seq;
    if (!beginApiOp(entry, form, "capture", seq))
        return;
    answerApi(entry, seq, apiGuarded([&] {
                  const uniString::utf8 state = form["state"];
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
                      if (form.count(warning[0]) != 0)
                          body += xmlTextElement("warning", warning[1]);
                  return body;
              }));
}

void API_quit(const refPtr<httpServer_RequestEntry> &entry, apiForm &form)
{
    uniString::utf8 seq;
    if (!beginApiOp(entry, form, "quit", seq))
        return;
    answerApi(entry, seq, "");
    setStopFlag(true);
}

void API_restart(const refPtr<httpServer_RequestEntry> &entry, apiForm &form)
{
    uniString::utf8 seq;
    if (!beginApiOp(entry, form, "restart", seq))
        return;
    answerApi(entry, seq, "");
}
