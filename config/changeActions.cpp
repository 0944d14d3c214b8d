/*
 * Maps option changes to control messages. Each function only posts to the control queue, and the
 * work is done wherever that queue is read.
 */
#include "config/changeActions.h"

#include "config/controlMsgQueue.h"

void noChangeAction() {}

void serverIntroFileChanged() { postControlMsg(controlMsg::serverIntroFileMsg()); }

void serverBackupFileChanged() { postControlMsg(controlMsg::serverBackupFileMsg()); }

void captureSettingsChanged() { postControlMsg(controlMsg::captureStopMsg()); }

void captureReplayGainChanged() { postControlMsg(controlMsg::captureReplayGainMsg()); }

void djReplayGainChanged() { postControlMsg(controlMsg::djReplayGainMsg()); }

void vuImageSettingsChanged() { postControlMsg(controlMsg::vuImageReloadMsg()); }

void djPortChanged() { postControlMsg(controlMsg::djServerRestartMsg()); }

void adminPortChanged() { postControlMsg(controlMsg::adminRestartMsg()); }

void flashPolicyPortChanged() { postControlMsg(controlMsg::flashPolicyRestartMsg()); }

void flashPolicyFileChanged()
{
    // Two messages, with the flash-policy restart posted ahead of the admin restart.
    postControlMsg(controlMsg::flashPolicyRestartMsg());
    postControlMsg(controlMsg::adminRestartMsg());
}
