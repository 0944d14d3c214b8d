#pragma once
// The relay thread: follows the first event of the relay's list. For it the
// thread connects to the event's server, sends an HTTP/1.0 GET, reads the
// response head (following redirects), picks the reader the stream needs and,
// once the decode thread has output enabled, marks the relay active and
// pumps the stream through the reader into the relay ring. The connection
// ends when the stop is requested, the event is no longer first, or anything
// fails; after a failure the thread waits a second and starts again.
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
    // Waits a second, or less when a stop comes.
    void pause() const;
    void closeSocket();

    sourceRelay::impl &m_state;
    relayOutlets m_outlets;
    socketOps::ownedSocket m_socket;
    std::unique_ptr<microRelay> m_reader;
};
