#pragma once
// The relay thread: follows the first event of the relay's list. For it the
// thread connects to the event's server, sends an HTTP/1.0 GET, reads the
// response head (following redirects), picks the reader the stream needs and,
// once the stream's type is one a live decoder plays and its audio has
// earned the air (liveAudioMeter: decoded audio against the monotonic
// clock, never bytes against the announced bit rate), and the decode thread
// has output enabled, marks the relay active and pumps the stream through
// the reader into the relay ring for as long as the meter lets it keep the
// air. The connection
// ends when the stop is requested, the event is no longer first, or anything
// fails; after a failure the thread waits a second and starts again.
//
// Failures come from the relayed server: their lines, and the response heads,
// go through the log's limit for outside input (logLimited). A failure line
// says in words what went wrong and names the event's address (without login
// and query): "[SOURCERELAY] Relay of http://host:8000/live failed: the
// server answered 404 Not Found". A failure is told apart from others by its
// event and its kind (the status code of a refusing answer, else the error),
// so a server whose answers differ only in their Date: header is one
// failure. One that comes again for the same event within a minute of its
// last line (a server down for a whole slot) is not logged again: the next
// line, a minute on, says how often it came, and so does a line of its own
// when another failure comes, the event is over or the thread ends; the steps
// of such repeated tries are debug lines. A relayed stream that the server
// closes (its source left) ends with a warning, "… ended: the server closed
// the stream", kept apart by the same rule. A connection that ends because
// its event is over, an event of higher priority comes first or the relay
// stops ends with an information line that says so.
//
// Waits for a change of the relay's state (an event added or removed, the
// output enabled, the stop) sleep until it comes: every such change notifies
// the relay's signal, so an idle relay thread does not wake at all. The
// network waits end at once when the stop flag is set and look at the event
// list and the relay's stop request once a second.

#include <functional>
#include <memory>
#include <string>

#include "broadcast/relayReaders.h"
#include "broadcast/sourceRelay.h"
#include "foundation/socketOps.h"

class liveAudioMeter;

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
    // After a connection: waits until the decode thread no longer reads the
    // relay ring (it plays out what a connection that ended by itself left
    // there; an aborted one's was emptied at once) or the stop comes, then
    // empties the ring, so the next connection begins with none of this
    // one's audio.
    void releaseRing();
    // One read of the stream into the reader, check() after it and after
    // each second of the wait for the next; throws as the connection ends.
    void step(const relayEvent &e, const std::function<void()> &check);
    // Reads the stream, before the relay takes the air, until its audio
    // earns the air by the meter's rule (a second of decoded audio within
    // two seconds of the first); fails as soon as the meter finds a start
    // that does not.
    void prime(const relayEvent &e, liveAudioMeter &meter);
    // Reads the stream on air; fails when the meter gives the air back
    // (under half of real time in decoded audio over 10 s, or bytes that
    // are no frames of the stream's type).
    void pump(const relayEvent &e, liveAudioMeter &meter);
    // Waits up to 15 s for the socket, a second at a time, ending the
    // connection when the abort check fires, calling eachSecond (when set)
    // after each second without an answer and failing with timeoutText
    // when the time runs out.
    void waitForSocket(bool forRead, bool forWrite, const relayEvent &e, const char *timeoutText,
                       const std::function<void()> &eachSecond = {}) const;
    // Ends the connection that serves e when shouldAbort(e) holds.
    void failIfAborted(const relayEvent &e) const;
    // Ends the connection that serves e with the reason of its abort: the
    // relay stops, an event of higher priority comes first, or e is over.
    [[noreturn]] void abortConnection(const relayEvent &e) const;
    // Whether a failure of e was logged less than a minute ago.
    bool repeating(const relayEvent &e) const;
    // Logs a step of a connection for e (a response head, a redirect): a
    // debug line while repeating(e), else an info line.
    void note(const relayEvent &e, const std::string &text) const;
    // Logs the failure of e that key names (the status code or the error)
    // in words ("failed: " + words, or, for a warning, "ended: " + words),
    // unless the same failure of e was logged less than a minute ago.
    void reportFailure(const relayEvent &e, const std::string &key, const std::string &words, bool warning);
    // When the failure logged last came again since its line, logs how often
    // and forgets the count.
    void reportRepeats();
    // Waits a second, or less when a stop comes.
    void pause() const;
    void closeSocket();

    sourceRelay::impl &m_state;
    relayOutlets m_outlets;
    socketOps::ownedSocket m_socket;
    std::unique_ptr<microRelay> m_reader;
    // The last failure logged: its event, its key and words, whether it was
    // a warning, how often it came again since, and when its line was
    // written (steadyMilliseconds).
    struct failureRun {
        relayEvent event;
        std::string key;
        std::string words;
        bool warning = false;
        int repeats = 0;
        int64_t loggedAtMs = 0;
    };
    failureRun m_failures;
};
