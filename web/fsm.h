#pragma once
// The frame of the admin HTTP server's state machines: every object that owns
// sockets of the server (a listener, a connection) is a state machine whose
// states are member functions, run by one driver thread in time slices. Each
// slice answers with a `trigger`: finished, run again at once, or the
// descriptors (and the time) to wait for. The driver merges the answers of a
// whole pass into one poll() wait.
//
// How a class T becomes a machine:
//
//   class conn : public fsmBase<conn> {
//   public:
//       trigger initialState(const message_t &m);   // every machine starts here
//       trigger readState(const message_t &m);
//   };
//   refPtr<refCountedTimeSlicer<conn, trigger>> c(new refCountedTimeSlicer<conn, trigger>(...));
//   trigger t = c->timeSlice();
//
// States call changeState(&T::otherState) on themselves. Everything here runs
// on the driver's thread only; the reference count is the one part that other
// threads may touch (refCountBaseMT guards it).

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/refCount.h"
#include "foundation/socketOps.h"

// The message a state receives. Kinds: leave and enter come from
// changeState, run from the driver's time slice, shut down from a runner that
// stops (top-level machines only).
struct slicerMessage {
    enum kind_t : int32_t { leave = 0, enter = 1, run = 2, shutDown = 3 };
    int32_t kind;
    explicit slicerMessage(int32_t k) : kind(k) {}
};

// What a state answers. Precedence: done (the machine has finished; nothing
// else is read), then noWait (run again at once; the lists are ignored), then
// the descriptors to wait on and wakeAt.
struct trigger {
    bool done = false;
    bool noWait = false;
    std::vector<socketOps::tSOCKET> readFds;
    std::vector<socketOps::tSOCKET> writeFds;
    // Steady-clock milliseconds (steadyMilliseconds()) at which the machine
    // wants a slice even when none of its descriptors is ready; 0 for none.
    int64_t wakeAt = 0;

    // Takes on the other answer's descriptors and the earlier of the two
    // wake-up times.
    void merge(const trigger &other);
    // Answers "wait for t" unless an earlier time is already asked for.
    void wakeNoLaterThan(int64_t t);
};

// The state part of a machine: T derives from fsmBase<T> and declares its
// states and `initialState`.
template <typename T>
class fsmBase {
public:
    typedef slicerMessage message_t;
    typedef trigger (T::*state_t)(const message_t &);

    // Moves the machine to s: nothing when s is the current state; otherwise
    // the current state gets leave, s becomes current and gets enter. The
    // answers to leave and enter are discarded.
    void changeState(state_t s) {
        if (s == m_currentState)
            return;
        (void)(self().*m_currentState)(message_t(message_t::leave));
        m_currentState = s;
        (void)(self().*m_currentState)(message_t(message_t::enter));
    }

    bool inState(state_t s) const { return m_currentState == s; }

protected:
    fsmBase() : m_currentState(&T::initialState) {}
    ~fsmBase() = default;

    // Sends m to the current state and returns its answer.
    trigger dispatchTo(const message_t &m) { return (self().*m_currentState)(m); }

private:
    T &self() { return static_cast<T &>(*this); }

    state_t m_currentState;  // never null; initialState never receives enter
};

// The state machine: T with its current state. The second argument is always
// `trigger`.
template <typename T, typename TRIGGER>
class fsm : public T {
public:
    template <typename... Args>
    explicit fsm(Args &&...args) : T(std::forward<Args>(args)...) {}

    TRIGGER dispatch(const typename T::message_t &m) { return this->dispatchTo(m); }
};

// A machine a driver holds in a list through refPtr. Created with a count of
// 0; the last refPtr to go deletes it, without a leave message.
template <typename T, typename TRIGGER>
class refCountedTimeSlicer : public fsm<T, TRIGGER>, public refCountBaseMT {
public:
    template <typename... Args>
    explicit refCountedTimeSlicer(Args &&...args) : fsm<T, TRIGGER>(std::forward<Args>(args)...) {}

    TRIGGER timeSlice() { return this->dispatch(typename T::message_t(slicerMessage::run)); }
    TRIGGER requestShutdown() { return this->dispatch(typename T::message_t(slicerMessage::shutDown)); }

    // What the slicer waits for since its last slice (kept by the pass).
    TRIGGER lastAnswer;
};

// Whether a slicer that answered `waiting` needs a slice: a new slicer (no
// answer yet), one of its descriptors is in ready (sorted), or its wake-up
// time has come by now.
bool concerns(const trigger &waiting, const std::vector<socketOps::tSOCKET> &ready, int64_t now);
// steadyMilliseconds() of the process clock.
int64_t steadyNow();

// The slice pass over a driver's list: each slicer runs until it answers done
// (dropped at the end of the pass) or something to wait for (merged into
// collected); a noWait answer runs it again at once. Dropped slicers are
// erased from the last to the first, so the others keep their order.
//
// With ready (the descriptors the last wait found ready, sorted), a slicer
// that waits for none of them and whose wake-up time has not come keeps
// waiting without a slice, so a wake-up costs only the slicers it concerns.
template <typename SLICER>
void slicePass(std::vector<refPtr<SLICER>> &slicers, trigger &collected, const std::vector<socketOps::tSOCKET> *ready = nullptr)
{
    const int64_t now = ready != nullptr ? steadyNow() : 0;
    std::vector<std::size_t> finished;
    for (std::size_t i = 0; i < slicers.size(); ++i) {
        SLICER &s = *slicers[i];
        if (ready != nullptr && !concerns(s.lastAnswer, *ready, now)) {
            collected.merge(s.lastAnswer);
            continue;
        }
        trigger t = s.timeSlice();
        while (!t.done && t.noWait)
            t = s.timeSlice();
        if (t.done) {
            finished.push_back(i);
        } else {
            collected.merge(t);
            s.lastAnswer = std::move(t);
        }
    }
    for (auto it = finished.rbegin(); it != finished.rend(); ++it)
        slicers.erase(slicers.begin() + static_cast<std::ptrdiff_t>(*it));
}

// The wait step: one poll() over the collected read and write descriptors
// (any descriptor number), until one is ready or the earliest wakeAt has
// come; with no wakeAt it waits for a descriptor alone, so a driver keeps a
// wake-up descriptor of its own among them. Its result is not examined: the
// next pass finds out with non-blocking calls what is ready.
// With ready, the descriptors found ready are stored there, sorted.
void waitStep(const trigger &collected, std::vector<socketOps::tSOCKET> *ready = nullptr);

// The poll() time-out for a wake-up time: the milliseconds until wakeAt (0
// once it has passed); -1 (no time-out) when wakeAt is 0.
int waitTimeoutMs(int64_t wakeAt, int64_t now);
