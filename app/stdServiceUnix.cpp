// The POSIX service class of the application (the Windows one is in
// win32/stdServiceWin32App.cpp).

#include "app/orvidService.h"

#include "foundation/logger.h"

template <class APP, class CONFIG>
void stdServiceUnix<APP, CONFIG>::addConsoleLogger()
{
    // The console sink is made with new and added to the process logger's element list, tagged
    // with the program's name.
    processLogger->elements.push_back(new ZEV_logger::consoleLogger_element(CONFIG::programName()));
}

template <class APP, class CONFIG>
void stdServiceUnix<APP, CONFIG>::setupLogElements(bool reopen)
{
    this->addLogElements(reopen);
    // Only the first setup (reopen false) adds a console sink, and only when gConfig enables
    // screen logging.
    if (!reopen && gConfig.screenLogEnabled())
        addConsoleLogger();
}

// Explicit instantiation for the application's service and config, so runApplicationService and
// other units link against these members.
template class stdServiceUnix<orvid_service, config>;

int runApplicationService(const argumentList &args)
{
    stdServiceUnix<orvid_service, config> service;
    return service.run(args);
}
