#include "broadcast/sendPacer.h"

#include <algorithm>
#include <cmath>

#include "foundation/clock.h"
#include "foundation/logger.h"

sendPacer::sendPacer() { restart(); }

void sendPacer::restart() {
    m_start = nowMilliseconds();
    m_bytesLoaded = 0;
}

uint64_t sendPacer::credit(int32_t bitRate, double measuredBitRate, bool debug, const std::string &logPrefix) {
    const uint64_t b = bitRate > 0 ? static_cast<uint64_t>(bitRate) : 0;
    const uint64_t threshold = b / 24;
    const uint64_t now = nowMilliseconds();
    if (now < m_start) {
        logWarning(logPrefix + "error: Timer skew negative!");
        restart();
        return threshold;
    }
    const double rate = (measuredBitRate < 0 ? static_cast<double>(b) : measuredBitRate) / 8000.0;
    const uint64_t elapsed = now - m_start;
    const uint64_t raw = static_cast<uint64_t>(rate * static_cast<double>(elapsed));
    uint64_t credit = raw > m_bytesLoaded ? raw - m_bytesLoaded : 0;
    // Never below the threshold, or a measured rate far under the configured
    // one would leave no credit ever.
    const uint64_t cap =
        std::max(static_cast<uint64_t>(rate * static_cast<double>(creditCapMilliseconds)), threshold);
    if (credit > cap) {
        // The sender had nothing to send for a while: what it could not send
        // then is never sent, so the pace goes on from now.
        m_bytesLoaded = raw - cap;
        credit = cap;
    }
    if (credit == 0 || credit < threshold)
        return 0;
    if (debug) {
        logDebug(logPrefix + "delta=" + std::to_string(elapsed) + " raw_credit=" + std::to_string(raw) +
                 " credit=" + std::to_string(credit) + " BPS=" + std::to_string(elapsed ? raw * 1000 / elapsed : 0));
    }
    return credit;
}

uint64_t sendPacer::millisecondsUntilCredit(int32_t bitRate, double measuredBitRate) const {
    const uint64_t b = bitRate > 0 ? static_cast<uint64_t>(bitRate) : 0;
    const double rate = (measuredBitRate < 0 ? static_cast<double>(b) : measuredBitRate) / 8000.0;
    const uint64_t now = nowMilliseconds();
    if (!(rate > 0) || now < m_start)
        return 0;
    // The credit reaches the threshold when rate * elapsed >= loaded + threshold.
    const uint64_t threshold = b / 24;
    const double needed = static_cast<double>(m_bytesLoaded + threshold) / rate;
    const uint64_t at = m_start + static_cast<uint64_t>(std::ceil(needed));
    return at > now ? at - now : 0;
}
