/*
 * Keeps a map from each registered sender to its stalled flag. Counts of registered and stalled
 * senders are kept beside the map, so clearWhileWaiting answers without scanning it. A sender
 * registers when it is built, calls setStall as its connection changes, and calls
 * pauseBeforeReconnect between tries. The waits poll once per second and take the lock only inside
 * those calls. Calls naming an unknown sender, or one in the wrong state, throw through misuse().
 */
#include "broadcast/broadcastStallManager.h"

#include <stdexcept>
#include <string>

#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"

// Atomic so that other threads, such as a sender's default constructor, see it set or cleared.
std::atomic<broadcastStallManager *> processStallManager{nullptr};

namespace {

constexpr int64_t stepMilliseconds = 1000;

// One second of a wait; a stop cuts it short.
void sleepOneStep() { sleepUntilStopped(stepMilliseconds); }

// The thrown text is the operation name followed directly by the reason, as in "setStall
// broadcaster not registered".
[[noreturn]] void misuse(const char *operation, const char *reason) {
    throw std::logic_error(std::string(operation) + reason);
}

} // namespace

void broadcastStallManager::registerBroadcaster(const baseBroadcaster *b) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    // For an existing key, emplace leaves the old flag as it was and reports false, so the counts
    // change only for a new sender, which starts stalled.
    if (!m_stalled.emplace(b, true).second) {
        misuse("registerBroadcaster", " broadcaster already registered");
    }
    ++m_registered;
    ++m_stalledCount;
}

void broadcastStallManager::unregisterBroadcaster(const baseBroadcaster *b) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    auto it = m_stalled.find(b);
    if (it == m_stalled.end()) {
        misuse("unregisterBroadcaster", " broadcaster not registered");
    }
    // Only a sender still marked stalled comes off the stalled count, which keeps m_stalledCount
    // equal to the number of set flags.
    if (it->second) {
        --m_stalledCount;
    }
    m_stalled.erase(it);
    --m_registered;
}

void broadcastStallManager::setStall(const baseBroadcaster *b, bool stalled) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    auto it = m_stalled.find(b);
    if (it == m_stalled.end()) {
        misuse("setStall", " broadcaster not registered");
    }
    // Returning here keeps repeated calls from counting the same change twice.
    if (it->second == stalled) {
        return;
    }
    it->second = stalled;
    m_stalledCount += stalled ? 1 : -1;
}

bool broadcastStallManager::clearWhileWaiting(const baseBroadcaster *b) const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    auto it = m_stalled.find(b);
    if (it == m_stalled.end()) {
        misuse("clearWhileWaiting", " broadcaster not registered");
    }
    if (!it->second) {
        misuse("clearWhileWaiting", " broadcaster is not marked as stalled");
    }
    // b is known to be stalled here, so a lower stalled count means another sender streams. With 3
    // registered and 3 stalled, 3 < 3 fails and the ring is kept. Once one sender streams, 2 < 3
    // holds and the ring is emptied.
    return m_timedContent || m_stalledCount < m_registered;
}

void broadcastStallManager::setTimedContent(bool timed) {
    bool changed = false;
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        changed = m_timedContent != timed;
        m_timedContent = timed;
    }
    // Logged only on a change and after the lock is released.
    if (changed) {
        logInfo(std::string("[BROADCASTSTALLMANAGER] Timed content set to ") + (timed ? "TRUE" : "FALSE"));
    }
}

void broadcastStallManager::stalledWait(const baseBroadcaster *b, int seconds, ring &r) {
    setStall(b, true);
    // Each pass sleeps first and then checks, so zero or fewer seconds means no wait, but b is
    // still marked stalled.
    for (int i = 0; i < seconds; ++i) {
        if (stopFlag()) {
            break;
        }
        sleepOneStep();
        if (clearWhileWaiting(b)) {
            r.clear();
        }
    }
}

void broadcastStallManager::waitUntilBufferHalfFull(const baseBroadcaster *, int seconds, ring &r) {
    for (int i = 0; i < seconds; ++i) {
        if (stopFlag()) {
            return;
        }
        sleepOneStep();
        // Integer division: a capacity of 9 needs 4 stored bytes.
        if (r.stored() >= r.capacity() / 2) {
            return;
        }
    }
}

void broadcastStallManager::pauseBeforeReconnect(const baseBroadcaster *b, const reconnectPause &pause, ring &r) {
    stalledWait(b, pause.stalledSeconds, r);
    waitUntilBufferHalfFull(b, pause.refillSeconds, r);
}

std::string reconnectPause::text() const {
    const int shortest = shortestSeconds();
    const int longest = longestSeconds();
    // pauseAfterFailedConnect {25, 5} gives shortest 26 and longest 30, so "26-30"; {5, 0} gives
    // "5".
    if (shortest == longest)
        return std::to_string(longest);
    return std::to_string(shortest) + "-" + std::to_string(longest);
}

int broadcastStallManager::registeredCount() const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_registered;
}

int broadcastStallManager::stalledCount() const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_stalledCount;
}

bool broadcastStallManager::timedContent() const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_timedContent;
}
