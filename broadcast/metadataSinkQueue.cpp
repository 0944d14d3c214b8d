#include "broadcast/metadataSinkQueue.h"

#include "foundation/clock.h"
#include "foundation/logger.h"

#include <algorithm>
#include <vector>

namespace {

std::size_t xmlBytes(const metadataRecord &r) { return r.rawXml.size() + r.lookAheadXml.size(); }

} // namespace

metadataSinkQueue::metadataSinkQueue(const std::string &logPrefix, bool sendsLookAhead)
    : m_logPrefix(logPrefix), m_sendsLookAhead(sendsLookAhead) {}

bool metadataSinkQueue::sameTitle(const metadataRecord &a, const metadataRecord &b) const {
    return a.name == b.name && a.rawXml == b.rawXml && (!m_sendsLookAhead || a.lookAheadXml == b.lookAheadXml) &&
           a.is3901 == b.is3901 && a.is3902 == b.is3902 && a.isTitle() == b.isTitle();
}

void metadataSinkQueue::push(const metadataRecord &record) { pushRecord(record, false); }

void metadataSinkQueue::pushAgain(const metadataRecord &record) { pushRecord(record, true); }

void metadataSinkQueue::pushRecord(const metadataRecord &record, bool againForServer) {
    std::vector<std::string> replaced;
    const std::size_t bytes = xmlBytes(record);
    const int64_t now = steadyMilliseconds();
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        if (againForServer) {
            // The server lost its title: it gets the current one again,
            // unless that one is on its way anyway.
            for (const metadataRecord &waiting : m_queue) {
                if (sameTitle(waiting, record))
                    return;
            }
            scopedLock<ZEV_namespace::mutex> cl(m_currentLock);
            if (!m_currentPassedOn && sameTitle(m_current, record))
                return;
        } else if (!m_queue.empty()) {
            if (sameTitle(m_queue.back(), record))
                return;
        } else {
            scopedLock<ZEV_namespace::mutex> cl(m_currentLock);
            if (sameTitle(m_current, record))
                return;
        }
        const auto full = [&] {
            return m_queue.size() >= maxRecords || bytes > maxXmlBytes - std::min(maxXmlBytes, m_xmlBytes);
        };
        if (full())
            dropPassedOverLocked(now, record.sendTime);
        // Then the newest waiting record makes room for the newer one; the
        // record due next is never dropped, so a flood cannot keep every
        // title from going out.
        while (m_queue.size() > 1 && full()) {
            std::size_t newest = m_queue.size() - 1;
            if (newest == dueNextLocked())
                --newest;
            replaced.push_back(m_queue[newest].name.toStdString());
            m_xmlBytes -= xmlBytes(m_queue[newest]);
            m_queue.erase(m_queue.begin() + static_cast<std::ptrdiff_t>(newest));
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
    // A record goes unsent when a record after it falls due at the same
    // moment: both are due by now, or both at one send time still to come.
    // The sender then takes the newer one and passes over the older.
    const auto dueAt = [now](int64_t t) { return std::max(t, now); };
    std::vector<bool> passedOver(m_queue.size());
    std::vector<int64_t> after{dueAt(newSendTime)};  // when the records after record i fall due
    for (std::size_t i = m_queue.size(); i-- > 0;) {
        const int64_t mine = dueAt(m_queue[i].sendTime);
        passedOver[i] = std::find(after.begin(), after.end(), mine) != after.end();
        if (!passedOver[i])
            after.push_back(mine);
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

std::size_t metadataSinkQueue::dueNextLocked() const {
    std::size_t next = 0;
    for (std::size_t i = 1; i < m_queue.size(); ++i) {
        if (m_queue[i].sendTime <= m_queue[next].sendTime)
            next = i;
    }
    return next;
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
    // The records due by now before it go unsent with it; those due later
    // stay in their order and go out at their own time.
    std::deque<metadataRecord> kept;
    for (std::size_t i = 0; i < m_queue.size(); ++i) {
        if (i > due || m_queue[i].sendTime > now)
            kept.push_back(std::move(m_queue[i]));
        else
            m_xmlBytes -= xmlBytes(m_queue[i]);
    }
    m_queue.swap(kept);
    return true;
}

int64_t metadataSinkQueue::millisecondsUntilDue(int64_t now) const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_queue.empty()) {
        return -1;
    }
    const int64_t first = earliestLocked();
    return first > now ? first - now : 0;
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
    m_currentPassedOn = false;
}

void metadataSinkQueue::setCurrentPassedOn() {
    scopedLock<ZEV_namespace::mutex> sl(m_currentLock);
    m_currentPassedOn = true;
}
