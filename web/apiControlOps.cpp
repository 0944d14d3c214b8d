#include "web/apiControlOps.h"

#include "foundation/stopFlag.h"

void API_quit(const refPtr<httpServer_RequestEntry> &entry, apiForm &form)
{
    logApiCall("quit");
    uniString::utf8 seq;
    if (!checkSeqParameter(entry, form, seq))
        return;
    answerApi(entry, seq, "");
    setStopFlag(true);
}

void API_restart(const refPtr<httpServer_RequestEntry> &entry, apiForm &form)
{
    logApiCall("restart");
    uniString::utf8 seq;
    if (!checkSeqParameter(entry, form, seq))
        return;
    answerApi(entry, seq, "");
}
