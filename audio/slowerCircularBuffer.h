#pragma once
// The crossfader's delay line: a ring of a fixed number of elements that
// refuses, rather than truncates, a write that does not fit or a read of more
// than it holds.
//
// Indices: writeIndex is where the next element goes, readIndex the oldest
// element held; both stay below size and wrap to 0 at the end of the array.
// count (0 to size) tells a full ring from an empty one when the indices meet.
//
// Every operation takes a scoped lock of the policy LOCK; with nullLock the
// ring is unsynchronised and must be used by one thread at a time.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "foundation/syncObjects.h"

template <typename T, typename LOCK>
class slowerCircularBuffer {
    static_assert(std::is_trivially_copyable<T>::value, "elements are moved with memcpy");

public:
    explicit slowerCircularBuffer(std::size_t size) { resize(size); }
    slowerCircularBuffer(const slowerCircularBuffer &) = delete;
    slowerCircularBuffer &operator=(const slowerCircularBuffer &) = delete;

    // Drops the contents and makes an empty ring of the new size.
    void resize(std::size_t size) {
        scopedLock<LOCK> guard(m_lock);
        // Left uninitialised: a long delay line costs no memory until it fills.
        m_data.reset(size > 0 ? new T[size] : nullptr);
        m_size = size;
        m_writeIndex = 0;
        m_readIndex = 0;
        m_count = 0;
    }

    std::size_t size() const { return m_size; }
    std::size_t count() const {
        scopedLock<LOCK> guard(m_lock);
        return m_count;
    }
    std::size_t freeSpace() const {
        scopedLock<LOCK> guard(m_lock);
        return m_size - m_count;
    }
    bool isFull() const {
        scopedLock<LOCK> guard(m_lock);
        return m_count == m_size;
    }

    // Appends n elements; throws std::runtime_error "writeTHROW buffer
    // overrun" and stores nothing when they do not fit.
    void writeTHROW(const T *source, std::size_t n) {
        scopedLock<LOCK> guard(m_lock);
        if (n > m_size - m_count) throw std::runtime_error("writeTHROW buffer overrun");
        const std::size_t first = std::min(n, m_size - m_writeIndex);
        copy(m_data.get() + m_writeIndex, source, first);
        copy(m_data.get(), source + first, n - first);
        m_writeIndex = advance(m_writeIndex, n);
        m_count += n;
    }

    // Removes the n oldest elements into target; throws std::runtime_error
    // "readTHROW buffer underrun" and changes nothing when fewer are held.
    void readTHROW(T *target, std::size_t n) {
        scopedLock<LOCK> guard(m_lock);
        if (n > m_count) throw std::runtime_error("readTHROW buffer underrun");
        const std::size_t first = std::min(n, m_size - m_readIndex);
        copy(target, m_data.get() + m_readIndex, first);
        copy(target + first, m_data.get(), n - first);
        m_readIndex = advance(m_readIndex, n);
        m_count -= n;
    }

    // Removes the n newest elements into target, oldest of them first; throws
    // std::runtime_error "takeNewestTHROW buffer underrun" and changes
    // nothing when fewer are held.
    void takeNewestTHROW(T *target, std::size_t n) {
        scopedLock<LOCK> guard(m_lock);
        if (n > m_count) throw std::runtime_error("takeNewestTHROW buffer underrun");
        const std::size_t start = m_size == 0 ? 0 : (m_writeIndex + m_size - n) % m_size;
        const std::size_t first = std::min(n, m_size - start);
        copy(target, m_data.get() + start, first);
        copy(target + first, m_data.get(), n - first);
        m_writeIndex = start;
        m_count -= n;
    }

private:
    static void copy(T *to, const T *from, std::size_t n) {
        if (n > 0) std::memcpy(to, from, n * sizeof(T));
    }
    std::size_t advance(std::size_t index, std::size_t n) const {
        return m_size == 0 ? 0 : (index + n) % m_size;
    }

    mutable LOCK m_lock;
    std::unique_ptr<T[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_writeIndex = 0;  // next element written here
    std::size_t m_readIndex = 0;   // oldest element held
    std::size_t m_count = 0;       // elements held
};
