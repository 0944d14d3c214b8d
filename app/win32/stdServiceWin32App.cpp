// The Windows service class of the application (the POSIX one is in
// stdServiceUnix.cpp): the event log is a log sink in every mode, the
// console only outside a service.

#include "app/orvidService.h"

#include "foundation/logger.h"
#include "foundation/win32/systemLogger.h"

namespace {

// Event types by message type: errors and fatal messages as errors, warnings
// as warnings, the rest not reported.
const char eventTypeMap[] = "EEW  Z";

} // namespace

template <class APP, class CONFIG>
void stdServiceWin32<APP, CONFIG>::addSystemLogger()
{
    processLogger->elements.push_back(
        new ZEV_logger::systemLogger_element(CONFIG::programName(), m_name, eventTypeMap));
}

// The logger of a panic: the console outside a service, as on POSIX (a
// start that cannot work says why where it was started), and the event log.
template <class APP, class CONFIG>
void stdServiceWin32<APP, CONFIG>::addConsoleLogger()
{
    if (!runningAsDaemon)
        processLogger->elements.push_back(new ZEV_logger::consoleLogger_element(CONFIG::programName()));
    addSystemLogger();
}

template <class APP, class CONFIG>
void stdServiceWin32<APP, CONFIG>::setupLogElements(bool reopen)
{
    this->addLogElements(reopen);
    if (reopen)
        return;
    const bool console = gConfig.screenLogEnabled();
    if (console)
        processLogger->elements.push_back(new ZEV_logger::consoleLogger_element(CONFIG::programName()));
    addSystemLogger();
    if (!runningAsDaemon && console)
        registerConsoleControlHandler();
}

template class stdServiceWin32<orvid_service, config>;

int runApplicationService(const argumentList &args)
{
    stdServiceWin32<orvid_service, config> service("orvid");
    return service.run(args);
}
