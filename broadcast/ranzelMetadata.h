#pragma once
// The title sender of one Ranzel 1 endpoint, as the source and endpoint
// manager sees it: a metadataSink that queues timed records for the
// endpoint's server.
//
// Its queue delay is a fixed estimate: 28000 bytes of encoded audio between
// the sender and the listener whatever the bit rate, plus the option
// ranzelmetadatafudgefactor in seconds.
//
// Thread-safe as a metadataSink.

#include <cstdint>

#include "broadcast/metadataSink.h"
#include "broadcast/metadataSinkQueue.h"
#include "foundation/uniString.h"

class ranzelMetadata : public metadataSink {
public:
    // The fixed byte estimate of queueDelay().
    static constexpr int32_t estimatedQueueBytes = 28000;

    // The endpoint's server address, port and password, fixed for the
    // object's life.
    ranzelMetadata(const uniString::utf8 &host, int32_t port, const uniString::utf8 &password);

    void putMetadata(const metadataRecord &record) override;
    metadataRecord currentMetadata() const override;
    // {28000, ranzelmetadatafudgefactor}.
    delay queueDelay() const override;
    // {0, 0.0}: the updater holds no audio.
    delay queueDelayRaw() const override;

protected:
    const uniString::utf8 m_host;
    const int32_t m_port;
    const uniString::utf8 m_password;
    metadataSinkQueue m_queue;
};
