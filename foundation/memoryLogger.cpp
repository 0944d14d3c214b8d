/*
 * Keeps logged messages in a vector under m_lock and broadcasts m_added on each one, so waitFor
 * can sleep until a matching line arrives or its deadline passes. Searches compare lines stripped
 * of their date and line end.
 */
#include "foundation/memoryLogger.h"

#include "foundation/clock.h"

namespace ZEV_logger {

memoryLogger_element::memoryLogger_element(size_t capacity) : m_capacity(capacity) {}

void memoryLogger_element::log(const message &m) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_messages.push_back(m);
    if (m_capacity != 0 && m_messages.size() > m_capacity) {
        // Once the capacity is exceeded, the oldest message is dropped one at a time from the
        // front.
        m_messages.erase(m_messages.begin());
    }
    m_added.broadcast();
}

std::vector<message> memoryLogger_element::messages() const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_messages;
}

std::string memoryLogger_element::shortLine(const message &m) {
    std::string line = lineText(m);
    // Drop the date and its TAB at the front and the line end.
    line.erase(0, m.date().size() + 1);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

std::vector<std::string> memoryLogger_element::lines() const {
    std::vector<std::string> out;
    // messages() copies the messages under the lock, so shortLine runs without holding m_lock.
    for (const message &m : messages()) {
        out.push_back(shortLine(m));
    }
    return out;
}

bool memoryLogger_element::_contains(const std::string &text) const {
    // Runs with m_lock already held by contains or waitFor.
    for (const message &m : m_messages) {
        if (shortLine(m).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool memoryLogger_element::contains(const std::string &text) const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return _contains(text);
}

bool memoryLogger_element::waitFor(const std::string &text, std::chrono::milliseconds limit) const {
    // The deadline is fixed before any wait, so unrelated wakeups only shorten the next wait and
    // never restart it.
    const int64_t end = systemClock().steadyMilliseconds() + limit.count();
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    for (;;) {
        if (_contains(text)) {
            return true;
        }
        const int64_t left = end - systemClock().steadyMilliseconds();
        if (left <= 0) {
            return false;
        }
        // m_lock is released while waiting, so log() can add messages; the loop checks again after
        // each wakeup.
        m_added.timedWait(m_lock, static_cast<int>(left));
    }
}

void memoryLogger_element::clear() {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_messages.clear();
}

} // namespace ZEV_logger
