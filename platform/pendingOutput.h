#pragma once
// Encoded bytes an encoder kit produced but could not hand out yet because the
// caller's output area was full. They come out first on the next call, so no
// byte is lost whatever capacity the caller offers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class pendingOutput {
public:
    bool empty() const { return m_read == m_bytes.size(); }

    void append(const uint8_t *data, size_t len) { m_bytes.insert(m_bytes.end(), data, data + len); }

    // Moves as many pending bytes as fit into output; returns the count moved.
    uint32_t handOut(uint8_t *output, uint32_t room) {
        const size_t n = std::min<size_t>(room, m_bytes.size() - m_read);
        if (n)
            std::memcpy(output, m_bytes.data() + m_read, n);
        m_read += n;
        if (m_read == m_bytes.size()) {
            m_bytes.clear();
            m_read = 0;
        }
        return static_cast<uint32_t>(n);
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_read = 0;  // first byte of m_bytes not yet handed out
};
