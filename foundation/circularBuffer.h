#pragma once
// A fixed-size ring that never blocks, for moving audio between threads: a
// writer stores as much as fits and learns how much that was, a reader takes
// what is there and learns how much it got. A side that wants to wait for
// data or room does so with waitFor(), which wakes on every write, read or
// clear of the ring (and when the stop flag is set).
//
// Indices and wraparound: writeCount and readCount count every element ever
// written and read, modulo 2^32. The stored count is writeCount - readCount
// (unsigned, modulo 2^32), between 0 and capacity; the next write goes to
// writeCount & mask, the next read comes from readCount & mask. The ring is
// empty when the counts are equal and full when they differ by capacity, so
// all capacity elements hold data. The capacity must be a power of two (the
// constructor does not test it); it then divides 2^32, so the counts may wrap
// past 2^32 without harm.
//
// A reader that empties the ring is noted (drainedByReader()) until the
// next write or clear, so a writer with other rings to feed can tell a
// reader that waits for more from one that stopped taking. A listener may
// be attached (setDrainListener) that is told each time a read sets that
// mark, so that such a writer learns of it without waking at every read.
//
// Thread-safe: every operation holds the LOCK for the whole count check and
// copy. With nullLock the ring must be used by one thread at a time.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>

#include "foundation/syncObjects.h"
#include "foundation/wakeSignal.h"

// Told by a ring after a read that emptied it (outside the ring's lock);
// ring is that ring, as an identity.
class ringDrainListener {
public:
    virtual ~ringDrainListener() = default;
    virtual void ringDrained(const void *ring) = 0;
};

template <typename T, typename LOCK>
class circularBuffer {
    static_assert(std::is_trivially_copyable<T>::value, "ring elements are copied as bytes");

public:
    explicit circularBuffer(uint32_t capacity)
        : m_data(new T[capacity]), m_capacity(capacity), m_mask(capacity - 1) {}
    circularBuffer(const circularBuffer &) = delete;
    circularBuffer &operator=(const circularBuffer &) = delete;

    // Stores min(len, freeSpace()) elements from src; returns that number.
    uint32_t write(const T *src, uint32_t len) {
        uint32_t n;
        {
            scopedLock<LOCK> sl(m_lock);
            n = _write(src, len);
        }
        if (n > 0) m_changed.notify();
        return n;
    }

    // Takes min(len, stored()) elements, oldest first; returns that number.
    // A read of len > 0 that leaves the ring empty marks it drained.
    uint32_t read(T *dst, uint32_t len) {
        uint32_t n;
        bool drainedNow = false;
        {
            scopedLock<LOCK> sl(m_lock);
            n = _read(dst, len);
            if (len > 0 && _stored() == 0 && !m_drained) {
                m_drained = true;
                drainedNow = true;
            }
        }
        if (n > 0) m_changed.notify();
        if (drainedNow) {
            if (ringDrainListener *l = m_drainListener.load()) l->ringDrained(this);
        }
        return n;
    }

    // Drops min(len, stored()) elements, oldest first, unread; returns that
    // number. Not a read: the drained mark stays as it is.
    uint32_t discard(uint32_t len) {
        uint32_t n;
        {
            scopedLock<LOCK> sl(m_lock);
            n = std::min(len, _stored());
            m_readCount += n;
        }
        if (n > 0) m_changed.notify();
        return n;
    }

    // True when the last read emptied the ring and nothing was written or
    // cleared since: the reader has taken all there is.
    bool drainedByReader() const {
        scopedLock<LOCK> sl(m_lock);
        return m_drained;
    }

    // The listener told after each read that sets the drained mark (null:
    // none). It must outlive the ring or be detached first.
    void setDrainListener(ringDrainListener *listener) { m_drainListener.store(listener); }

    // As read(), but consumes nothing.
    uint32_t peek(T *dst, uint32_t len) const {
        scopedLock<LOCK> sl(m_lock);
        return copyOut(dst, len);
    }

    uint32_t stored() const {
        scopedLock<LOCK> sl(m_lock);
        return _stored();
    }

    uint32_t freeSpace() const {
        scopedLock<LOCK> sl(m_lock);
        return _freeSpace();
    }

    // Never changes, so read without the lock.
    uint32_t capacity() const { return m_capacity; }

    // Empties the ring; the old contents are never returned.
    void clear() {
        {
            scopedLock<LOCK> sl(m_lock);
            m_writeCount = 0;
            m_readCount = 0;
            m_drained = false;
        }
        m_changed.notify();
    }

    // Waits until test() holds, testing it now and after every change of
    // the ring and when the stop flag is set; false when ms milliseconds
    // passed first (negative: no limit). test must not hold the ring's lock.
    bool waitFor(const std::function<bool()> &test, int64_t ms) const { return m_changed.waitFor(test, ms); }

    // The signal behind waitFor(), for a reader whose wait also ends on
    // other changes: it sleeps on the signal (sleepWatching of
    // foundation/clock.h) and whoever makes those changes notifies it.
    wakeSignal &changeSignal() const { return m_changed; }

protected:
    // Unlocked forms, for use inside the locked operations only.
    uint32_t _stored() const { return m_writeCount - m_readCount; }
    uint32_t _freeSpace() const { return m_capacity - _stored(); }

    uint32_t _write(const T *src, uint32_t len) {
        const uint32_t n = std::min(len, _freeSpace());
        if (n == 0) {
            return 0;
        }
        const uint32_t pos = m_writeCount & m_mask;
        const uint32_t first = std::min(n, m_capacity - pos);
        std::memcpy(m_data.get() + pos, src, first * sizeof(T));
        std::memcpy(m_data.get(), src + first, (n - first) * sizeof(T));
        m_writeCount += n;
        m_drained = false;
        return n;
    }

    uint32_t _read(T *dst, uint32_t len) {
        const uint32_t n = copyOut(dst, len);
        m_readCount += n;
        return n;
    }

    // The counters, protected so that a test can start them near 2^32.
    uint32_t m_writeCount = 0;
    uint32_t m_readCount = 0;

private:
    uint32_t copyOut(T *dst, uint32_t len) const {
        const uint32_t n = std::min(len, _stored());
        if (n == 0) {
            return 0;
        }
        const uint32_t pos = m_readCount & m_mask;
        const uint32_t first = std::min(n, m_capacity - pos);
        std::memcpy(dst, m_data.get() + pos, first * sizeof(T));
        std::memcpy(dst + first, m_data.get(), (n - first) * sizeof(T));
        return n;
    }

    mutable LOCK m_lock;           // guards the counters and the contents
    mutable wakeSignal m_changed;  // notified after every write, read and clear
    std::atomic<ringDrainListener *> m_drainListener{nullptr};  // see setDrainListener()
    bool m_drained = false;        // see drainedByReader()
    std::unique_ptr<T[]> m_data;   // capacity elements
    const uint32_t m_capacity;
    const uint32_t m_mask;         // capacity - 1
};
