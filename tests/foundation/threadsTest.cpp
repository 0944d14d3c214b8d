// Tthread start/join life cycle and the signal mask of worker threads, with
// real threads.

#include "foundation/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <type_traits>

#include <sys/wait.h>
#include <unistd.h>

#include "foundation/stopFlag.h"
#include "support/testSupport.h"

namespace {

// A body that runs until released.
class gatedBody {
public:
    explicit gatedBody(std::atomic<int> &runs) : m_runs(runs) {}
    int operator()() {
        ++m_runs;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
    std::atomic<bool> release{false};

private:
    std::atomic<int> &m_runs;
};

struct copyableBody {
    int operator()() { return 0; }
};
static_assert(!std::is_constructible<Tthread<copyableBody>, Tthread<copyableBody> &>::value &&
                  !std::is_copy_constructible<Tthread<copyableBody>>::value,
              "a thread object owns its thread and is never copied");

TEST(TthreadTest, StartTwiceThrowsAndLeavesTheFirstThreadRunning) {
    std::atomic<int> runs{0};
    Tthread<gatedBody> t(runs);
    EXPECT_FALSE(t.started());
    t.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return runs == 1; }));
    try {
        t.start();
        FAIL() << "a second start must throw";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "thread::start() - Already exists");
    }
    EXPECT_TRUE(t.started());
    t.release = true;
    EXPECT_EQ(t.join(), 0);
    EXPECT_FALSE(t.started());
    EXPECT_EQ(runs, 1);

    // A joined object starts again.
    t.start();
    EXPECT_EQ(t.join(), 0);
    EXPECT_EQ(runs, 2);
}

TEST(TthreadTest, DestructorJoinsARunningThreadBeforeTheBodyGoes) {
    std::atomic<int> runs{0};
    std::atomic<bool> bodyDone{false};
    struct body {
        std::atomic<bool> *done;
        std::string payload = std::string(64, 'x');  // freed when the body object goes
        int operator()() {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const bool intact = payload.size() == 64;
            *done = intact;
            return 0;
        }
    };
    {
        Tthread<body> t(body{&bodyDone});
        t.start();
    }
    EXPECT_TRUE(bodyDone) << "the body ran to its end with its object intact";

    // Never started: nothing to join.
    { Tthread<gatedBody> idle(runs); }
    EXPECT_EQ(runs, 0);
}

class runner : public Tthread<vthread_stub> {
public:
    explicit runner(std::atomic<int> &hits) : m_hits(hits) {}
    ~runner() override {
        if (started()) {
            join();
        }
    }
    int operator()() override {
        ++m_hits;
        return 0;
    }

private:
    std::atomic<int> &m_hits;
};

TEST(TthreadTest, RunnerSubclassesSupplyTheBody) {
    std::atomic<int> hits{0};
    runner r(hits);
    r.start();
    r.join();
    EXPECT_EQ(hits, 1);
}

// Checks in its own thread that the nine service signals are blocked.
struct maskProbe {
    std::atomic<int> *blocked;
    int operator()() {
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        int n = 0;
        for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2}) {
            n += sigismember(&now, sig) == 1 ? 1 : 0;
        }
        *blocked = n;
        return 0;
    }
};

TEST(TthreadTest, WorkerThreadsBlockTheNineServiceSignals) {
    std::atomic<int> blocked{-1};
    Tthread<maskProbe> t(maskProbe{&blocked});
    t.start();
    t.join();
    EXPECT_EQ(blocked, 9);
}

// ---- A signal sent to the process goes only to the thread that waits for it.
// Runs in a child process so that the test binary's own signal mask (which
// child processes of other tests inherit) stays untouched.

std::atomic<int> handlerHits{0};
void countingHandler(int) { ++handlerHits; }

std::atomic<int> spinnersRunning{0};

struct spinner {
    int operator()() {
        ++spinnersRunning;
        while (!stopFlag()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return 0;
    }
};

struct signalWaiter {
    std::atomic<int> *received;
    int operator()() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigaddset(&set, SIGTERM);
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0 || sig == SIGTERM) {
                return 0;
            }
            ++*received;
        }
    }
};

int signalChild() {
    struct sigaction sa {};
    sa.sa_handler = countingHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);

    // The workers start from a thread that does not block the signals, so
    // only their own thread main can keep the signals away from them.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    std::atomic<int> received{0};
    Tthread<spinner> workers[4];
    for (auto &w : workers) {
        w.start();
    }
    if (blockServiceSignals() != 0) {
        return 10;
    }
    // A new thread runs with its creator's mask until its thread main has
    // blocked the signals; wait until every body runs.
    if (!testsupport::waitUntil([] { return spinnersRunning == 4; })) {
        _exit(13);
    }
    Tthread<signalWaiter> waiter(signalWaiter{&received});
    waiter.start();

    constexpr int sends = 20;
    for (int i = 0; i < sends; ++i) {
        kill(getpid(), SIGUSR1);
        if (!testsupport::waitUntil([&] { return received == i + 1; }, std::chrono::seconds(10))) {
            _exit(11);  // the threads cannot be ended cleanly here
        }
    }
    setStopFlag(true);
    kill(getpid(), SIGTERM);
    waiter.join();
    for (auto &w : workers) {
        w.join();
    }
    return handlerHits == 0 && received == sends ? 0 : 12;
}

TEST(TthreadTest, ProcessSignalsReachOnlyTheThreadThatWaitsForThem) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(signalChild());
    }
    int status = 0;
    const bool ended = testsupport::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                              std::chrono::seconds(120));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: mask failed, 11: signal lost, 12: a worker took a signal, 13: workers did not start";
}

} // namespace
