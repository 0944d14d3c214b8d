#include "audio/dsp/dsp_gain.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

void dsp_gain::setGain(bool enabled, double gainDb) {
    const double factor = std::pow(10.0, gainDb / 20.0);
    if (!std::isfinite(gainDb) || !std::isfinite(factor)) {
        m_enabled = false;
        m_gain = 0.0;
        m_factor = 1.0;
        return;
    }
    m_enabled = enabled;
    m_gain = gainDb;
    m_factor = factor;
}

std::uint32_t dsp_gain::convertInPlace(int, int, std::int16_t *samples, std::uint32_t bytes) {
    if (bytes % 2 != 0) throw std::runtime_error("convertInPlace can only except 16 bit values");
    for (std::uint32_t i = 0; i < bytes / 2; ++i) {
        // Clamped while still a double, so no gain can overflow the conversion.
        const double v = std::trunc(samples[i] * m_factor);
        samples[i] = static_cast<std::int16_t>(v > 32767.0 ? 32767.0 : (v < -32768.0 ? -32768.0 : v));
    }
    return bytes;
}

std::uint32_t dsp_gain::convert(int sampleRate, int channels, const std::int16_t *in,
                                std::uint32_t inBytes, int &outSampleRate, int &outChannels,
                                std::int16_t *out, std::uint32_t &outBytes) {
    if (inBytes % 2 != 0) throw std::runtime_error("convert can only except 16 bit values");
    outSampleRate = sampleRate;
    outChannels = channels;
    outBytes = inBytes;
    if (out == nullptr) return inBytes;
    if (inBytes > 0) std::memcpy(out, in, inBytes);
    return convertInPlace(sampleRate, channels, out, inBytes);
}
