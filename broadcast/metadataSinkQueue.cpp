#include "broadcast/metadataSinkQueue.h"

#include "foundation/clock.h"
#include "foundation/logger.h"

#include <algorithm>
#include <vector>

namespace {

std::size_t xmlBytes(const metadataRecord &r) { return r.rawXml.size() + r.lookAheadXml.size(); }

} // namespace

metadataSinkQueue::metadataSinkQueue(const std::string &logPrefix) : m_logPrefix(logPrefix) {}

void metadataSinkQueue::push(const metadataRecord &record) {
    std::vector<std::string> replaced;
    const std::size_t bytes = xmlBytes(record);
    const int64_t now = steadyMilliseconds();
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        const auto full = [&] {
            return m_queue.size() >= maxRecords || bytes > maxXmlBytes - std::min(maxXmlBytes, m_xmlBytes);
        };
        if (full())
            dropPassedOverLocked(now, record.sendTime);
        // Then the newest waiting record makes room for the newer one; the
        // record due next is never dropped, so a flood cannot keep every
        // title from going out.
        while (m_queue.size() > 1 && full()) {
            replaced.push_back(m_queue.back().name.toStdString());
            m_xmlBytes -= xmlBytes(m_queue.back());
            m_queue.pop_back();
        }
        m_queue.push_back(record);
        m_xmlBytes += bytes;
        ++m_pushes;
        m_nonEmpty.signal();
    }
    m_pushed.notify();
    // Logged outside the queue's lock: the logger has a queue and a lock of
    // its own. A DJ or a relayed server that floods titles fills the queue
    // at its pace, so the line goes through the rate limit.
    for (const std::string &name : replaced) {
        logLimited(m_logPrefix + "metadata queue",
                   ZEV_logger::warningMsg(m_logPrefix + "Metadata queue full, a newer record replaced " +
                                          ZEV_logger::cleanLogText(name)));
    }
}

std::size_t metadataSinkQueue::lastDueLocked(int64_t by) const {
    for (std::size_t i = m_queue.size(); i-- > 0;) {
        if (m_queue[i].sendTime <= by)
            return i;
    }
    return m_queue.size();
}

int64_t metadataSinkQueue::earliestLocked() const {
    int64_t earliest = m_queue.front().sendTime;
    for (const metadataRecord &r : m_queue)
        earliest = std::min(earliest, r.sendTime);
    return earliest;
}

void metadataSinkQueue::dropPassedOverLocked(int64_t now, int64_t newSendTime) {
    // A record goes unsent when a record after it is due no later than it
    // (or is due already): the sender takes the newest due record and the
    // ones before it with it.
    std::vector<bool> passedOver(m_queue.size());
    int64_t later = newSendTime;  // the earliest send time after record i
    for (std::size_t i = m_queue.size(); i-- > 0;) {
        const int64_t t = m_queue[i].sendTime;
        passedOver[i] = later <= std::max(t, now);
        later = std::min(later, t);
    }
    std::deque<metadataRecord> kept;
    for (std::size_t i = 0; i < m_queue.size(); ++i) {
        if (passedOver[i])
            m_xmlBytes -= xmlBytes(m_queue[i]);
        else
            kept.push_back(std::move(m_queue[i]));
    }
    m_queue.swap(kept);
}

void metadataSinkQueue::popFrontLocked() {
    m_xmlBytes -= xmlBytes(m_queue.front());
    m_queue.pop_front();
}

bool metadataSinkQueue::empty() const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_queue.empty();
}

std::size_t metadataSinkQueue::size() const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_queue.size();
}

metadataRecord metadataSinkQueue::pop() {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    while (m_queue.empty()) {
        m_nonEmpty.wait(m_lock);
    }
    metadataRecord front = m_queue.front();
    popFrontLocked();
    return front;
}

bool metadataSinkQueue::tryPop(metadataRecord &out) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_queue.empty()) {
        return false;
    }
    out = m_queue.front();
    popFrontLocked();
    return true;
}

bool metadataSinkQueue::peekFront(metadataRecord &out) const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_queue.empty()) {
        return false;
    }
    out = m_queue.front();
    return true;
}

void metadataSinkQueue::dropFront() {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (!m_queue.empty()) {
        popFrontLocked();
    }
}

bool metadataSinkQueue::takeNewestDue(int64_t now, metadataRecord &out) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    const std::size_t due = lastDueLocked(now);
    if (due == m_queue.size()) {
        return false;
    }
    out = m_queue[due];
    for (std::size_t i = 0; i <= due; ++i) {
        popFrontLocked();
    }
    return true;
}

bool metadataSinkQueue::earliestSendTime(int64_t &out) const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_queue.empty()) {
        return false;
    }
    out = earliestLocked();
    return true;
}

uint64_t metadataSinkQueue::pushes() const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_pushes;
}

metadataRecord metadataSinkQueue::current() const {
    scopedLock<ZEV_namespace::mutex> sl(m_currentLock);
    return m_current;
}

void metadataSinkQueue::setCurrent(const metadataRecord &record) {
    scopedLock<ZEV_namespace::mutex> sl(m_currentLock);
    m_current = record;
}
