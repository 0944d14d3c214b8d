/*
 * Holds the input and output buffers of the kit: an access unit collects the bytes of one encoded
 * frame, and a composition unit holds decoded interleaved samples plus the channel count, frames
 * per channel and rate that the decoder writes into it and property() reports.
 */
#include "platform/aacDecoderKit.h"

#include <cstring>

// The buffers; the decoder itself is fdk-aac's (aacDecoderKitFdk.cpp) or, in
// a build without it, FAAD2's (aacDecoderKitFaad.cpp).

namespace aacDecoderKit {

accessUnit::accessUnit(size_t capacity) : m_bytes(capacity) {}

void accessUnit::reset() { m_size = 0; }

status accessUnit::fill(const uint8_t *data, size_t count)
{
    if (count > 0 && data == nullptr)
        return errorBadArgument;
    // Written as a subtraction so that m_size + count cannot overflow; with capacity 8192, size
    // 8000 and count 200, 200 > 192 fails and the buffer keeps its 8000 bytes.
    if (count > m_bytes.size() - m_size)
        return errorTooSmall;
    if (count > 0)
        std::memcpy(m_bytes.data() + m_size, data, count);
    m_size += count;
    return ok;
}

status compositionUnit::create(int32_t channels, int32_t samplesPerChannel, int32_t sampleRate,
                               int32_t reserved1, int32_t reserved2)
{
    if (channels <= 0 || samplesPerChannel <= 0 || sampleRate <= 0 || reserved1 < 0 ||
        reserved2 < 0)
        return errorBadArgument;
    m_samples.assign(static_cast<size_t>(channels) * static_cast<size_t>(samplesPerChannel), 0);
    m_channels = channels;
    // Zero until a decode writes frames, although the buffer already has room for
    // samplesPerChannel of them.
    m_samplesPerChannel = 0;
    m_sampleRate = sampleRate;
    return ok;
}

void compositionUnit::reset() { m_samplesPerChannel = 0; }

status compositionUnit::property(int32_t id, int32_t &value) const
{
    switch (id) {
    case propChannels:
        value = m_channels;
        return ok;
    case propSamplesPerChannel:
        value = m_samplesPerChannel;
        return ok;
    case propSampleRate:
        value = m_sampleRate;
        return ok;
    default:
        return errorUnknownProperty;
    }
}

} // namespace aacDecoderKit
