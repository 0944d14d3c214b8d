#pragma once
// Worker threads. Every worker is an object whose class T has an operator()
// that is the thread's body, wrapped in Tthread<T>, which owns one POSIX
// thread. The thread main first blocks the nine service signals and then runs
// the body, so only the signal thread (which waits for them with sigwait)
// ever takes a signal.
//
// start(), join() and the destructor are called by the owner's thread only.
// The owner ends the body first (through the global stop flag, which worker
// loops test at least once a second, or through the body's own stop
// operation), then joins.
//
// Thread bodies catch their own exceptions: an exception that escapes a body
// ends the process.

#include <pthread.h>

#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

// Blocks SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH,
// SIGUSR1 and SIGUSR2 in the calling thread; returns the pthread_sigmask
// result (0 on success).
int blockServiceSignals();

// Names the calling thread after a class (the first 15 characters of its
// unqualified name, without template arguments), so that tools that list
// threads (top -H, the benchmarks) tell the kinds apart. `type` is a
// typeid name.
void nameThisThread(const char *type);

// The thread part of every Tthread<T>: whether a thread exists and its id.
class thread_CORE {
public:
    thread_CORE(const thread_CORE &) = delete;
    thread_CORE &operator=(const thread_CORE &) = delete;

    // Waits for the thread to end, marks it not started and returns the
    // pthread_join result. Requires a started thread (returns ESRCH when none
    // was started, without touching the unset id).
    int join();

    // True from a successful start() until join().
    bool started() const { return m_started; }

protected:
    thread_CORE() = default;
    // Joins a thread that is still marked started; throws nothing.
    ~thread_CORE();

    // Creates the thread on entry(arg); throws "thread::start() - Already
    // exists" when a thread is marked started, "thread::start() - Could not
    // start thread" when the system refuses (started stays false then).
    void startThread(void *(*entry)(void *), void *arg);

private:
    bool m_started = false;
    pthread_t m_id{};
};

// Abstract body for runner classes derived from Tthread<vthread_stub>.
// Such a subclass must stop and join its thread in its own destructor: by the
// time ~Tthread runs, the subclass part (and its operator()) is gone.
class vthread_stub {
public:
    virtual ~vthread_stub() = default;
    virtual int operator()() = 0;
};

// A thread running T::operator(). Constructor arguments go to T. The thread
// may be started again after join().
template <typename T>
class Tthread : public thread_CORE, public T {
    // Keeps the forwarding constructor from standing in for a copy.
    template <typename... Args>
    using notACopy = std::enable_if_t<
        !(sizeof...(Args) == 1 && std::conjunction_v<std::is_base_of<Tthread, std::decay_t<Args>>...>)>;

public:
    template <typename... Args, typename = notACopy<Args...>>
    explicit Tthread(Args &&...args) : thread_CORE(), T(std::forward<Args>(args)...) {}

    // Joins a still-started thread before the body object T is destroyed.
    // Virtual only where T's destructor is, so no override.
    // NOLINTNEXTLINE(modernize-use-override)
    ~Tthread() {
        if (started()) {
            join();
        }
    }

    // See thread_CORE::startThread for the texts thrown.
    void start() { startThread(&Tthread::threadMain, this); }

private:
    static void *threadMain(void *arg) {
        blockServiceSignals();
        Tthread *self = static_cast<Tthread *>(arg);
        nameThisThread(typeid(T).name());
        (void)static_cast<T &>(*self)();
        return nullptr;
    }
};
