// The Windows program entry: the wide command-line words after the program
// path become UTF-8 arguments for the command dispatcher, whose result is the
// exit status. (Console output stays console output here: the codec kits'
// printf is the C library's.)

#include "app/commandWords.h"
#include "app/orvidService.h"
#include "foundation/serviceMain.h"

#include <cstdlib>
#include <iostream>

int wmain(int argc, wchar_t **argv)
{
    argumentList args;
    for (int i = 1; i < argc; ++i)
        args.push_back(uniString::fromWide(argv[i]));
    const int answered = answerCommandWords(args, std::cout, std::cerr);
    if (answered >= 0)
        std::exit(answered);
    setApplicationService(runApplicationService);
    std::exit(dispatchCommand(args));
}
