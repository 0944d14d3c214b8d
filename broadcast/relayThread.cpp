#include "broadcast/relayThread.h"

#include "foundation/socketSystem.h"

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <utility>

#include "audio/decoders/decoderFactory.h"
#include "audio/liveAudioMeter.h"
#include "broadcast/relayResponse.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "foundation/urlCoding.h"

namespace {

const std::string relayTag = "[SOURCERELAY] ";
// The rate limit's kinds of the relayed server's lines: the steps of a try
// (heads, redirects) and its failures, apart so that steps never crowd out
// a failure.
const std::string stepKind = "[SOURCERELAY] step";
const std::string failureKind = "[SOURCERELAY] failure";

// Longest response head read before the stream.
constexpr std::size_t maxHead = 10240;
// Seconds of each network wait, and redirects followed in one attempt.
constexpr int waitSeconds = 15;
constexpr int maxRedirects = 5;
// A failure that comes again for the same event within this time of its
// last line is not logged again; the next line after it says how often it came.
constexpr int64_t repeatWindowMs = 60000;

[[noreturn]] void fail(const std::string &text) { throw std::runtime_error(text); }

// How a connection ended when it did not fail with an error text alone: the
// key that tells its failure from others, its words, and its kind.
class connectionEnd : public std::runtime_error {
public:
    enum class kind { failure, sourceLeft, aborted };
    connectionEnd(kind k, const std::string &key, const std::string &words)
        : std::runtime_error(words), m_kind(k), m_key(key) {}
    kind endKind() const { return m_kind; }
    const std::string &key() const { return m_key; }

private:
    kind m_kind;
    std::string m_key;
};

// The text of readers and reads whose server closed the connection.
const std::string closedByPeer = "Connection closed by peer";

// The failure of a stream whose audio does not earn the air (at its start)
// or no longer keeps it (on the air), as the meter judged it. The key leaves
// out the numbers, so that tries that fail alike are one failure.
[[noreturn]] void notEnoughAudio(const liveAudioMeter &meter, const std::string &when) {
    std::string key = when;
    for (char c : meter.why())
        if ((c < '0' || c > '9') && c != '.')
            key += c;
    throw connectionEnd(connectionEnd::kind::failure, key,
                        "the stream " + when + ": " + meter.why() + "; the playlist plays on");
}

void debug(const std::string &text) {
    if (gConfig.sourcerelaydebug())
        logDebug(relayTag + ZEV_logger::cleanLogText(text));
}

} // namespace

relayThread::relayThread(sourceRelay::impl &state, const relayOutlets &outlets)
    : m_state(state), m_outlets(outlets) {}

relayThread::~relayThread() {
    m_reader.reset();
    closeSocket();
}

std::string relayThread::greeting(const relayEvent &target) {
    return "GET " + target.path + " HTTP/1.0\r\nHost: " + target.host + "\r\nUser-Agent: Zarnoph/2.1 orvid/" +
           getVersionString().toStdString() + "\r\nAccept: */*\r\nIcy-MetaData:1\r\nConnection: close\r\n\r\n";
}

bool relayThread::stopping() const { return stopFlag() || m_state.stopRequested(); }

int relayThread::operator()() {
    logInfo(relayTag + "Thread starting");
    while (!stopping()) {
        relayEvent e;
        const bool haveEvent = m_state.topEvent(e);
        if (!haveEvent || e != m_failures.event)
            reportRepeats();
        if (!haveEvent) {
            // Sleeps until an event is added or the stop comes: both notify
            // the relay's signal, so the wait needs no time-out.
            m_state.waitForChange([this] { relayEvent next; return stopping() || m_state.topEvent(next); }, -1);
            continue;
        }
        try {
            relay(e);
        } catch (const connectionEnd &x) {
            if (x.endKind() == connectionEnd::kind::aborted) {
                // The station ended the relay (its event is over, aborted or
                // removed, or another comes first): it leaves the air at
                // once, what it held is dropped, not played out.
                m_outlets.ring.clear();
                logInfo(relayTag + "Relay of " + ZEV_logger::cleanLogText(e.address()) + " ended: " + x.what());
            } else
                reportFailure(e, x.key(), x.what(), x.endKind() == connectionEnd::kind::sourceLeft);
        } catch (const std::exception &x) {
            reportFailure(e, x.what(), x.what(), false);
        } catch (...) {
            reportFailure(e, "Unknown exception", "Unknown exception", false);
        }
        m_state.clearRelayActive();
        m_reader.reset();
        closeSocket();
        releaseRing();
        pause();
    }
    closeSocket();
    reportRepeats();
    logInfo(relayTag + "Thread exiting");
    return 0;
}

void relayThread::relay(const relayEvent &e) {
    relayEvent target = e;
    std::string head;
    for (int redirects = 0;; ++redirects) {
        failIfAborted(e);
        connectAndGreet(target, e);
        head = readHead(e);
        const std::string shown = relayHeadForLog(head);
        const std::string status = relayStatusText(head);
        const char statusClass = status.empty() ? '\0' : status[0];
        // A refusing head is told by its status code alone: the rest of it
        // (a Date: header above all) may change from one try to the next.
        if (statusClass != '2' && statusClass != '3') {
            debug(shown);
            if (status.empty())
                throw connectionEnd(connectionEnd::kind::failure, "no status",
                                    "the server's answer has no HTTP or ICY status line");
            throw connectionEnd(connectionEnd::kind::failure, "status " + status.substr(0, status.find(' ')),
                                "the server answered " + status);
        }
        note(e, shown);
        if (statusClass == '2')
            break;
        note(e, "Redirecting");
        std::string url;
        if (!relayRedirectTarget(head, url))
            fail("Redirect without Location");
        // A server redirecting to itself would otherwise be connected to
        // again and again without a pause.
        if (redirects == maxRedirects)
            fail("Too many redirects");
        target = relayEvent(target.resolve(url), target.priority);
        closeSocket();
    }

    const relayStreamInfo info = parseRelayHeaders(head);
    // A stream no live decoder plays would hold the air silent.
    if (!isPlayableLiveStreamType(info.mime))
        throw connectionEnd(connectionEnd::kind::failure, "type " + info.mime,
                            "the stream's type \"" + info.mime +
                                "\" is not one the relay plays (MP3 or AAC); the playlist plays on");
    if (info.framed)
        m_reader.reset(new relay_ranzel2(m_outlets, info.mime, info.maxMsg));
    else
        m_reader.reset(new relay_ranzel1(m_outlets, info.mime, info.metaInterval));
    if (info.chunked)
        m_reader->readChunked();
    liveAudioMeter meter(info.mime);
    m_reader->setAudioListener([&meter](const char *data, std::size_t count) { meter.feed(data, count); });
    prime(e, meter);
    waitForOutput(e, info.mime, info.bitRate);
    meter.tookAir();
    pump(e, meter);
}

void relayThread::connectAndGreet(const relayEvent &target, const relayEvent &e) {
    const std::string shownTarget = target.toString();
    debug("Will attempt to connect to " + shownTarget);
    m_socket.reset(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(m_socket.get(), true);
    const std::string address = socketOps::resolveTHROW(target.host, target.port);
    failIfAborted(e);
    std::string errorText;
    switch (socketOps::connectWithin(m_socket.get(), address, target.port, waitSeconds * 1000, errorText,
                                     [&] { return m_state.shouldAbort(e); })) {
    case socketOps::connectEnd::connected:
        break;
    case socketOps::connectEnd::failed:
        fail(errorText);
    case socketOps::connectEnd::timedOut:
        fail("Timeout while connecting");
    case socketOps::connectEnd::stopped:
        abortConnection(e);
    }
    debug("Connected to " + shownTarget);

    socketOps::sendBuffer out;
    const std::string text = greeting(target);
    out.bytes.assign(text.begin(), text.end());
    if (gConfig.sourcerelaydebug()) {
        relayEvent shown = target;
        shown.path = urlForLog(target.path);
        debug("Sending HTTP greeting " + greeting(shown));
    }
    while (!socketOps::sendBufferTHROW(m_socket.get(), out)) {
        failIfAborted(e);
        waitForSocket(false, true, e, "Timeout sending HTTP greeting");
    }
    debug("Greeting sent");
}

std::string relayThread::readHead(const relayEvent &e) {
    // One byte at a time, so no byte of the stream after the head is taken.
    std::string head;
    while (true) {
        char c;
        const long n = socketOps::receiveBytes(m_socket.get(), &c, 1, socketOps::dontWait);
        if (n == 0)
            fail("the server closed the connection before it answered");
        if (n < 0) {
            const int code = socketOps::lastErrorCode();
            if (!socketOps::retryLater(code))
                fail("Socket error " + socketOps::numberAndText(code));
        } else {
            head += c;
        }
        failIfAborted(e);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            return head;
        if (head.size() > maxHead)
            fail("Response end not found within first 10k of data");
        if (n < 0)
            waitForSocket(true, false, e, "Timeout receiving HTTP response");
    }
}

void relayThread::waitForOutput(const relayEvent &e, const std::string &mime, int32_t bitRate) {
    // The decode thread enables output when it is ready for a new relay; the
    // connection stays open, unread, until then.
    while (true) {
        failIfAborted(e);
        if (m_state.setRelayActiveIfOutputEnabled(e, mime, bitRate))
            return;
        m_state.waitForChange([&] { return m_state.shouldAbort(e) || m_state.outputEnabled(); }, -1);
    }
}

void relayThread::releaseRing() {
    // Output is disabled while the decode thread reads the ring, also while
    // it plays out what the connection left there; a stop plays nothing.
    m_state.waitForChange([this] { return stopping() || m_state.outputEnabled(); }, -1);
    m_outlets.ring.clear();
}

void relayThread::step(const relayEvent &e, const std::function<void()> &check) {
    failIfAborted(e);
    const relayStepResult r = m_reader->timeSlice(m_socket.get());
    // A stream that its server closes has lost its source: the end of a
    // show rather than a fault.
    if (r.failed && r.text == closedByPeer)
        throw connectionEnd(connectionEnd::kind::sourceLeft, closedByPeer, "the server closed the stream");
    if (r.failed)
        fail(r.text);
    check();
    if (r.wantRead || r.wantWrite)
        waitForSocket(r.wantRead, r.wantWrite, e, "Timeout while waiting for data", check);
}

void relayThread::prime(const relayEvent &e, liveAudioMeter &meter) {
    // The air is taken only once audio has been decoded: a server that
    // answers and then sends little, nothing or what the decoder cannot
    // play costs the station nothing while the playlist plays on.
    bool ready = false;
    while (!ready) {
        step(e, [&] {
            switch (meter.judge()) {
            case liveAudioMeter::change::take:
                ready = true;
                return;
            case liveAudioMeter::change::noStart:
                notEnoughAudio(meter, "does not take the air");
            case liveAudioMeter::change::giveBack:
            case liveAudioMeter::change::none:
                return;
            }
        });
    }
}

void relayThread::pump(const relayEvent &e, liveAudioMeter &meter) {
    const std::function<void()> check = [&] {
        if (meter.judge() == liveAudioMeter::change::giveBack)
            notEnoughAudio(meter, "gives the air back");
    };
    while (true)
        step(e, check);
}

void relayThread::waitForSocket(bool forRead, bool forWrite, const relayEvent &e, const char *timeoutText,
                                const std::function<void()> &eachSecond) const {
    // The stop flag ends a slice at once; the event list and the relay's stop
    // request have no descriptor to wake a poll, so they are looked at after
    // each second.
    const std::function<bool()> aborted = [&] { return m_state.shouldAbort(e); };
    for (int second = 0; second < waitSeconds; ++second) {
        switch (socketOps::waitForSocketOrStop(m_socket.get(), forRead, forWrite, 1000, aborted)) {
        case socketOps::socketWait::ready:
            return;
        case socketOps::socketWait::stopped:
            abortConnection(e);
        case socketOps::socketWait::failed:
            fail("Socket error " + socketOps::numberAndText(socketOps::lastErrorCode()));
        case socketOps::socketWait::timedOut:
            if (eachSecond)
                eachSecond();
            break;
        }
    }
    fail(timeoutText);
}

void relayThread::failIfAborted(const relayEvent &e) const {
    if (m_state.shouldAbort(e))
        abortConnection(e);
}

void relayThread::abortConnection(const relayEvent &e) const {
    std::string reason = "its event is over";
    if (stopping()) {
        reason = "the relay stops";
    } else {
        for (const relayEvent &listed : m_state.events())
            if (listed == e)
                reason = "an event of higher priority comes first";
    }
    throw connectionEnd(connectionEnd::kind::aborted, std::string(), reason);
}

bool relayThread::repeating(const relayEvent &e) const {
    return !m_failures.key.empty() && m_failures.event == e &&
           steadyMilliseconds() - m_failures.loggedAtMs < repeatWindowMs;
}

void relayThread::note(const relayEvent &e, const std::string &text) const {
    if (repeating(e))
        debug(text);
    else
        logLimited(stepKind, ZEV_logger::infoMsg(relayTag + ZEV_logger::cleanLogText(text)));
}

namespace {

ZEV_logger::message failureMessage(bool warning, const std::string &text) {
    const std::string line = relayTag + ZEV_logger::cleanLogText(text);
    return warning ? ZEV_logger::warningMsg(line) : ZEV_logger::errorMsg(line);
}

} // namespace

void relayThread::reportFailure(const relayEvent &e, const std::string &key, const std::string &words,
                                bool warning) {
    const std::string told = "Relay of " + e.address() + (warning ? " ended: " : " failed: ") + words;
    const bool same = m_failures.key == key && m_failures.event == e;
    if (same && repeating(e)) {
        ++m_failures.repeats;
        debug(told + " (again)");
        return;
    }
    std::string line = told;
    if (same && m_failures.repeats > 0)
        line += " (" + ::toString(m_failures.repeats) + " more times since its last line)";
    else
        reportRepeats();
    m_failures = failureRun{e, key, words, warning, 0, steadyMilliseconds()};
    logLimited(failureKind, failureMessage(warning, line));
}

void relayThread::reportRepeats() {
    if (m_failures.repeats == 0)
        return;
    logLimited(failureKind, failureMessage(m_failures.warning, "Relay of " + m_failures.event.address() +
                                                                   (m_failures.warning ? " ended " : " failed ") +
                                                                   ::toString(m_failures.repeats) +
                                                                   " more times since its last line: " +
                                                                   m_failures.words));
    m_failures.repeats = 0;
}

void relayThread::pause() const {
    m_state.waitForChange([this] { return stopping(); }, 1000);
}

void relayThread::closeSocket() { m_socket.reset(); }
