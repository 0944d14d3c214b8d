// The process entry: help, version and unknown "-" words are answered here;
// the other command-line words go to the command dispatcher, whose result is
// the exit status.
//
// The program's own printf lives here, in the program only: console output
// of any module (the codec kits among them) becomes an information line of
// the log. Test binaries keep the standard library's printf.

#include "app/commandWords.h"
#include "app/logPrintf.h"
#include "app/orvidService.h"
#include "foundation/descriptorTable.h"
#include "foundation/serviceMain.h"
#include "foundation/threads.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <malloc.h>

extern "C" int printf(const char *__restrict format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = logPrintfV(format, args);
    va_end(args);
    return length;
}

namespace {

// The service signals are blocked before any other code of the program runs
// (the first of its static initialisers; only the shared libraries' own come
// before it), and so in every thread it ever makes: a stop signal that comes
// while the program sets itself up stays pending until the signal thread
// takes it and the run stops cleanly, instead of ending the process at once
// with the signal's default action.
__attribute__((constructor(101))) void blockServiceSignalsFirst()
{
    (void)blockServiceSignals();
}

// Every run starts its threads anew; left alone, the C library gives new
// threads new heap arenas and memory grows with each restart although
// nothing leaks. Even two arenas let it grow by a third over 40 restarts;
// one keeps it flat (bench/restarts.cpp), and the per-thread caches of the
// C library keep the threads from queueing on its lock. MALLOC_ARENA_MAX
// still decides when it is set.
void limitHeapArenas()
{
#ifdef M_ARENA_MAX
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
        mallopt(M_ARENA_MAX, 1);
#endif
}

} // namespace

int main(int argc, char **argv)
{
    limitHeapArenas();
    // The usual soft limit of 1,024 descriptors is soon taken by admin
    // clients and outputs; the hard limit is the operator's bound.
    (void)descriptorTable::raiseLimit();
    const argumentList args = makeArgumentList(argc, argv);
    const int answered = answerCommandWords(args, std::cout, std::cerr);
    if (answered >= 0)
        return answered;
    setApplicationService(runApplicationService);
    return dispatchCommand(args);
}
