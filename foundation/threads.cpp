#include "foundation/threads.h"

#include <cerrno>
#include <csignal>

int blockServiceSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2}) {
        sigaddset(&set, sig);
    }
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

thread_CORE::~thread_CORE() {
    if (m_started) {
        join();
    }
}

int thread_CORE::join() {
    if (!m_started) {
        return ESRCH;
    }
    const int r = pthread_join(m_id, nullptr);
    m_started = false;
    return r;
}

void thread_CORE::startThread(void *(*entry)(void *), void *arg) {
    if (m_started) {
        throw std::runtime_error("thread::start() - Already exists");
    }
    pthread_t id;
    if (pthread_create(&id, nullptr, entry, arg) != 0) {
        throw std::runtime_error("thread::start() - Could not start thread");
    }
    m_id = id;
    m_started = true;
}
