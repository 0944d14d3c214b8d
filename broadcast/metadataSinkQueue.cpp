#include "broadcast/metadataSinkQueue.h"

#include "foundation/logger.h"

#include <algorithm>
#include <vector>

namespace {

std::size_t xmlBytes(const metadataRecord &r) { return r.rawXml.size() + r.lookAheadXml.size(); }

} // namespace

metadataSinkQueue::metadataSinkQueue(const std::string &logPrefix) : m_logPrefix(logPrefix) {}

void metadataSinkQueue::push(const metadataRecord &record) {
    std::vector<std::string> dropped;
    const std::size_t bytes = xmlBytes(record);
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        while (!m_queue.empty() &&
               (m_queue.size() >= maxRecords || bytes > maxXmlBytes - std::min(maxXmlBytes, m_xmlBytes))) {
            dropped.push_back(m_queue.front().name.toStdString());
            popFrontLocked();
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
    for (const std::string &name : dropped) {
        logLimited(m_logPrefix + "metadata queue",
                   ZEV_logger::warningMsg(m_logPrefix + "Metadata queue full, dropped the oldest record " +
                                          ZEV_logger::cleanLogText(name)));
    }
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
    std::size_t due = m_queue.size();
    for (std::size_t i = m_queue.size(); i-- > 0;) {
        if (m_queue[i].sendTime <= now) {
            due = i;
            break;
        }
    }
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
    out = m_queue.front().sendTime;
    for (const metadataRecord &r : m_queue) {
        out = std::min(out, r.sendTime);
    }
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
