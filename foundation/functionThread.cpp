#include "foundation/functionThread.h"

#include <cerrno>
#include <csignal>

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
    if (!m_cameUp.waitFor([this] { return m_running.load(); }, 10000))
        return ESRCH;
    return ::pthread_kill(m_self, sig);
}

void *functionThread::threadMain(void *arg)
{
    functionThread *self = static_cast<functionThread *>(arg);
    blockServiceSignals();
    self->m_self = ::pthread_self();
    self->m_running = true;
    self->m_cameUp.notify();
    (void)self->m_body();
    return nullptr;
}
