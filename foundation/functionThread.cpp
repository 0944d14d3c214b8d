#include "foundation/functionThread.h"

#include <cerrno>
#include <csignal>
#include <ctime>

void functionThread::start()
{
    if (!started())
        m_running = false;
    startThread(&functionThread::threadMain, this);
}

int functionThread::signal(int sig)
{
    if (!started())
        return ESRCH;
    // The thread stores its id as the first thing it does; a start that
    // succeeded is followed by that within moments.
    for (int i = 0; i < 10000 && !m_running; ++i) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    if (!m_running)
        return ESRCH;
    return ::pthread_kill(m_self, sig);
}

void *functionThread::threadMain(void *arg)
{
    functionThread *self = static_cast<functionThread *>(arg);
    blockServiceSignals();
    self->m_self = ::pthread_self();
    self->m_running = true;
    (void)self->m_body();
    return nullptr;
}
