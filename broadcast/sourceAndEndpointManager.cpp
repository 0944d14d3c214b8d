#include "broadcast/sourceAndEndpointManager.h"

#include <cmath>
#include <limits>
#include <string>

#include "audio/decoderEncoderLink.h"
#include "audio/encoders/encoderBase.h"
#include "broadcast/metadataSink.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"

namespace {

// Seconds from now at which endpoint audio buffered now reaches listeners,
// truncated toward zero. A bit rate below 8 bit/s gives no byte rate, so the
// bytes are left out rather than divided by zero; a delay beyond the range
// of int (a wild fudge factor) is held at its edge.
int32_t delayOffset(int64_t bufferedBytes, int32_t bitRate, double extraSeconds) {
    const int32_t bytesPerSecond = bitRate / 8;
    double t = 0.0;
    if (bytesPerSecond > 0) {
        t = static_cast<double>(bufferedBytes) / static_cast<double>(bytesPerSecond);
    }
    t += extraSeconds;
    if (std::isnan(t)) {
        return 0;
    }
    if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(t);
}

} // namespace

class sourceAndEndpointManager::impl {
public:
    explicit impl(const liveSourceStatus &sources) : m_sources(sources) {}

    sourceKey activeSource() const {
        if (stopFlag()) {
            return sourceKey::none();
        }
        if (m_sources.captureActive()) {
            return sourceKey::capture();
        }
        uniString::utf8 djName;
        if (m_sources.activeDJ(djName)) {
            return sourceKey::dj(djName);
        }
        if (m_sources.relayActive()) {
            return sourceKey::relay();
        }
        return sourceKey::playlist();
    }

    void setCurrentSource(const sourceKey &key, bool delayForCrossfade, bool force) {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        if (key == m_current && !force) {
            return;
        }
        auto it = m_records.find(key);
        if (it == m_records.end()) {
            return;
        }
        dispatchMetadata(it->second, key, delayForCrossfade);
    }

    void setSourceMetadata(const metadataRecord &record, const sourceKey &key, bool delayForCrossfade) {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_records[key] = record;
        dispatchMetadata(record, key, delayForCrossfade);
    }

    void clearSourceMetadata(const sourceKey &key) {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_records.erase(key);
    }

    void addEndpoint(metadataSink &sink, abstractEncoder &encoder) {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_sinks.push_back(&sink);
        m_encoders.push_back(&encoder);
    }

    void clearEndpoints() {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_sinks.clear();
        m_encoders.clear();
    }

    void clearSources() {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_records.clear();
        m_current = sourceKey::none();
    }

    sourceKey currentSource() const {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        return m_current;
    }

    int64_t lastSendTime() const {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        return m_lastSendTime;
    }

private:
    // Requires m_lock.
    void dispatchMetadata(const metadataRecord &record, const sourceKey &key, bool delayForCrossfade) {
        if (activeSource() != key) {
            return;  // stays stored until its source comes on air
        }
        m_current = key;
        metadataRecord copy(record);

        const decoderEncoderLink *link = decoderEncoderLink::instance();
        const bool crossfade = delayForCrossfade && link != nullptr && link->crossfadeEnabled();
        const bool debug = gConfig.sourceandendpointmanagerdebug();

        for (std::size_t i = 0; i < m_sinks.size() && i < m_encoders.size(); ++i) {
            metadataSink &sink = *m_sinks[i];
            abstractEncoder &encoder = *m_encoders[i];

            const metadataSink::delay d = sink.queueDelay();
            const int64_t buffered = static_cast<int64_t>(d.bytes) + encoder.outputBuffer().stored();
            double extra = d.seconds;
            if (crossfade) {
                extra += static_cast<double>(gConfig.xfade());
            }
            const int32_t offset = delayOffset(buffered, encoder.bitrate(), extra);

            // One last send time for every endpoint and every dispatch, so
            // titles never go backwards in time across endpoints.
            int64_t send = wallSeconds() + offset;
            if (send < m_lastSendTime) {
                send = m_lastSendTime + 1;
            }
            m_lastSendTime = send;
            copy.sendTime = send;

            if (debug) {
                logDebug("[SOURCEANDENDPOINTMANAGER] fn: " + ZEV_logger::cleanLogText(copy.name.toStdString()) +
                         " toffset:" + toString(offset));
            }
            sink.putMetadata(copy);
        }
    }

    const liveSourceStatus &m_sources;

    // Guards every field below and every dispatch.
    mutable ZEV_namespace::mutex m_lock;
    // The latest record of every source.
    std::map<sourceKey, metadataRecord> m_records;
    // The key whose record was dispatched last.
    sourceKey m_current;
    // The latest send time handed to any sink; never reset.
    int64_t m_lastSendTime = 0;
    // Views of endpoint i's sink and encoder, in endpoint order.
    std::vector<metadataSink *> m_sinks;
    std::vector<abstractEncoder *> m_encoders;
};

sourceAndEndpointManager::sourceAndEndpointManager(const liveSourceStatus &sources) : m_impl(new impl(sources)) {}

sourceAndEndpointManager::~sourceAndEndpointManager() = default;

sourceKey sourceAndEndpointManager::activeSource() const { return m_impl->activeSource(); }

void sourceAndEndpointManager::setCurrentSource(const sourceKey &key, bool delayForCrossfade, bool force) {
    m_impl->setCurrentSource(key, delayForCrossfade, force);
}

void sourceAndEndpointManager::setSourceMetadata(const metadataRecord &record, const sourceKey &key,
                                                 bool delayForCrossfade) {
    m_impl->setSourceMetadata(record, key, delayForCrossfade);
}

void sourceAndEndpointManager::clearSourceMetadata(const sourceKey &key) { m_impl->clearSourceMetadata(key); }

void sourceAndEndpointManager::addEndpoint(metadataSink &sink, abstractEncoder &encoder) {
    m_impl->addEndpoint(sink, encoder);
}

void sourceAndEndpointManager::clearEndpoints() { m_impl->clearEndpoints(); }

void sourceAndEndpointManager::clearSources() { m_impl->clearSources(); }

sourceKey sourceAndEndpointManager::currentSource() const { return m_impl->currentSource(); }

int64_t sourceAndEndpointManager::lastSendTime() const { return m_impl->lastSendTime(); }
