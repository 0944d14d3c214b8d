/*
 * Implements the relay's shared state and the wrapper that owns the relay thread. The wrapper
 * passes each public call on to impl, where one mutex guards the event list with the active status
 * and another guards the output-enabled flag; every change a waiter may test for is followed by a
 * notify of m_changed. start() clears the stop request before launching the thread, so an earlier
 * stop cannot end the new thread at once. stop() sets the request, joins, and resets impl, so the
 * next run begins with no events and output enabled.
 */
#include "broadcast/sourceRelay.h"

#include <stdexcept>

#include "broadcast/relayThread.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/threads.h"

sourceRelay gSourceRelay;

sourceRelay::sourceRelay() : m_impl(new impl()) {}
// Joins a running thread before the members go, because that thread works on *m_impl.
sourceRelay::~sourceRelay() { stop(); }

void sourceRelay::start(const relayOutlets &outlets) {
    // The check reads m_thread, which only the main thread touches, so one run has at most one
    // relay thread.
    if (m_thread)
        throw std::logic_error("sourceRelay::start - the relay thread runs already");
    m_impl->setStopRequest(false);
    // The thread stays in a local until start() returns, so a start that throws leaves m_thread
    // null and isStarted() false.
    std::unique_ptr<Tthread<relayThread>> t(new Tthread<relayThread>(*m_impl, outlets));
    t->start();
    m_thread = std::move(t);
}

bool sourceRelay::isStarted() const { return m_thread != nullptr; }

void sourceRelay::stop() {
    if (m_thread) {
        m_impl->setStopRequest(true);
        if (m_thread->started())
            m_thread->join();
        m_thread.reset();
    }
    // Runs even when no thread was started, so events added before start() are still dropped by
    // stop().
    m_impl->reset();
}

void sourceRelay::addRelay(const std::string &url, int32_t priority) { m_impl->addRelay(url, priority); }
void sourceRelay::removeRelay(const std::string &url, int32_t priority) { m_impl->removeRelay(url, priority); }
void sourceRelay::enableOutput() { m_impl->enableOutput(); }
void sourceRelay::disableOutput() { m_impl->disableOutput(); }
bool sourceRelay::isRelayActive() const { return m_impl->isRelayActive(); }
bool sourceRelay::getStatus(std::string &mime, int32_t &bitRate, std::string &url) const {
    return m_impl->getStatus(mime, bitRate, url);
}

void sourceRelay::impl::addRelay(const std::string &url, int32_t priority) {
    const relayEvent e(url, priority);  // parse before locking; a bad url changes nothing
    {
        scopedLock<ZEV_namespace::mutex> sl(m_eventLock);
        auto it = m_events.begin();
        // Skips every event of the same or a higher priority: with priorities 5, 3, 3, 1 a new 3
        // goes before the 1, behind both 3s.
        while (it != m_events.end() && it->priority >= e.priority) {
            ++it;
        }
        m_events.insert(it, e);
    }
    // Notifies only after the lock is released, so a woken waiter whose test takes the event lock
    // finds it free.
    m_changed.notify();
}

void sourceRelay::impl::removeRelay(const std::string &url, int32_t priority) {
    const relayEvent e(url, priority);
    bool removed = false;
    {
        scopedLock<ZEV_namespace::mutex> sl(m_eventLock);
        for (auto it = m_events.begin(); it != m_events.end(); ++it) {
            if (*it == e) {
                m_events.erase(it);
                removed = true;
                break;
            }
        }
    }
    if (removed) {
        m_changed.notify();
        return;
    }
    logWarning("[SOURCERELAY] Could not disable relay event " + ZEV_logger::cleanLogText(e.toString()));
}

void sourceRelay::impl::enableOutput() {
    {
        scopedLock<ZEV_namespace::mutex> sl(m_outputLock);
        m_outputEnabled = true;
    }
    m_changed.notify();
}

void sourceRelay::impl::disableOutput() {
    {
        scopedLock<ZEV_namespace::mutex> sl(m_outputLock);
        m_outputEnabled = false;
    }
    m_changed.notify();
}

bool sourceRelay::impl::outputEnabled() const {
    scopedLock<ZEV_namespace::mutex> sl(m_outputLock);
    return m_outputEnabled;
}

bool sourceRelay::impl::isRelayActive() const {
    scopedLock<ZEV_namespace::mutex> sl(m_eventLock);
    return m_active;
}

bool sourceRelay::impl::getStatus(std::string &mime, int32_t &bitRate, std::string &url) const {
    scopedLock<ZEV_namespace::mutex> sl(m_eventLock);
    mime = m_mime;
    bitRate = m_bitRate;
    url = m_activeEvent.url;
    return m_active;
}

std::vector<relayEvent> sourceRelay::impl::events() const {
    scopedLock<ZEV_namespace::mutex> sl(m_eventLock);
    return std::vector<relayEvent>(m_events.begin(), m_events.end());
}

void sourceRelay::impl::setRelayActive(const relayEvent &e, const std::string &mime, int32_t bitRate) {
    scopedLock<ZEV_namespace::mutex> sl(m_eventLock);
    if (m_active) {
        throw std::logic_error("setRelayActive Internal error, relay active");
    }
    m_active = true;
    m_activeEvent = e;
    m_mime = mime;
    m_bitRate = bitRate;
}

void sourceRelay::impl::clearRelayActive() {
    scopedLock<ZEV_namespace::mutex> sl(m_eventLock);
    m_active = false;
}

bool sourceRelay::impl::setRelayActiveIfOutputEnabled(const relayEvent &e, const std::string &mime,
                                                      int32_t bitRate) {
    // The output lock stays held while setRelayActive takes the event lock, which is the
    // documented lock order; disableOutput cannot slip in between the check and the marking.
    scopedLock<ZEV_namespace::mutex> sl(m_outputLock);
    if (!m_outputEnabled)
        return false;
    setRelayActive(e, mime, bitRate);
    return true;
}

void sourceRelay::impl::reset() {
    {
        scopedLock<ZEV_namespace::mutex> sl(m_eventLock);
        m_events.clear();
        m_active = false;
        m_activeEvent = relayEvent();
        m_mime.clear();
        m_bitRate = 0;
    }
    // Called after the event lock is released, since it takes the output lock and the order
    // forbids taking that lock inside the event lock.
    enableOutput();
    setStopRequest(false);
}

void sourceRelay::impl::setStopRequest(bool on) {
    m_stopRequest.store(on);
    m_changed.notify();
}

bool sourceRelay::impl::waitForChange(const std::function<bool()> &test, int64_t ms) {
    return m_changed.waitFor(test, ms);
}

bool sourceRelay::impl::topEvent(relayEvent &out) const {
    scopedLock<ZEV_namespace::mutex> sl(m_eventLock);
    if (m_events.empty()) {
        return false;
    }
    out = m_events.front();
    return true;
}

bool sourceRelay::impl::shouldAbort(const relayEvent &e) const {
    scopedLock<ZEV_namespace::mutex> sl(m_eventLock);
    // A connection ends when its event is removed and also when an event of higher priority
    // arrives, since either changes the front of the list.
    return stopFlag() || m_stopRequest.load() || m_events.empty() || m_events.front() != e;
}
