#pragma once
// The global stop flag that every worker loop polls, and the sleeps that
// worker loops use between steps.
//
// The application clears the flag when a run begins and sets it when the run
// ends; the admin quit requests and the fatal-error paths of some threads set
// it too. Reading and writing it is safe from any thread.

#include <functional>

bool stopFlag();
// Setting the flag false also forgets a fault stop (a new run begins).
void setStopFlag(bool value);

// The exit status of a process whose run was stopped by a fault.
constexpr int faultExitStatus = 3;

// Sets the stop flag because something failed that the run cannot go on
// without (a fatal worker error): the run ends as for any stop, and
// stoppedByFault() then tells the application to exit with faultExitStatus.
// A stop already under way (quit, signal) stays a normal stop, so workers
// that fail while the run tears down do not turn it into a fault.
void stopForFault();
bool stoppedByFault();

// Runs a function each time the stop flag is set, for as long as the watch
// lives: for a wait that cannot block on a wakeSignal, such as a poll() that
// a byte on a wake-up pipe ends. The function runs on the thread that sets
// the flag, under a lock that the destructor takes too, so it never runs once
// the destructor has returned; it must not block or set the flag itself.
class stopFlagWatch {
public:
    explicit stopFlagWatch(std::function<void()> onStop);
    ~stopFlagWatch();
    stopFlagWatch(const stopFlagWatch &) = delete;
    stopFlagWatch &operator=(const stopFlagWatch &) = delete;

private:
    friend void runStopFlagWatches();
    std::function<void()> m_onStop;
};

// Sleeps seconds whole seconds on the process clock (foundation/clock.h),
// ending as soon as the stop flag is set: setting it wakes the sleeper (it
// notifies every wakeSignal, foundation/wakeSignal.h). A flag already set,
// or 0 or less, returns at once.
void stoppableSleep(int seconds);

// As above, one second at a time, and also runs test after each second,
// returning as soon as it yields true.
void stoppableSleep(int seconds, const std::function<bool()> &test);

// A plain real-time pause by select() on no descriptors; returns the select()
// result. Only for the few places that want a pause for its own sake (each
// says why beside the call); a wait for a condition blocks on a wakeSignal,
// an event or poll() instead, and long waits go through the process clock.
int selectSleep(int seconds, int microseconds);
