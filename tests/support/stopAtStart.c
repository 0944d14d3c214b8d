/* Preloaded into the program by a test (LD_PRELOAD): the first time the
   program asks for a resource limit, which it does first thing in main, it
   sends itself the signal numbered by $ORVID_START_SIGNAL (SIGTERM when that
   is not set), as a stop sent the moment the program starts would come. */

#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

static int signalSent;

int getrlimit(__rlimit_resource_t resource, struct rlimit *limit)
{
    if (!signalSent) {
        signalSent = 1;
        const char *number = getenv("ORVID_START_SIGNAL");
        kill(getpid(), number != NULL ? atoi(number) : SIGTERM);
    }
    return prlimit(0, resource, NULL, limit);
}
