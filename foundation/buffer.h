#pragma once
// A linear byte buffer for messages on their way to a socket: writers append
// at the write index, send() hands the bytes between the read index and the
// write index to the socket and moves the read index on by what the socket
// took. A buffer is filled, sent until nothing is pending, then cleared and
// reused; it never grows.
//
//   [0, read index)            already sent
//   [read index, write index)  pending
//   [write index, capacity)    free
//
// Thread-safe as far as LOCK makes it: with ZEV_namespace::mutex every
// operation holds the lock; with nullLock the buffer belongs to one thread.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "foundation/circularBuffer.h"
#include "foundation/functionName.h"
#include "foundation/socketOps.h"
#include "foundation/syncObjects.h"

template <typename T, typename LOCK>
class buffer {
    static_assert(std::is_trivially_copyable<T>::value, "buffer elements are copied as bytes");

public:
    explicit buffer(std::size_t capacity) : m_data(new T[capacity]), m_capacity(capacity) {}
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;

    // Appends count elements, or throws std::runtime_error "writeTHROW
    // overflow error." (nothing written) when they do not fit; the Windows
    // build names the function with its class (writeTHROWName). resetRead
    // moves the read index back to 0.
    void writeTHROW(const T *data, std::size_t count, bool resetRead = false) {
        scopedLock<LOCK> sl(m_lock);
        if (count > m_capacity - m_write)
            throw std::runtime_error(std::string(writeTHROWName()) + " overflow error.");
        if (count > 0)
            std::memcpy(m_data.get() + m_write, data, count * sizeof(T));
        m_write += count;
        if (resetRead)
            m_read = 0;
    }

    // Appends a text up to its terminating zero (the zero not included).
    void writeStringTHROW(const char *text, bool resetRead = false) {
        static_assert(sizeof(T) == 1, "text goes into byte buffers only");
        writeTHROW(reinterpret_cast<const T *>(text), std::strlen(text), resetRead);
    }

    void writeStringTHROW(const std::string &text, bool resetRead = false) {
        static_assert(sizeof(T) == 1, "text goes into byte buffers only");
        writeTHROW(reinterpret_cast<const T *>(text.data()), text.size(), resetRead);
    }

    // Appends as many of the count elements as fit and returns that number;
    // resetRead as for writeTHROW.
    std::size_t write(const T *data, std::size_t count, bool resetRead = false) {
        scopedLock<LOCK> sl(m_lock);
        const std::size_t n = std::min(count, m_capacity - m_write);
        if (n > 0)
            std::memcpy(m_data.get() + m_write, data, n * sizeof(T));
        m_write += n;
        if (resetRead)
            m_read = 0;
        return n;
    }

    // Moves min(count, free space) elements out of ring to the write index;
    // returns how many moved.
    template <typename RLOCK>
    std::size_t appendFromRing(circularBuffer<T, RLOCK> &ring, std::size_t count) {
        scopedLock<LOCK> sl(m_lock);
        const std::size_t room = std::min(count, m_capacity - m_write);
        const uint32_t n =
            ring.read(m_data.get() + m_write, static_cast<uint32_t>(std::min<std::size_t>(room, UINT32_MAX)));
        m_write += n;
        return n;
    }

    // Elements written but not yet sent.
    std::size_t pending() const {
        scopedLock<LOCK> sl(m_lock);
        return _pending();
    }
    // The unlocked forms, for a caller that holds the lock or owns the
    // buffer alone. Sent space is free again only after a clear.
    std::size_t _pending() const { return m_write - m_read; }
    std::size_t freeSpace() const { return m_capacity - m_write; }

    // Elements written since the last clear.
    std::size_t stored() const {
        scopedLock<LOCK> sl(m_lock);
        return m_write;
    }

    std::size_t capacity() const { return m_capacity; }

    // The pending elements as bytes.
    std::string contents() const {
        scopedLock<LOCK> sl(m_lock);
        return std::string(reinterpret_cast<const char *>(m_data.get() + m_read), (m_write - m_read) * sizeof(T));
    }

    void contents(std::string &out) const { out = contents(); }

    void clear() {
        scopedLock<LOCK> sl(m_lock);
        _clear();
    }
    void _clear() {
        m_write = 0;
        m_read = 0;
    }

    // One send() of the pending bytes (never raising SIGPIPE). A positive
    // result moves the read index on and is returned; a failed send (would
    // block included), a send of 0 bytes or nothing pending returns -1 with
    // the read index unchanged and socketOps::lastErrorCode() as the send
    // left it (0 when nothing was pending or nothing was sent).
    int send(socketOps::tSOCKET socket) {
        static_assert(sizeof(T) == 1, "only byte buffers go to a socket");
        scopedLock<LOCK> sl(m_lock);
        if (m_write == m_read) {
            socketOps::setLastErrorCode(0);
            return -1;
        }
        const long n = socketOps::sendBytes(socket, m_data.get() + m_read, m_write - m_read);
        if (n <= 0) {
            if (n == 0)
                socketOps::setLastErrorCode(0);
            return -1;
        }
        m_read += static_cast<std::size_t>(n);
        return static_cast<int>(n);
    }

    // The name writeTHROW's failure text begins with.
    static const char *writeTHROWName() {
        return failureFunctionName("writeTHROW", std::is_same<LOCK, nullLock>::value
                                                     ? "buffer<char,class nullLock>::writeTHROW"
                                                     : "buffer<char,class mutex>::writeTHROW");
    }

private:
    mutable LOCK m_lock;          // guards the indices and the contents
    std::unique_ptr<T[]> m_data;  // capacity elements
    const std::size_t m_capacity;
    std::size_t m_write = 0;      // elements stored
    std::size_t m_read = 0;       // elements already sent
};
