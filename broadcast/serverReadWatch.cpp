#include "broadcast/serverReadWatch.h"

#include <algorithm>
#include <cstring>

#include "foundation/socketSystem.h"

#ifdef __linux__
#include <cstddef>
// The kernel's own struct tcp_info: the C library's stops short of the
// peer's advertised window.
#include <linux/tcp.h>
#endif

void serverReadWatch::restart() {
    m_known = false;
    m_last = m_baseWindow = 0;
    m_baseAcked = 0;
    m_readAt = 0;
    m_lastSent = -1;
    m_retransmitting = false;
}

void serverReadWatch::sent(int64_t nowMs) {
    if (m_lastSent >= 0 && nowMs - m_lastSent >= pauseMs)
        m_readAt = nowMs;
    m_lastSent = nowMs;
}

void serverReadWatch::observe(int64_t nowMs, const side &seen, uint64_t bytesPerSecond) {
    const uint32_t window = seen.window;
    const uint64_t acknowledged = seen.acknowledged;
    m_retransmitting = seen.retransmitting;
    if (!m_known || acknowledged < m_baseAcked) {
        // The first look, or a count of acknowledged bytes that went back (it
        // only grows): a new start, judged from here.
        if (!m_known)
            m_readAt = nowMs;
        m_known = true;
        m_last = m_baseWindow = window;
        m_baseAcked = acknowledged;
        return;
    }
    bool read = window > m_last;
    const uint64_t acked = acknowledged - m_baseAcked;
    if (!read && acked >= std::max(bytesPerSecond, stepFloor)) {
        // What the server's program took out of its buffer since it was
        // last seen reading: what arrived less what stayed there.
        const int64_t closedBy = static_cast<int64_t>(m_baseWindow) - static_cast<int64_t>(window);
        const int64_t taken = static_cast<int64_t>(acked) - closedBy;
        read = taken > 0 && static_cast<uint64_t>(taken) * shareOf >= acked * shareTaken;
    }
    if (read) {
        m_readAt = nowMs;
        m_baseWindow = window;
        m_baseAcked = acknowledged;
    }
    m_last = window;
}

void serverReadWatch::look(socketOps::tSOCKET s, int64_t nowMs, uint64_t bytesPerSecond) {
    side seen;
    if (serverSide(s, seen))
        observe(nowMs, seen, bytesPerSecond);
}

int64_t serverReadWatch::limitMs(int64_t limitMs) const {
    return m_known && m_retransmitting ? std::max(limitMs, retransmittingLimitMs) : limitMs;
}

int64_t serverReadWatch::millisecondsLeft(int64_t nowMs, int64_t limitMs) const {
    if (!m_known)
        return -1;
    return std::max<int64_t>(m_readAt + this->limitMs(limitMs) - nowMs, 0);
}

bool serverReadWatch::serverSide(socketOps::tSOCKET s, side &seen) {
#ifdef __linux__
    // tcpi_snd_wnd, the peer's advertised window, came with Linux 5.4, after
    // tcpi_bytes_acked: an older kernel gives fewer bytes, and so does an
    // emulator that passes only the start of the answer on.
    constexpr std::size_t windowAt = offsetof(struct tcp_info, tcpi_snd_wnd);
    constexpr std::size_t ackedAt = offsetof(struct tcp_info, tcpi_bytes_acked);
    static_assert(ackedAt < windowAt, "the acknowledged bytes come before the window");
    unsigned char info[sizeof(struct tcp_info)] = {};
    socklen_t length = sizeof info;
    if (getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_INFO, info, &length) != 0 ||
        static_cast<std::size_t>(length) < windowAt + sizeof(uint32_t))
        return false;
    struct tcp_info head;
    std::memcpy(&head, info, sizeof head);
    std::memcpy(&seen.window, info + windowAt, sizeof seen.window);
    std::memcpy(&seen.acknowledged, info + ackedAt, sizeof seen.acknowledged);
    // The retransmission timer has run out since anything was last
    // acknowledged (tcpi_retransmits counts its runs and goes back to 0 with
    // the next acknowledgement; the system is then in its loss state), with
    // bytes unacknowledged and the window open. A shut window shows none of
    // this: the sender probes it (tcpi_probes, and tcpi_backoff, which both
    // kinds of back-off count), nothing is unacknowledged and the state stays
    // open.
    seen.retransmitting = head.tcpi_unacked > 0 && seen.window > 0 &&
                          (head.tcpi_retransmits > 0 || head.tcpi_ca_state == TCP_CA_Loss);
    return true;
#else
    (void)s;
    seen = side{};
    return false;
#endif
}
