#pragma once
// A thread whose body is a plain function, for the process's signal thread.

#include "foundation/threads.h"
#include "foundation/wakeSignal.h"

#include <atomic>
#include <pthread.h>

class functionThread : public thread_CORE {
public:
    typedef int (*body_t)();

    // Not started.
    explicit functionThread(body_t body) : m_body(body) {}

    // Creates the thread; its main blocks the nine service signals, then runs
    // the body. Throws "thread::start() - Already exists" or
    // "thread::start() - Could not start thread" as Tthread<T>::start does.
    void start();

    // Sends sig to this thread alone (a thread-directed signal). 0, or the
    // pthread_kill error (ESRCH when no thread was started or it never came
    // up).
    int signal(int sig);

private:
    static void *threadMain(void *arg);

    body_t m_body;
    // The thread's own id, stored by the thread first thing; m_running says
    // it is there. thread_CORE keeps its id to itself.
    pthread_t m_self{};
    std::atomic<bool> m_running{false};
    wakeSignal m_cameUp;  // notified when m_running is set
};
