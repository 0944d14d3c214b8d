/* Preloaded into a test binary (LD_PRELOAD) whose cases must start no
   thread, in its own process or in any program it runs: the first thread
   started ends that process, saying so, and so fails the test. */

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*body)(void *), void *argument)
{
    static const char text[] = "noThreads: a thread was started where none may be\n";
    (void)thread;
    (void)attributes;
    (void)body;
    (void)argument;
    if (write(2, text, strlen(text)) < 0) {
        /* Nothing more to say: the process ends all the same. */
    }
    abort();
}
