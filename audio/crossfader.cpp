#include "audio/crossfader.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "foundation/logger.h"

namespace {

constexpr std::uint64_t maxDelayBytes = std::uint64_t(1) << 31;

std::int16_t loadSample(const char *p) {
    std::int16_t s;
    std::memcpy(&s, p, sizeof s);
    return s;
}

void storeSample(char *p, std::int16_t s) { std::memcpy(p, &s, sizeof s); }

std::int16_t clamp16(double v) {
    // Truncation toward zero first, as the integer conversion would do.
    const double t = v < 0 ? -static_cast<double>(static_cast<std::int64_t>(-v))
                           : static_cast<double>(static_cast<std::int64_t>(v));
    return static_cast<std::int16_t>(std::max(-32768.0, std::min(32767.0, t)));
}

} // namespace

crossfader::crossfader(int seconds, int sampleRate, int channels) {
    reset(seconds, sampleRate, channels);
}

crossfader::~crossfader() {
    const auto secondsOf = [this](std::uint64_t bytes) {
        return static_cast<double>(bytes) / m_sampleRate / m_channels * 0.5;
    };
    std::ostringstream line;
    line << "[CROSSFADER] in=" << secondsOf(m_bytesIn) << " out=" << secondsOf(m_bytesOut);
    logInfo(line.str());
}

void crossfader::reset(int seconds, int sampleRate, int channels) {
    if (sampleRate <= 0 || (channels != 1 && channels != 2)) {
        throw std::runtime_error("reset unsupported PCM format " + std::to_string(sampleRate) +
                                 "/" + std::to_string(channels) +
                                 " (rate must be above 0 and channels 1 or 2)");
    }
    const std::uint64_t bytes =
        seconds > 0 ? std::uint64_t(seconds) * 2u * std::uint64_t(sampleRate) * std::uint64_t(channels)
                    : 0;
    if (bytes > maxDelayBytes) {
        throw std::runtime_error("reset cross-fade delay too long (" + std::to_string(bytes) +
                                 " bytes for " + std::to_string(seconds) + " s)");
    }
    m_sampleRate = sampleRate;
    m_channels = channels;
    m_seconds = seconds;
    m_capacity = static_cast<std::uint32_t>(bytes);
    m_fadeLeft = 0;
    m_delayLine.resize(m_capacity);
}

void crossfader::startFade() {
    m_fadeLeft = static_cast<std::uint32_t>(
        std::min<std::size_t>(m_capacity, m_delayLine.count()));
}

std::uint32_t crossfader::process(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                                  std::uint32_t outMax) {
    if (outMax < inBytes) {
        throw std::runtime_error("process output room too small (" + std::to_string(outMax) +
                                 " bytes for " + std::to_string(inBytes) + " bytes of input)");
    }
    m_bytesIn += inBytes;
    std::uint32_t r;
    if (m_capacity == 0) {
        r = inBytes;
        if (r > 0) std::memcpy(out, in, r);
    } else {
        r = fadeAndDelay(reinterpret_cast<const char *>(in), inBytes, reinterpret_cast<char *>(out));
    }
    m_bytesOut += r;
    return r;
}

// Every byte taken either mixes with one held byte (the fade) or pushes one
// held byte out once the line is full, so the output never exceeds the input.
std::uint32_t crossfader::fadeAndDelay(const char *in, std::uint32_t inBytes, char *out) {
    std::uint32_t r = 0;
    const auto held = [this] { return static_cast<std::uint32_t>(m_delayLine.count()); };

    if (m_fadeLeft > held()) m_fadeLeft = held();
    if (m_fadeLeft > 0) {
        const std::uint32_t n = std::min(m_fadeLeft, inBytes);
        m_delayLine.readTHROW(out, n);
        // Weights per sample position (not per frame), from the fade's state
        // before this call.
        const std::uint32_t capacitySamples = m_capacity / 2;
        const double c = capacitySamples;
        const std::int64_t f = m_fadeLeft / 2;
        for (std::uint32_t i = 0; i < n / 2; ++i) {
            const double x = static_cast<double>(f - std::int64_t(i)) / c;
            const double mixed =
                loadSample(out + 2 * i) * x + loadSample(in + 2 * i) * (1.0 - x);
            storeSample(out + 2 * i, clamp16(mixed));
        }
        m_fadeLeft -= n;
        inBytes -= n;
        r = n;
        in += n;
        out += n;
    }

    while (inBytes > 0) {
        if (m_delayLine.isFull()) {
            const std::uint32_t m = std::min(held(), inBytes);
            m_delayLine.readTHROW(out, m);
            r += m;
            out += m;
        }
        const std::uint32_t w =
            std::min(inBytes, static_cast<std::uint32_t>(m_delayLine.freeSpace()));
        m_delayLine.writeTHROW(in, w);
        inBytes -= w;
        in += w;
    }
    return r;
}
