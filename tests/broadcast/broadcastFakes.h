#pragma once
// Stand-ins for the broadcasting tests: an encoder whose output ring and bit
// rate the test sets, a metadata sink that records what it is handed and
// reports the queue delay the test chose, and live sources the test
// switches on and off.

#include <string>
#include <vector>

#include "audio/encoders/encoderBase.h"
#include "broadcast/baseBroadcaster.h"
#include "broadcast/metadataSink.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/syncObjects.h"

namespace broadcasttest {

class fakeEncoder : public abstractEncoder {
public:
    explicit fakeEncoder(int32_t bitRate) : m_bitRate(bitRate) {}
    void start() override {}
    int join() override { return 0; }
    encoderOutputBuffer &outputBuffer() override { return m_ring; }
    int32_t bitrate() const override { return m_bitRate; }

    // Puts n bytes into the output ring.
    void fill(uint32_t n) {
        const std::string bytes(n, 'x');
        m_ring.write(bytes.data(), n);
    }

private:
    int32_t m_bitRate;
    encoderOutputBuffer m_ring;
};

class fakeSink : public metadataSink {
public:
    fakeSink(int32_t bytes = 0, double seconds = 0.0) {
        m_delay.bytes = bytes;
        m_delay.seconds = seconds;
    }
    void putMetadata(const metadataRecord &record) override {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_received.push_back(record);
    }
    metadataRecord currentMetadata() const override { return metadataRecord(); }
    delay queueDelay() const override { return m_delay; }
    delay queueDelayRaw() const override { return delay(); }

    std::vector<metadataRecord> received() const {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        return m_received;
    }
    void clear() {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_received.clear();
    }

private:
    delay m_delay;
    mutable ZEV_namespace::mutex m_lock;
    std::vector<metadataRecord> m_received;
};

class fakeSources : public liveSourceStatus {
public:
    bool captureActive() const override { return capture; }
    bool activeDJ(uniString::utf8 &name) const override {
        if (dj.empty())
            return false;
        name = dj;
        return true;
    }
    bool relayActive() const override { return relay; }

    bool capture = false;
    uniString::utf8 dj;  // empty: no DJ on air
    bool relay = false;
};

// A sender with nothing but the base.
class fakeBroadcaster : public baseBroadcaster {
public:
    using baseBroadcaster::baseBroadcaster;
    std::string protocolName() const override { return "Ranzel 1.0"; }
};

// A record named after a song.
inline metadataRecord songRecord(const std::string &name) {
    metadataRecord r;
    r.name = name;
    return r;
}

} // namespace broadcasttest
