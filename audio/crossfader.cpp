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
    m_fadeOut.clear();
    m_fadeMixed = 0;
    m_songBytes = 0;
    m_delayLine.resize(m_capacity);
}

void crossfader::startSong(double songSeconds, bool fade) {
    if (m_capacity == 0) return;
    finishFade();
    const std::uint64_t frameBytes = 2u * std::uint64_t(m_channels);
    const std::uint64_t second = frameBytes * std::uint64_t(m_sampleRate);
    const std::uint64_t oldFull = m_songBytes;
    m_songBytes = 0;
    if (!fade) return;

    // What the old song can give: its audio at full level still held, less
    // one second it keeps to itself.
    std::uint64_t f = std::min<std::uint64_t>(m_capacity, std::min<std::uint64_t>(oldFull, m_delayLine.count()));
    f = oldFull > second ? std::min(f, oldFull - second) : 0;
    // What the new song can give: half of it, and all but one second.
    if (songSeconds > 0) {
        const double newBytes = std::min(songSeconds * static_cast<double>(second), 1e18);
        const std::uint64_t n = static_cast<std::uint64_t>(newBytes);
        f = std::min(f, n / 2);
        f = n > second ? std::min(f, n - second) : 0;
    }
    f -= f % frameBytes;
    if (f == 0 || f < std::uint64_t(minimumFadeSeconds) * second) return;
    m_fadeOut.resize(static_cast<std::size_t>(f));
    m_delayLine.takeNewestTHROW(m_fadeOut.data(), m_fadeOut.size());
    m_fadeMixed = 0;
}

void crossfader::finishFade() {
    char silence[4096] = {};
    char mixed[sizeof silence];
    // The line held all of this before the fade took it out, so it fits
    // (short of a stray byte taken meanwhile, which costs the last one).
    while (fadeLeft() > 1) {
        const std::uint32_t n = std::min<std::uint32_t>(
            {fadeLeft(), static_cast<std::uint32_t>(sizeof mixed), static_cast<std::uint32_t>(m_delayLine.freeSpace())}) & ~1u;
        if (n == 0) break;
        mix(silence, n, mixed);
        m_delayLine.writeTHROW(mixed, n);
    }
    m_fadeOut.clear();
    m_fadeMixed = 0;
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

// Weights per sample position (not per frame): the old sample at position i
// of a fade of F samples weighs (F - i) / F.
void crossfader::mix(const char *in, std::uint32_t n, char *mixed) {
    const std::size_t samples = m_fadeOut.size() / 2;  // 16-bit samples in the fade
    const double f = static_cast<double>(samples);
    const std::int64_t first = m_fadeMixed / 2;
    const char *old = m_fadeOut.data() + m_fadeMixed;
    for (std::uint32_t i = 0; i < n / 2; ++i) {
        const double x = static_cast<double>(static_cast<std::int64_t>(f) - first - std::int64_t(i)) / f;
        const double v = loadSample(old + 2 * i) * x + loadSample(in + 2 * i) * (1.0 - x);
        storeSample(mixed + 2 * i, clamp16(v));
    }
    m_fadeMixed += n;
    if (fadeLeft() == 0) {
        m_fadeOut.clear();
        m_fadeMixed = 0;
    }
}

// Every byte written pushes at most one held byte out, once the line is
// full, so the output never exceeds the input.
std::uint32_t crossfader::push(const char *data, std::uint32_t n, char *out) {
    std::uint32_t r = 0;
    while (n > 0) {
        if (m_delayLine.isFull()) {
            const std::uint32_t m = std::min(static_cast<std::uint32_t>(m_delayLine.count()), n);
            m_delayLine.readTHROW(out + r, m);
            r += m;
        }
        const std::uint32_t w = std::min(n, static_cast<std::uint32_t>(m_delayLine.freeSpace()));
        m_delayLine.writeTHROW(data, w);
        n -= w;
        data += w;
    }
    return r;
}

std::uint32_t crossfader::fadeAndDelay(const char *in, std::uint32_t inBytes, char *out) {
    std::uint32_t r = 0;
    char mixed[4096];
    while (inBytes > 0) {
        // The fade takes whole samples; a stray byte goes on as it is.
        const std::uint32_t n = std::min<std::uint32_t>({fadeLeft(), inBytes, sizeof mixed}) & ~1u;
        if (n > 0) {
            mix(in, n, mixed);
            r += push(mixed, n, out + r);
            in += n;
            inBytes -= n;
            continue;
        }
        const std::uint32_t plain = fadeLeft() > 0 ? std::min<std::uint32_t>(inBytes, 1) : inBytes;
        m_songBytes += plain;
        r += push(in, plain, out + r);
        in += plain;
        inBytes -= plain;
    }
    return r;
}
