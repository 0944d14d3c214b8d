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
    m_widest = m_last = 0;
    m_openAt = 0;
    m_idleSince = -1;
    m_lastSent = -1;
}

void serverReadWatch::sent(int64_t nowMs) {
    if (m_lastSent >= 0 && nowMs - m_lastSent >= pauseMs) {
        m_openAt = nowMs;
        m_idleSince = -1;
    }
    m_lastSent = nowMs;
}

void serverReadWatch::observe(int64_t nowMs, uint32_t window, uint64_t bytesPerSecond) {
    if (!m_known) {
        m_known = true;
        m_widest = m_last = window;
        m_openAt = nowMs;
        m_idleSince = -1;
        return;
    }
    // A second of the stream, and never less than a few segments, so that
    // the rounding of a window to whole segments is not taken for a stall.
    const uint64_t second = std::max<uint64_t>(bytesPerSecond, 4096);
    // A shut window is closed whatever its widest was: a server with a
    // small buffer advertises less than a second of the stream at its widest.
    const bool opened = window > m_last;
    const bool open = window > 0 && static_cast<uint64_t>(window) + second > m_widest;
    if (opened || open) {
        m_openAt = nowMs;
        m_idleSince = -1;
    } else {
        m_idleSince = m_openAt;
    }
    m_widest = std::max(m_widest, window);
    m_last = window;
}

void serverReadWatch::look(socketOps::tSOCKET s, int64_t nowMs, uint64_t bytesPerSecond) {
    uint32_t window = 0;
    if (serverWindow(s, window))
        observe(nowMs, window, bytesPerSecond);
}

int64_t serverReadWatch::millisecondsLeft(int64_t nowMs, int64_t limitMs) const {
    if (m_idleSince < 0)
        return -1;
    return std::max<int64_t>(m_idleSince + limitMs - nowMs, 0);
}

bool serverReadWatch::serverWindow(socketOps::tSOCKET s, uint32_t &window) {
#ifdef __linux__
    // tcpi_snd_wnd, the peer's advertised window, came with Linux 5.4: an
    // older kernel gives fewer bytes.
    constexpr std::size_t windowAt = offsetof(struct tcp_info, tcpi_snd_wnd);
    unsigned char info[sizeof(struct tcp_info)] = {};
    socklen_t length = sizeof info;
    if (getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_INFO, info, &length) != 0 ||
        static_cast<std::size_t>(length) < windowAt + sizeof(uint32_t))
        return false;
    std::memcpy(&window, info + windowAt, sizeof window);
    return true;
#else
    (void)s;
    (void)window;
    return false;
#endif
}
