/*
 * POSIX side of the worker threads: blocking the service signals in each worker, naming a thread
 * after its body class, and creating and joining the one thread a thread_CORE owns. m_started
 * gates join and the destructor, so m_id is used only after a successful pthread_create.
 */
#include "foundation/threads.h"

#include <cxxabi.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#ifdef _WIN32
// Windows has no service signals: stops come as console and service controls.
int blockServiceSignals() { return 0; }
#else
int blockServiceSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2}) {
        sigaddset(&set, sig);
    }
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
#endif

void nameThisThread(const char *type) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void *)> readable(abi::__cxa_demangle(type, nullptr, nullptr, &status),
                                                           std::free);
    std::string name = status == 0 && readable ? readable.get() : type;
    // For "ns::Worker<int>" the cut at "<" gives "ns::Worker" and the scope cut gives "Worker". A
    // failed demangle falls back to the raw typeid name.
    name = name.substr(0, name.find('<'));
    const std::size_t scope = name.rfind("::");
    if (scope != std::string::npos)
        name = name.substr(scope + 2);
    // Linux limits a thread name to 15 bytes plus the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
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
    // The flag is cleared even when pthread_join fails, so a second join returns ESRCH.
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
    // The id and flag are set only after success, so a failed start leaves the object unstarted.
    m_id = id;
    m_started = true;
}
