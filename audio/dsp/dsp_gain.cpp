/*
 * Implements the gain stage. setGain turns a dB value into a linear factor. convertInPlace scales
 * and clamps the samples; with the ceiling armed, it first lowers the factor for a block that
 * would clip. convert copies the input to out and then converts it in place there.
 */
#include "audio/dsp/dsp_gain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "foundation/logger.h"

void dsp_gain::setGain(bool enabled, double gainDb) {
    // Example: 6 dB gives a factor of about 1.995, and -6 dB about 0.501. A huge gain such as 7000
    // dB makes pow overflow to infinity, which switches the stage off.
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

void dsp_gain::setCeiling(bool on, const std::string &song, bool alreadySaid) {
    m_ceiling = on;
    m_song = song;
    m_said = alreadySaid;
}

std::string dsp_gain::dbText(double gainDb) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.2f", gainDb);
    std::string out(text);
    // "+12.00" reads "+12", "+0.00" reads "0".
    while (out.size() > 1 && out.back() == '0' && out.find('.') != std::string::npos) out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
    if (out == "+0" || out == "-0") out = "0";
    return out;
}

std::uint32_t dsp_gain::convertInPlace(int, int, std::int16_t *samples, std::uint32_t bytes) {
    if (bytes % 2 != 0) throw std::runtime_error("convertInPlace can only except 16 bit values");
    // Only a factor above 1 can push a sample past full scale.
    if (m_ceiling && m_factor > 1.0) {
        int largest = 0;
        // The absolute value is taken as an int, so -32768 becomes 32768 without overflowing
        // int16_t.
        for (std::uint32_t i = 0; i < bytes / 2; ++i) largest = std::max(largest, std::abs(int{samples[i]}));
        if (largest > 0 && largest * m_factor > 32767.0) {
            const double before = m_gain;
            // Example: largest 20000 at factor 2 (about 6.02 dB) would give 40000, so the factor
            // becomes 1.63835, about 4.29 dB. It stays there until the next setGain.
            m_factor = 32767.0 / largest;
            m_gain = 20.0 * std::log10(m_factor);
            if (!m_said) {
                m_said = true;
                logInfo("[REPLAYGAIN] Gain of " + ZEV_logger::cleanLogText(m_song) + " lowered from " +
                        dbText(before) + " dB to " + dbText(m_gain) +
                        " dB for the rest of the song: its audio reached full scale");
            }
        }
    }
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
    // A null out is the size query of the two-call protocol in dspMgr::run.
    if (out == nullptr) return inBytes;
    if (inBytes > 0) std::memcpy(out, in, inBytes);
    return convertInPlace(sampleRate, channels, out, inBytes);
}
