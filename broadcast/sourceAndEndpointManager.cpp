#include "broadcast/sourceAndEndpointManager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <stdexcept>
#include <string>

#include "audio/decoderEncoderLink.h"
#include "audio/encoders/encoderBase.h"
#include "audio/encoders/encoderFactory.h"
#include "broadcast/metadataSink.h"
#include "broadcast/ranzelMetadata.h"
#include "broadcast/ranzelStream.h"
#include "broadcast/zarn2Broadcaster.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "foundation/threads.h"

namespace {

// Milliseconds from now at which endpoint audio buffered now reaches
// listeners, truncated toward zero. A bit rate below 8 bit/s gives no byte
// rate, so the bytes are left out rather than divided by zero; a delay
// beyond the range of int seconds (a wild fudge factor) is held at its edge.
int64_t delayOffset(int64_t bufferedBytes, int32_t bitRate, double extraSeconds) {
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
        return int64_t{std::numeric_limits<int32_t>::max()} * 1000;
    }
    if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return int64_t{std::numeric_limits<int32_t>::min()} * 1000;
    }
    return static_cast<int64_t>(t * 1000.0);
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

    void setCurrentSource(const sourceKey &key, bool force) {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        if (key == m_current && !force) {
            return;
        }
        auto it = m_records.find(key);
        if (it == m_records.end()) {
            // A DJ or a relay that has sent no title of its own goes out
            // under the station's title, never under the one of whatever
            // was on the air before it.
            if (key.type != sourceType::dj && key.type != sourceType::relay) {
                return;
            }
            metadataRecord station;
            station.name = gConfig.streamtitle();
            station.isTitle() = true;
            it = m_records.emplace(key, station).first;
        }
        dispatchMetadata(it->second, key);
    }

    void setSourceMetadata(const metadataRecord &record, const sourceKey &key) {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_records[key] = record;
        dispatchMetadata(record, key);
    }

    void clearSourceMetadata(const sourceKey &key) {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_records.erase(key);
    }

    void resendCurrentTo(unsigned endpoint) {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        auto it = m_records.find(m_current);
        if (it == m_records.end() || activeSource() != m_current || endpoint >= m_sinks.size() ||
            endpoint >= m_encoders.size()) {
            return;
        }
        metadataRecord copy(it->second);
        // The title describes audio on its way already: the crossfaders'
        // hold is not waited for again.
        dispatchTo(endpoint, copy, 0.0, gConfig.sourceandendpointmanagerdebug(), true);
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
        m_endpointSendTimes.clear();
    }

    void clearSources() {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_records.clear();
        m_current = sourceKey::none();
        m_endpointSendTimes.clear();
    }

    void start() {
        clearSources();
        std::list<endpointInfo> endpoints;
        gConfig.getEndpointList(endpoints);
        // Not a fault of itself (a station may only record its DJs), but a
        // file cut short before its endpoint lines looks just like it.
        if (endpoints.empty())
            logWarning("[SOURCEANDENDPOINTMANAGER] No endpoints are configured: the station sends its audio to no "
                       "server (each outprotocol_N line makes endpoint N)");
        int n = 0;
        for (const endpointInfo &e : endpoints) {
            ++n;
            const std::string number = toString(n);
            const std::string refusal = encoderFactory::settingsRefusal(e.encoder);
            if (!refusal.empty()) {
                // Like a Zarnoph endpoint this build could not stream: this
                // endpoint stays silent and the others run.
                logError("[SOURCEANDENDPOINTMANAGER] Endpoint " + number + " (" +
                         ZEV_logger::cleanLogText(e.name.toStdString()) + ") is not started: " +
                         ZEV_logger::cleanLogText(refusal));
                continue;
            }
            std::unique_ptr<abstractEncoder> encoder = encoderFactory::makeThreaded(e.encoder);
            if (!encoder) {
                throw std::runtime_error("[SOURCEANDENDPOINTMANAGER] Unknown encoder type " +
                                         ZEV_logger::cleanLogText(e.encoder.type.toStdString()));
            }
            abstractEncoder &enc = *encoder;
            m_encoderThreads.push_back(std::move(encoder));
            logInfo("[SOURCEANDENDPOINTMANAGER] Encoder thread " + number + " starting");
            enc.start();

            logInfo("[SOURCEANDENDPOINTMANAGER] Broadcast thread " + number + " starting");
            // Protocols 2 and 3 are Zarnoph 2.0 and 2.1; every other value
            // streams as Ranzel 1.
            const outProtocol protocol = e.network.protocol;
            if (protocol == outProtocol::zarnoph20 || protocol == outProtocol::zarnoph21) {
                m_zarnophThreads.emplace_back(new Tthread<zarn2Broadcaster>(
                    e.network.ip, e.network.port, e.network.streamid, e.network.userid, e.network.password,
                    e.encoder.type, e.encoder.bitrate, e.network.radiometadata, e.network.newmetadata,
                    enc.outputBuffer(), protocol == outProtocol::zarnoph21, e.name));
                Tthread<zarn2Broadcaster> &zarnoph = *m_zarnophThreads.back();
                zarnoph.start();
                addEndpoint(zarnoph, enc);
                m_broadcasters.push_back(&zarnoph);
                m_broadcasterNames.push_back(e.name);
                m_broadcasterPositions.push_back(static_cast<unsigned>(n - 1));
                continue;
            }
            m_titleThreads.emplace_back(
                new Tthread<ranzelMetadata>(e.network.ip, e.network.port, e.network.password, e.name));
            Tthread<ranzelMetadata> &title = *m_titleThreads.back();
            addEndpoint(title, enc);
            title.start();
            m_streamThreads.emplace_back(new Tthread<ranzelStream>(e.network.ip, e.network.port,
                                                                   e.network.password, e.encoder.bitrate,
                                                                   e.encoder.type, enc.outputBuffer(), e.name));
            Tthread<ranzelStream> &stream = *m_streamThreads.back();
            const unsigned endpoint = static_cast<unsigned>(m_sinks.size() - 1);
            stream.setStreamUpHook([this, endpoint] { resendCurrentTo(endpoint); });
            stream.start();
            m_broadcasters.push_back(&stream);
            m_broadcasterNames.push_back(e.name);
            m_broadcasterPositions.push_back(static_cast<unsigned>(n - 1));
        }
        // Outputs configured and not one of them can run: the station would
        // run on silently, so the start fails instead.
        if (n > 0 && m_encoderThreads.empty()) {
            throw std::runtime_error("[SOURCEANDENDPOINTMANAGER] None of the " + toString(n) +
                                     " endpoints can start: the station has no output");
        }
    }

    void stop() {
        clearSources();
        for (auto &t : m_zarnophThreads) {
            if (t->started())
                t->join();
        }
        for (auto &t : m_titleThreads) {
            if (t->started())
                t->join();
        }
        for (auto &t : m_streamThreads) {
            if (t->started())
                t->join();
        }
        for (auto &e : m_encoderThreads)
            e->join();
        // No dispatch may reach a sink or an encoder about to go.
        clearEndpoints();
        m_broadcasters.clear();
        m_broadcasterNames.clear();
        m_broadcasterPositions.clear();
        m_titleThreads.clear();
        m_encoderThreads.clear();
        m_streamThreads.clear();
        m_zarnophThreads.clear();
    }

    unsigned broadcasterCount() const { return static_cast<unsigned>(m_broadcasters.size()); }

    baseBroadcaster *broadcaster(unsigned i) const {
        if (i >= m_broadcasters.size())
            throw std::runtime_error(std::string("broadcaster") + " index " + toString(i) + " out of range");
        return m_broadcasters[i];
    }

    baseBroadcaster *endpointBroadcaster(unsigned position) const {
        for (std::size_t i = 0; i < m_broadcasterPositions.size(); ++i) {
            if (m_broadcasterPositions[i] == position)
                return m_broadcasters[i];
        }
        return nullptr;
    }

    uniString::utf8 broadcasterName(unsigned i) const {
        if (i >= m_broadcasterNames.size())
            throw std::runtime_error(std::string("broadcaster") + " index " + toString(i) + " out of range");
        return m_broadcasterNames[i];
    }

    unsigned metadataSinkCount() const {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        return static_cast<unsigned>(m_sinks.size());
    }

    metadataSink *sinkAt(unsigned i) const {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        if (i >= m_sinks.size())
            throw std::runtime_error(std::string("metadata sink") + " index " + toString(i) + " out of range");
        return m_sinks[i];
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
    void dispatchMetadata(const metadataRecord &record, const sourceKey &key) {
        if (activeSource() != key) {
            return;  // stays stored until its source comes on air
        }
        m_current = key;
        metadataRecord copy(record);

        const decoderEncoderLink *link = decoderEncoderLink::instance();
        // The new title's audio, a song's or a live source's, is heard once
        // the audio the crossfaders hold back before it has gone out.
        const double held = link != nullptr ? link->heldSeconds() : 0.0;
        const bool debug = gConfig.sourceandendpointmanagerdebug();

        for (std::size_t i = 0; i < m_sinks.size() && i < m_encoders.size(); ++i)
            dispatchTo(i, copy, held, debug, false);
    }

    // Stamps the record with endpoint i's send time and hands it to its
    // sink. Requires m_lock.
    // again: for a server that lost its title (its stream connected again).
    void dispatchTo(std::size_t i, metadataRecord &copy, double heldSeconds, bool debug, bool again) {
        metadataSink &sink = *m_sinks[i];
        abstractEncoder &encoder = *m_encoders[i];

        const metadataSink::delay d = sink.queueDelay();
        const int64_t buffered = static_cast<int64_t>(d.bytes) + encoder.outputBuffer().stored();
        const double extra = d.seconds + heldSeconds;
        const int64_t offset = delayOffset(buffered, encoder.bitrate(), extra);

        // The time listeners of this endpoint hear the audio buffered now.
        // Titles come in the order of their audio, so a title is never due
        // before the one handed to this endpoint before it: the estimates
        // of what is buffered jitter (a relayed server's titles a quarter
        // second apart would otherwise overtake each other), and a title
        // due before an older one would have the older one sent after it,
        // over the newer audio. It is never due later than that older one
        // either, so a burst of titles costs at most the buffered delay:
        // titles due at once go out as one, the newest.
        int64_t send = steadyMilliseconds() + offset;
        if (i < m_endpointSendTimes.size())
            send = std::max(send, m_endpointSendTimes[i]);
        else
            m_endpointSendTimes.resize(i + 1, 0);
        m_endpointSendTimes[i] = send;
        m_lastSendTime = std::max(m_lastSendTime, send);
        copy.sendTime = send;

        if (debug) {
            logDebug("[SOURCEANDENDPOINTMANAGER] fn: " + ZEV_logger::cleanLogText(copy.name.toStdString()) +
                     " toffset:" + toString(offset));
        }
        if (again)
            sink.putMetadataAgain(copy);
        else
            sink.putMetadata(copy);
    }

    const liveSourceStatus &m_sources;

    // Guards every field below and every dispatch.
    mutable ZEV_namespace::mutex m_lock;
    // The latest record of every source.
    std::map<sourceKey, metadataRecord> m_records;
    // The key whose record was dispatched last.
    sourceKey m_current;
    // The latest send time handed to any sink, reported only; never reset.
    int64_t m_lastSendTime = 0;
    // The latest send time handed to endpoint i's sink, by endpoint; no
    // title of that endpoint is due before it. Forgotten with the endpoints
    // and the sources.
    std::vector<int64_t> m_endpointSendTimes;
    // Views of endpoint i's sink and encoder, in endpoint order.
    std::vector<metadataSink *> m_sinks;
    std::vector<abstractEncoder *> m_encoders;

    // The endpoint threads of the run, owned here (changed by start and stop
    // only, on the run method's thread; read without the lock in between).
    std::vector<std::unique_ptr<abstractEncoder>> m_encoderThreads;
    std::vector<std::unique_ptr<Tthread<ranzelMetadata>>> m_titleThreads;
    std::vector<std::unique_ptr<Tthread<ranzelStream>>> m_streamThreads;
    std::vector<std::unique_ptr<Tthread<zarn2Broadcaster>>> m_zarnophThreads;
    std::vector<baseBroadcaster *> m_broadcasters;
    std::vector<uniString::utf8> m_broadcasterNames;  // the endpoint each was started for
    std::vector<unsigned> m_broadcasterPositions;     // its position in the endpoint list, from 0
};

sourceAndEndpointManager::sourceAndEndpointManager(const liveSourceStatus &sources) : m_impl(new impl(sources)) {}

sourceAndEndpointManager::~sourceAndEndpointManager() = default;

sourceKey sourceAndEndpointManager::activeSource() const { return m_impl->activeSource(); }

void sourceAndEndpointManager::setCurrentSource(const sourceKey &key, bool force) {
    m_impl->setCurrentSource(key, force);
}

void sourceAndEndpointManager::setSourceMetadata(const metadataRecord &record, const sourceKey &key) {
    m_impl->setSourceMetadata(record, key);
}

void sourceAndEndpointManager::clearSourceMetadata(const sourceKey &key) { m_impl->clearSourceMetadata(key); }

void sourceAndEndpointManager::resendCurrentTo(unsigned endpoint) { m_impl->resendCurrentTo(endpoint); }

void sourceAndEndpointManager::start() { m_impl->start(); }

void sourceAndEndpointManager::stop() { m_impl->stop(); }

unsigned sourceAndEndpointManager::broadcasterCount() const { return m_impl->broadcasterCount(); }

baseBroadcaster *sourceAndEndpointManager::broadcaster(unsigned i) const { return m_impl->broadcaster(i); }

uniString::utf8 sourceAndEndpointManager::broadcasterName(unsigned i) const { return m_impl->broadcasterName(i); }

baseBroadcaster *sourceAndEndpointManager::endpointBroadcaster(unsigned position) const {
    return m_impl->endpointBroadcaster(position);
}

unsigned sourceAndEndpointManager::metadataSinkCount() const { return m_impl->metadataSinkCount(); }

metadataSink *sourceAndEndpointManager::sinkAt(unsigned i) const { return m_impl->sinkAt(i); }

void sourceAndEndpointManager::addEndpoint(metadataSink &sink, abstractEncoder &encoder) {
    m_impl->addEndpoint(sink, encoder);
}

void sourceAndEndpointManager::clearEndpoints() { m_impl->clearEndpoints(); }

void sourceAndEndpointManager::clearSources() { m_impl->clearSources(); }

sourceKey sourceAndEndpointManager::currentSource() const { return m_impl->currentSource(); }

int64_t sourceAndEndpointManager::lastSendTime() const { return m_impl->lastSendTime(); }
