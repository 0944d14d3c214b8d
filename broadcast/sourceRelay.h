#pragma once
// The stream relay's shared state: the list of relay events (URL and
// priority) that the calendar adds and removes, whether a relay connection
// is on air, the output-enabled flag through which the decode thread and
// the relay thread hand over, and the status that the decode thread and the
// admin interface read. start() runs the relay thread (relayThread.h) on
// this state; stop() ends it.
//
// Thread-safe. Two locks: the event lock guards the event list and the
// active state; the output lock guards the output-enabled flag. Lock order:
// the output lock before the event lock (the relay thread marks a connection
// active inside the output lock); no code takes the output lock while it
// holds the event lock. isRelayActive() takes only the event lock, so the
// source and endpoint manager may ask it while holding its own lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "broadcast/relayEvent.h"
#include "foundation/syncObjects.h"
#include "foundation/wakeSignal.h"

class relayThread;
struct relayOutlets;
template <class T> class Tthread;

class sourceRelay {
public:
    class impl;

    // Creates the state at once (no event, nothing active, output enabled),
    // so that events may be added and the state asked before the relay
    // thread runs.
    sourceRelay();
    ~sourceRelay();
    sourceRelay(const sourceRelay &) = delete;
    sourceRelay &operator=(const sourceRelay &) = delete;

    // Inserts the event behind every event of the same or a higher priority
    // (so equal priorities keep their order of arrival). A bad url throws
    // (see relayEvent) and leaves the list unchanged.
    void addRelay(const std::string &url, int32_t priority);

    // Removes the first listed event equal to the one parsed from url and
    // priority; when there is none, logs the warning "[SOURCERELAY] Could not
    // disable relay event " + its text form. A bad url throws.
    void removeRelay(const std::string &url, int32_t priority);

    // Set or clear the flag that says the decode thread is ready for a new
    // relay connection.
    void enableOutput();
    void disableOutput();

    // Whether a relay connection is marked active.
    bool isRelayActive() const;

    // Copies the active relay's MIME subtype, its announced bit rate and the
    // URL of its event; returns whether a relay is active.
    bool getStatus(std::string &mime, int32_t &bitRate, std::string &url) const;

    // Starts the relay thread, which follows the first event and delivers
    // what it relays to outlets (which must outlive the thread). Throws when
    // the thread cannot be started or is running already.
    void start(const relayOutlets &outlets);
    // Stops and joins the relay thread (within about a second), then leaves
    // the state as a new run expects it: no events, nothing active, output
    // enabled. Events belong to the run that added them.
    void stop();
    bool isStarted() const;

    // The state itself, for the relay thread.
    impl &state() { return *m_impl; }
    const impl &state() const { return *m_impl; }

private:
    std::unique_ptr<impl> m_impl;
    std::unique_ptr<Tthread<relayThread>> m_thread;  // main thread only
};

class sourceRelay::impl {
public:
    impl() = default;
    impl(const impl &) = delete;
    impl &operator=(const impl &) = delete;

    void addRelay(const std::string &url, int32_t priority);
    void removeRelay(const std::string &url, int32_t priority);
    void enableOutput();
    void disableOutput();
    bool outputEnabled() const;
    bool isRelayActive() const;
    bool getStatus(std::string &mime, int32_t &bitRate, std::string &url) const;

    // A copy of the event list, highest priority first.
    std::vector<relayEvent> events() const;

    // Marks a connection serving e as active with its MIME subtype and bit
    // rate. Throws std::logic_error "setRelayActive Internal error, relay
    // active" when one is marked active already.
    void setRelayActive(const relayEvent &e, const std::string &mime, int32_t bitRate);
    void clearRelayActive();

    // Inside the output lock: when output is enabled, marks a connection
    // serving e active as setRelayActive does and returns true; else false.
    bool setRelayActiveIfOutputEnabled(const relayEvent &e, const std::string &mime, int32_t bitRate);

    // Back to the state of a new run: no events, nothing active, output
    // enabled, no stop request.
    void reset();

    // Copies the first event into out; false when the list is empty.
    bool topEvent(relayEvent &out) const;

    // Whether the connection that serves e must end: the global stop flag or
    // the stop request is set, the list is empty, or its first event is no
    // longer e.
    bool shouldAbort(const relayEvent &e) const;

    // The relay's own stop request, written by the stopping thread and
    // read by the relay thread; setting it wakes waitForChange().
    void setStopRequest(bool on);
    bool stopRequested() const { return m_stopRequest.load(); }

    // Waits at most ms milliseconds until test() yields true, testing it
    // again whenever the event list, the output flag or the stop request
    // changes (and when the global stop flag is set); true when it held. A
    // negative ms waits without a time-out.
    bool waitForChange(const std::function<bool()> &test, int64_t ms);

private:
    mutable ZEV_namespace::mutex m_eventLock;  // guards m_events and the active state below
    std::list<relayEvent> m_events;            // highest priority first
    relayEvent m_activeEvent;                  // the event being relayed; empty when none yet
    bool m_active = false;
    std::string m_mime;                        // of the active relay, e.g. "mpeg" or "aacp"
    int32_t m_bitRate = 0;                     // as the active relay's server announced it

    mutable ZEV_namespace::mutex m_outputLock;  // guards m_outputEnabled
    bool m_outputEnabled = true;

    std::atomic<bool> m_stopRequest{false};

    wakeSignal m_changed;  // notified after every change waitForChange() waits for
};

// The process's relay.
extern sourceRelay gSourceRelay;
