// The process entry: the command-line words go to the command dispatcher,
// whose result is the exit status.
//
// The program's own printf lives here, in the program only: console output
// of any module (the codec kits among them) becomes an information line of
// the log. Test binaries keep the standard library's printf.

#include "app/logPrintf.h"
#include "app/orvidService.h"
#include "foundation/serviceMain.h"

#include <cstdarg>
#include <cstdio>

extern "C" int printf(const char *__restrict format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = logPrintfV(format, args);
    va_end(args);
    return length;
}

int main(int argc, char **argv)
{
    setApplicationService(runApplicationService);
    return dispatchCommand(makeArgumentList(argc, argv));
}
