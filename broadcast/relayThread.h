#pragma once
// The relay thread: follows the first event of the relay's list. For it the
// thread connects to the event's server, sends an HTTP/1.0 GET, reads the
// response head (following redirects), picks the reader the stream needs and,
// once the decode thread has output enabled, marks the relay active and
// pumps the stream through the reader into the relay ring. The connection
// ends when the stop is requested, the event is no longer first, or anything
// fails; after a failure the thread waits a second and starts again.
//
// Failures come from the relayed server: their lines, and the response heads,
// go through the log's limit for outside input (logLimited), and a failure
// that comes again for the same event within a minute of its last line (a
// server down for a whole slot) is not logged again: the next line, a minute
// on or for another failure, says how often it came; the steps of such
// repeated tries are debug lines. Log lines show no query and no login of a
// URL.
//
// Waits for a change of the relay's state (an event added or removed, the
// output enabled, the stop) sleep until it comes: every such change notifies
// the relay's signal, so an idle relay thread does not wake at all. The
// network waits end at once when the stop flag is set and look at the event
// list and the relay's stop request once a second.

#include <memory>
#include <string>

#include "broadcast/relayReaders.h"
#include "broadcast/sourceRelay.h"
#include "foundation/socketOps.h"

class relayThread {
public:
    relayThread(sourceRelay::impl &state, const relayOutlets &outlets);
    ~relayThread();
    relayThread(const relayThread &) = delete;
    relayThread &operator=(const relayThread &) = delete;

    // The thread's body; returns when the stop flag or the relay's stop
    // request is set.
    int operator()();

private:
    // The request sent for target: its path, its host without the port and
    // the program's user agent.
    static std::string greeting(const relayEvent &target);

    bool stopping() const;
    // One whole connection for the event e; throws with the failure text.
    void relay(const relayEvent &e);
    void connectAndGreet(const relayEvent &target, const relayEvent &e);
    std::string readHead(const relayEvent &e);
    void waitForOutput(const relayEvent &e, const std::string &mime, int32_t bitRate);
    void pump(const relayEvent &e);
    // Waits up to 15 s for the socket, a second at a time, failing with
    // "Connection aborted for " + abortText when the abort check fires and
    // with timeoutText when the time runs out.
    void waitForSocket(bool forRead, bool forWrite, const relayEvent &e, const std::string &abortText,
                       const char *timeoutText) const;
    void failIfAborted(const relayEvent &e, const std::string &abortText) const;
    // Whether a failure of e was logged less than a minute ago.
    bool repeating(const relayEvent &e) const;
    // Logs a step of a connection for e (a response head, a redirect): a
    // debug line while repeating(e), else an info line.
    void note(const relayEvent &e, const std::string &text) const;
    // Logs a failure of the event e (nothing for an empty text) unless the
    // same failure of e was logged less than a minute ago.
    void reportFailure(const relayEvent &e, const std::string &text);
    // Waits a second, or less when a stop comes.
    void pause() const;
    void closeSocket();

    sourceRelay::impl &m_state;
    relayOutlets m_outlets;
    socketOps::ownedSocket m_socket;
    std::unique_ptr<microRelay> m_reader;
    // The last failure logged, its event, how often it came again since,
    // and when its line was written (steadyMilliseconds).
    struct failureRun {
        std::string text;
        relayEvent event;
        int repeats = 0;
        int64_t loggedAtMs = 0;
    };
    failureRun m_failures;
};
