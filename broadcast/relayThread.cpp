#include "broadcast/relayThread.h"

#include "foundation/socketSystem.h"

#include <cerrno>
#include <deque>
#include <functional>
#include <stdexcept>
#include <utility>

#include "audio/decoders/decoderFactory.h"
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

// A stream holds the air only while it brings audio at about the rate it
// announces: one that brings under half of it over this window (a server
// that trickles) ends like one that stopped.
constexpr int64_t paceWindowMs = 10000;
// Before it takes the air a stream of a known rate brings a second of audio
// within two seconds of its first byte; one of no known rate brings this many
// bytes within the usual wait.
constexpr int64_t primeSecondMs = 1000;
constexpr uint64_t primeBytesUnknownRate = 8192;
// Announced rates (kbit/s) taken as the stream's rate; others are unknown.
constexpr int32_t lowestKnownRate = 8;
constexpr int32_t highestKnownRate = 640;

// Audio bytes a second at the announced bit rate; 0 when unknown.
uint64_t bytesPerSecondOf(int32_t bitRate) {
    return bitRate >= lowestKnownRate && bitRate <= highestKnownRate ? static_cast<uint64_t>(bitRate) * 1000 / 8 : 0;
}

// The audio a stream brought over the last window, against its rate.
class paceWatch {
public:
    paceWatch(uint64_t bytesPerSecond, uint64_t bytes, int64_t nowMs) : m_rate(bytesPerSecond) {
        m_samples.emplace_back(nowMs, bytes);
    }

    // Notes the byte count at nowMs; the bytes a second over the last
    // window once a whole window is measured and they are under half the
    // rate, else -1.
    int64_t slowRate(uint64_t bytes, int64_t nowMs) {
        if (m_rate == 0)
            return -1;
        if (nowMs - m_samples.back().first >= sampleStepMs)
            m_samples.emplace_back(nowMs, bytes);
        while (m_samples.size() > 1 && nowMs - m_samples[1].first >= paceWindowMs)
            m_samples.pop_front();
        const int64_t spanMs = nowMs - m_samples.front().first;
        if (spanMs < paceWindowMs)
            return -1;
        const uint64_t rate = (bytes - m_samples.front().second) * 1000 / static_cast<uint64_t>(spanMs);
        return rate * 2 < m_rate ? static_cast<int64_t>(rate) : -1;
    }

private:
    static constexpr int64_t sampleStepMs = 250;
    uint64_t m_rate;
    std::deque<std::pair<int64_t, uint64_t>> m_samples;  // (steady ms, bytes), oldest first
};

// The failure of a stream that brings too little: its words name what came
// and the announced rate.
[[noreturn]] void tooSlow(uint64_t bytesPerSecond, int32_t bitRate, const std::string &when) {
    throw connectionEnd(connectionEnd::kind::failure, "too slow " + when,
                        "the stream brought " + ::toString(static_cast<int64_t>(bytesPerSecond)) +
                            " bytes a second " + when + ", under half of its " + ::toString(bitRate) +
                            " kbit/s; the playlist plays on");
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
            if (x.endKind() == connectionEnd::kind::aborted)
                logInfo(relayTag + "Relay of " + ZEV_logger::cleanLogText(e.address()) + " ended: " + x.what());
            else
                reportFailure(e, x.key(), x.what(), x.endKind() == connectionEnd::kind::sourceLeft);
        } catch (const std::exception &x) {
            reportFailure(e, x.what(), x.what(), false);
        } catch (...) {
            reportFailure(e, "Unknown exception", "Unknown exception", false);
        }
        m_state.clearRelayActive();
        m_reader.reset();
        closeSocket();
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
    prime(e, info.bitRate);
    waitForOutput(e, info.mime, info.bitRate);
    pump(e, info.bitRate);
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

void relayThread::prime(const relayEvent &e, int32_t bitRate) {
    // The air is taken only once audio has come: a server that answers and
    // then sends little or nothing costs the station nothing while the
    // playlist plays on.
    const uint64_t rate = bytesPerSecondOf(bitRate);
    const uint64_t wanted = rate > 0 ? rate * primeSecondMs / 1000 : primeBytesUnknownRate;
    int64_t firstMs = -1;
    while (m_reader->audioBytes() < wanted) {
        step(e, [&] {
            const uint64_t bytes = m_reader->audioBytes();
            if (bytes == 0 || rate == 0)
                return;
            const int64_t now = steadyMilliseconds();
            if (firstMs < 0)
                firstMs = now;
            if (bytes < wanted && now - firstMs > 2 * primeSecondMs)
                tooSlow(bytes * 1000 / static_cast<uint64_t>(now - firstMs), bitRate, "at its start");
        });
    }
}

void relayThread::pump(const relayEvent &e, int32_t bitRate) {
    paceWatch pace(bytesPerSecondOf(bitRate), m_reader->audioBytes(), steadyMilliseconds());
    const std::function<void()> check = [&] {
        const int64_t slow = pace.slowRate(m_reader->audioBytes(), steadyMilliseconds());
        if (slow >= 0)
            tooSlow(static_cast<uint64_t>(slow), bitRate, "for " + ::toString(paceWindowMs / 1000) + " s");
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
