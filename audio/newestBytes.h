#pragma once
// The newest bytes of a stream, at most a fixed number: a ring of that size
// that a write never grows and never moves. What is written past the size
// overwrites the oldest bytes.
//
// Indices: m_bytes is the ring (allocated with the first write); m_start is
// where the oldest byte held lies, and the m_count bytes held run from there
// on, wrapping from the ring's end to its start.
//
// Not thread-safe: one thread uses an instance.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

class newestBytes {
public:
    explicit newestBytes(std::size_t capacity) : m_capacity(capacity) {}

    void append(const char *data, std::size_t count)
    {
        if (m_capacity == 0 || count == 0)
            return;
        if (m_bytes.empty())
            m_bytes.resize(m_capacity);
        if (count >= m_capacity) {
            // Only the newest capacity bytes stay.
            std::memcpy(m_bytes.data(), data + (count - m_capacity), m_capacity);
            m_start = 0;
            m_count = m_capacity;
            return;
        }
        const std::size_t end = (m_start + m_count) % m_capacity;
        const std::size_t first = std::min(count, m_capacity - end);
        std::memcpy(m_bytes.data() + end, data, first);
        std::memcpy(m_bytes.data(), data + first, count - first);
        const std::size_t overflow = m_count + count > m_capacity ? m_count + count - m_capacity : 0;
        m_count += count - overflow;
        m_start = (m_start + overflow) % m_capacity;
    }

    // The bytes held, oldest first, into out (replacing what it held).
    void copyTo(std::vector<char> &out) const
    {
        out.resize(m_count);
        const std::size_t first = std::min(m_count, m_capacity - m_start);
        if (first > 0)
            std::memcpy(out.data(), m_bytes.data() + m_start, first);
        if (m_count > first)
            std::memcpy(out.data() + first, m_bytes.data(), m_count - first);
    }

    std::size_t size() const { return m_count; }
    void clear()
    {
        m_start = 0;
        m_count = 0;
    }

private:
    std::size_t m_capacity;
    std::vector<char> m_bytes;
    std::size_t m_start = 0;
    std::size_t m_count = 0;
};
