// The process entry: the command-line words go to the command dispatcher,
// whose result is the exit status.

#include "foundation/serviceMain.h"

int main(int argc, char **argv)
{
    return dispatchCommand(makeArgumentList(argc, argv));
}
