#include "audio/resample/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "audio/resample/resamplerTable.h"
#include "foundation/logger.h"
#include "config/config.h"

namespace {

// Once the frame counters pass this, the position is moved back by the frames
// already consumed; the arithmetic stays exact and the 64-bit numerator can
// never overflow however long the stream runs.
constexpr std::int64_t rebaseFrames = std::int64_t(1) << 32;

} // namespace

bool resampler::supportedFormat(int rate, int channels) {
    return rate > 0 && (channels == 1 || channels == 2);
}

std::string resampler::formatText(int rate, int channels) {
    return std::to_string(rate) + "/" + std::to_string(channels);
}

resampler::resampler(int inRate, int inChannels, int outRate, int outChannels) {
    configure(inRate, inChannels, outRate, outChannels);
}

resampler::~resampler() {
    std::ostringstream line;
    line << "[RESAMPLER] tIn=" << m_secondsIn << " tOut=" << m_secondsOut << " bIn=" << m_bytesIn
         << " bOut=" << m_bytesOut;
    logInfo(line.str());
}

void resampler::configure(int inRate, int inChannels, int outRate, int outChannels) {
    if (!supportedFormat(inRate, inChannels) || !supportedFormat(outRate, outChannels)) {
        throw std::runtime_error("configure unsupported PCM format " + formatText(inRate, inChannels) +
                                 " -> " + formatText(outRate, outChannels) +
                                 " (rates must be above 0 and channels 1 or 2)");
    }
    if (inRate == m_inRate && inChannels == m_inChannels && outRate == m_outRate &&
        m_outChannels != 0) {
        return;
    }
    m_copy = (inRate == outRate && inChannels == outChannels);
    logInfo(std::string("[RESAMPLER] ") + (m_copy ? "Deactivated " : "Resampling ") +
                 formatText(inRate, inChannels) + " == " + formatText(outRate, outChannels));
    m_inRate = inRate;
    m_inChannels = inChannels;
    m_outRate = outRate;
    m_outChannels = outChannels;
    m_step = rational(inRate, outRate);

    std::memset(m_history, 0, sizeof m_history);
    m_target = 0;
    m_consumed = 0;
    m_position = rational();
    m_fraction = rational();
    m_waitingForInput = false;
}

void resampler::setInputFormat(int inRate, int inChannels) {
    if (inRate != m_inRate || inChannels != m_inChannels) {
        configure(inRate, inChannels, m_outRate, m_outChannels);
    }
}

std::uint32_t resampler::process(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                                 std::uint32_t outMax) {
    m_bytesIn += inBytes;
    m_secondsIn += static_cast<double>(inBytes) / m_inChannels * 0.5 / m_inRate;
    const std::uint32_t result =
        m_copy ? _nullFunc(in, inBytes, out, outMax) : _resampler(in, inBytes, out, outMax);
    m_bytesOut += result;
    m_secondsOut += static_cast<double>(result) / m_outChannels * 0.5 / m_outRate;
    return result;
}

std::uint32_t resampler::_nullFunc(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                                   std::uint32_t outMax) {
    if (outMax < inBytes) throw std::runtime_error("_nullFunc output limit exceeded");
    if (inBytes > 0) std::memcpy(out, in, inBytes);
    return inBytes;
}

std::int32_t resampler::interpolate(int channel, int k) const {
    const std::int32_t *h = m_history[channel];
    const std::int32_t *t = resamplerTable::coefficients[k];
    const std::int32_t sum = h[0] * t[0] + h[1] * t[1] + h[2] * t[2] + h[3] * t[3];
    // Dividing by the row's own sum gives every phase a gain of exactly one,
    // so a resampled song keeps the level it has at the output's rate; the
    // few peaks the kernel's overshoot lifts past the 16-bit range are
    // clamped.
    const std::int32_t rowSum = t[0] + t[1] + t[2] + t[3];
    const double value = std::round(static_cast<double>(sum) / rowSum);
    return static_cast<std::int32_t>(std::clamp(value, -32768.0, 32767.0));
}

std::uint32_t resampler::_resampler(const std::int16_t *in, std::uint32_t inBytes,
                                    std::int16_t *out, std::uint32_t outMax) {
    if (inBytes == 0) return 0;
    if (m_consumed >= rebaseFrames) {
        m_position -= m_consumed;
        m_target -= m_consumed;
        m_consumed = 0;
    }
    // Whole frames only: a trailing partial frame is never read.
    std::uint32_t framesLeft = inBytes / (2u * static_cast<std::uint32_t>(m_inChannels));
    const std::uint32_t outLimit = outMax / 2;
    std::uint32_t produced = 0;

    while (framesLeft > 0) {
        if (!m_waitingForInput) {
            m_position += m_step;
            m_target = m_position.whole();
            m_fraction = m_position - m_target;
        }
        m_waitingForInput = false;

        while (m_target > m_consumed) {
            if (framesLeft == 0) {
                m_waitingForInput = true;  // the frame comes with the next call
                break;
            }
            ++m_consumed;
            for (int c = 0; c < m_inChannels; ++c) {
                std::int32_t *h = m_history[c];
                h[0] = h[1];
                h[1] = h[2];
                h[2] = h[3];
                h[3] = in[c];
            }
            in += m_inChannels;
            --framesLeft;
        }
        if (m_waitingForInput) break;

        if (produced + static_cast<std::uint32_t>(m_outChannels) > outLimit) {
            throw std::runtime_error("_resampler output limit exceeded");
        }
        int k = static_cast<int>(static_cast<float>(m_fraction.toDouble()) * 128.0f);
        if (k > resamplerTable::phases - 1) k = resamplerTable::phases - 1;
        const std::int32_t left = interpolate(0, k);
        if (m_inChannels == 1) {
            out[produced++] = static_cast<std::int16_t>(left);
            if (m_outChannels == 2) out[produced++] = static_cast<std::int16_t>(left);
        } else {
            const std::int32_t right = interpolate(1, k);
            if (m_outChannels == 2) {
                out[produced++] = static_cast<std::int16_t>(left);
                out[produced++] = static_cast<std::int16_t>(right);
            } else {
                out[produced++] = static_cast<std::int16_t>((left + right) / 2);
            }
        }
    }

    const std::uint32_t result = produced * 2;
    if (gConfig.resamplerdebug()) {
        logDebug("[RESAMPLER] " + formatText(m_inRate, m_inChannels) + "->" +
                      formatText(m_outRate, m_outChannels) + " " + std::to_string(inBytes) + "->" +
                      std::to_string(result));
    }
    return result;
}
