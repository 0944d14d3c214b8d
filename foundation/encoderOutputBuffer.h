#pragma once
// An encoder's output ring: the encoder thread writes encoded bytes, the
// endpoint's sender reads them. Besides the ring it carries the encoder's
// measured output bit rate under a lock of its own, so that reading the rate
// never waits for a copy into or out of the ring. Thread-safe.

#include <cstdint>

#include "foundation/circularBuffer.h"
#include "foundation/syncObjects.h"

class encoderOutputBuffer : public circularBuffer<char, ZEV_namespace::mutex> {
public:
    // The capacity every encoder uses: 256 KiB.
    static constexpr uint32_t standardCapacity = 262144;

    explicit encoderOutputBuffer(uint32_t capacity = standardCapacity);

    // The measured bit rate; -1.0 until the encoder has set one (senders then
    // use the endpoint's configured bit rate).
    double bitrate() const;
    void setBitrate(double bitsPerSecond);

private:
    mutable ZEV_namespace::mutex m_bitrateLock;  // guards m_bitrate only
    double m_bitrate = -1.0;
};
