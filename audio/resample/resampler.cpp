/*
 * Converts interleaved 16-bit PCM in one of three modes chosen by configure(): plain copy, channel
 * mixing at equal rates, or polyphase filtering. In filter mode, process() hands each block to
 * _resampler(), which appends whole frames to the float histories and calls produce() to write
 * every output whose taps are all present. compact() slides the frames still needed to the front
 * when the histories fill. m_base, m_held and m_start place the histories in the stream, and
 * m_phase / m_up gives the next output's fraction of a frame; flush() pads with silence to release
 * the held outputs, and resetStream() then starts anew.
 */
#include "audio/resample/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>

#include "audio/resample/filterCache.h"
#include "audio/resample/polyphaseFilter.h"
#include "config/config.h"
#include "foundation/logger.h"

namespace {

// Input frames the histories take beyond the filter's length before the
// frames no longer needed are moved out: one move of the filter's length per
// this many frames.
constexpr std::size_t historySpareFrames = 2048;

// A filtered value as a 16-bit sample: rounded to the nearest, clamped.
std::int16_t toSample(float v) {
    // The clamps come before the cast, as converting a float outside the int16_t range is
    // undefined; rounding is half away from zero, so 2.5 gives 3 and -2.5 gives -3.
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(v < 0 ? v - 0.5f : v + 0.5f);
}

} // namespace

bool resampler::supportedFormat(int rate, int channels) {
    return rate >= minRate && (channels == 1 || channels == 2);
}

std::string resampler::formatText(int rate, int channels) {
    return std::to_string(rate) + "/" + std::to_string(channels);
}

// m_outChannels is still 0 here, so configure() cannot take its early return and always sets the
// mode up.
resampler::resampler(int inRate, int inChannels, int outRate, int outChannels, filterCache *filters)
    : m_filters(filters) {
    configure(inRate, inChannels, outRate, outChannels);
}

resampler::~resampler() {
    std::ostringstream line;
    line << "[RESAMPLER] tIn=" << m_secondsIn << " tOut=" << m_secondsOut << " bIn=" << m_bytesIn
         << " bOut=" << m_bytesOut;
    logInfo(line.str());
}

void resampler::configure(int inRate, int inChannels, int outRate, int outChannels) {
    // Validation comes first, so a throw leaves every member untouched.
    if (!supportedFormat(inRate, inChannels) || !supportedFormat(outRate, outChannels)) {
        throw std::runtime_error("configure unsupported PCM format " + formatText(inRate, inChannels) +
                                 " -> " + formatText(outRate, outChannels) +
                                 " (rates must be at least " + std::to_string(minRate) + " Hz and channels 1 or 2)");
    }
    // m_outChannels is 0 only before the first successful configure(); output channels are not
    // compared.
    if (inRate == m_inRate && inChannels == m_inChannels && outRate == m_outRate &&
        m_outChannels != 0) {
        return;
    }
    // A rate difference decides first: 44100/2 to 48000/1 is filter mode, with the mixdown done
    // inside _resampler().
    const mode chosen = inRate != outRate ? mode::filter : inChannels != outChannels ? mode::channels : mode::copy;
    // Returning from copy mode to the pair in m_current reuses its filter without a new design.
    if (chosen == mode::filter && (inRate != m_current.inRate || outRate != m_current.outRate)) {
        if (inRate == m_previous.inRate && outRate == m_previous.outRate) {
            // Swapping keeps the displaced filter as m_previous, so alternating between pairs A
            // and B designs each only once.
            std::swap(m_current, m_previous);
        } else {
            // Made before anything changes, so a failure leaves the object
            // as it was.
            madeFilter made{inRate, outRate,
                            m_filters != nullptr ? m_filters->get(inRate, outRate)
                                                 : std::make_shared<const polyphaseFilter>(inRate, outRate)};
            // The old m_previous is released here; with a cache, its entry expires once no other
            // holder remains.
            m_previous = std::move(m_current);
            m_current = std::move(made);
        }
        m_filter = m_current.filter.get();
        // For example, 44100 to 48000 gives a divisor of 300, m_up 160 and m_down 147: each output
        // advances 147/160 of an input frame.
        const std::int64_t divisor = std::gcd(inRate, outRate);
        m_up = outRate / divisor;
        m_down = inRate / divisor;
    }
    logInfo(std::string("[RESAMPLER] ") + (chosen == mode::copy ? "Deactivated " : "Resampling ") +
            formatText(inRate, inChannels) + " == " + formatText(outRate, outChannels));
    m_mode = chosen;
    m_inRate = inRate;
    m_inChannels = inChannels;
    m_outRate = outRate;
    m_outChannels = outChannels;
    // Two lanes only for stereo to stereo; with a mono side, a single lane is filtered and then
    // copied or was mixed down.
    m_lanes = inChannels == 2 && outChannels == 2 ? 2 : 1;
    // Comes last because resetStream() reads m_mode and m_filter.
    resetStream();
}

void resampler::setInputFormat(int inRate, int inChannels) {
    if (inRate != m_inRate || inChannels != m_inChannels) {
        configure(inRate, inChannels, m_outRate, m_outChannels);
    }
}

void resampler::resetStream() {
    m_phase = 0;
    m_start = 0;
    if (m_mode != mode::filter) {
        m_held = 0;
        m_base = 0;
        for (std::vector<float> &h : m_history) {
            h.clear();
            h.shrink_to_fit();
        }
        return;
    }
    // The first output stands at frame 0, the tap half a filter before it
    // on silence.
    const int taps = m_filter->taps();
    // With 104 taps, 51 zero frames are held and m_base is -51, so nextOutputFrame() is -51 + 0 +
    // 52 - 1 = 0, the first input frame.
    const std::size_t before = static_cast<std::size_t>(taps / 2 - 1);
    for (int lane = 0; lane < 2; ++lane) {
        std::vector<float> &h = m_history[lane];
        if (lane < m_lanes) {
            // Each history gets taps + historySpareFrames slots; _resampler() takes this size as
            // its fixed capacity.
            h.assign(static_cast<std::size_t>(taps) + historySpareFrames, 0.0f);
        } else {
            h.clear();
            h.shrink_to_fit();
        }
    }
    m_held = before;
    m_base = -static_cast<std::int64_t>(before);
}

std::int64_t resampler::nextOutputFrame() const {
    return m_base + static_cast<std::int64_t>(m_start) + m_filter->taps() / 2 - 1;
}

std::uint32_t resampler::heldOutputFrames() const {
    if (m_mode != mode::filter) return 0;
    // Outputs still due stand before the end of the input taken: their
    // times m_phase / m_up, (m_phase + m_down) / m_up, ... frames after
    // nextOutputFrame() lie below the frames taken.
    const std::int64_t ahead = m_base + static_cast<std::int64_t>(m_held) - nextOutputFrame();
    // Outputs lie at phases m_phase, m_phase + m_down, ... (in 1/m_up frames), and those below
    // ahead * m_up are due. For example, ahead 100, m_up 160, m_down 147 and m_phase 0 give
    // ceil(16000 / 147) = 109, matching ceil(100 x 48000 / 44100).
    if (ahead <= 0) return 0;
    const std::int64_t span = ahead * m_up - m_phase;
    return static_cast<std::uint32_t>((span + m_down - 1) / m_down);
}

std::uint32_t resampler::process(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                                 std::uint32_t outMax) {
    m_bytesIn += inBytes;
    // Two bytes per sample: bytes / channels / 2 is frames, divided by the rate for seconds.
    m_secondsIn += static_cast<double>(inBytes) / m_inChannels * 0.5 / m_inRate;
    std::uint32_t result = 0;
    switch (m_mode) {
    case mode::copy: result = _nullFunc(in, inBytes, out, outMax); break;
    case mode::channels: result = _channels(in, inBytes, out, outMax); break;
    case mode::filter: result = _resampler(in, inBytes, out, outMax); break;
    }
    m_bytesOut += result;
    m_secondsOut += static_cast<double>(result) / m_outChannels * 0.5 / m_outRate;
    // Copy mode is left out of the debug log.
    if (m_mode != mode::copy && gConfig.resamplerdebug()) {
        logDebug("[RESAMPLER] " + formatText(m_inRate, m_inChannels) + "->" + formatText(m_outRate, m_outChannels) +
                 " " + std::to_string(inBytes) + "->" + std::to_string(result));
    }
    return result;
}

std::uint32_t resampler::_nullFunc(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                                   std::uint32_t outMax) {
    // Copy mode needs room for the whole block and throws before writing anything.
    if (outMax < inBytes) throw std::runtime_error("_nullFunc output limit exceeded");
    if (inBytes > 0) std::memcpy(out, in, inBytes);
    return inBytes;
}

std::uint32_t resampler::_channels(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                                   std::uint32_t outMax) {
    // Whole frames only: a trailing partial frame is never read.
    const std::uint32_t frames = inBytes / (2u * static_cast<std::uint32_t>(m_inChannels));
    // The product is taken in 64 bits so that it cannot wrap before the comparison.
    if (static_cast<std::uint64_t>(frames) * 2u * static_cast<std::uint32_t>(m_outChannels) > outMax) {
        throw std::runtime_error("_resampler output limit exceeded");
    }
    if (m_inChannels == 1) {
        for (std::uint32_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = in[i];
    } else {
        for (std::uint32_t i = 0; i < frames; ++i) {
            // The sum is taken in 32 bits so two full-scale samples cannot overflow; the division
            // truncates toward zero, so -3 becomes -1.
            out[i] = static_cast<std::int16_t>((std::int32_t(in[2 * i]) + std::int32_t(in[2 * i + 1])) / 2);
        }
    }
    return frames * 2u * static_cast<std::uint32_t>(m_outChannels);
}

void resampler::compact() {
    // Called only when the histories are full after produce() took every output it could, so fewer
    // than taps frames remain and at least historySpareFrames slots are freed.
    const std::size_t keep = m_held - m_start;
    for (int lane = 0; lane < m_lanes; ++lane) {
        float *h = m_history[lane].data();
        std::memmove(h, h + m_start, keep * sizeof(float));
    }
    // m_base tracks the frames dropped, so nextOutputFrame() is unchanged by the move.
    m_base += static_cast<std::int64_t>(m_start);
    m_held = keep;
    m_start = 0;
}

void resampler::produce(std::int16_t *out, std::uint32_t outLimit, std::uint32_t &produced, std::uint32_t wanted) {
    const int taps = m_filter->taps();
    const std::int64_t rows = m_filter->phases();
    while (m_start + static_cast<std::size_t>(taps) <= m_held && produced < wanted) {
        if (produced + static_cast<std::uint32_t>(m_outChannels) > outLimit) {
            throw std::runtime_error("_resampler output limit exceeded");
        }
        // The row nearest to the phase; with a row for every phase, that
        // phase's own.
        const float *row = m_filter->row((m_phase * rows + m_up / 2) / m_up);
        if (m_lanes == 1) {
            const std::int16_t v = toSample(polyphaseFilter::dot(row, m_history[0].data() + m_start, taps));
            out[produced++] = v;
            if (m_outChannels == 2) out[produced++] = v;
        } else {
            float left = 0, right = 0;
            polyphaseFilter::dot2(row, m_history[0].data() + m_start, m_history[1].data() + m_start, taps, left,
                                  right);
            out[produced++] = toSample(left);
            out[produced++] = toSample(right);
        }
        // For example, m_phase 147 plus 147 is 294: m_start moves one frame on, and m_phase
        // becomes 134.
        m_phase += m_down;
        m_start += static_cast<std::size_t>(m_phase / m_up);
        m_phase %= m_up;
    }
}

std::uint32_t resampler::_resampler(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                                    std::uint32_t outMax) {
    // Whole frames only: a trailing partial frame is never read.
    std::uint32_t framesLeft = inBytes / (2u * static_cast<std::uint32_t>(m_inChannels));
    // outLimit and produced count 16-bit samples, not bytes.
    const std::uint32_t outLimit = outMax / 2;
    std::uint32_t produced = 0;
    const std::size_t capacity = m_history[0].size();
    while (framesLeft > 0) {
        // m_start beyond m_held arises only when one step spans more frames than the histories
        // held.
        if (m_start > m_held) {
            // The next output's taps start beyond the frames taken (an input
            // rate so far above the output's that one step passes over more
            // frames than the filter reads): none of the frames held is read
            // again, nor the input up to those taps.
            const std::uint32_t skip =
                static_cast<std::uint32_t>(std::min<std::size_t>(framesLeft, m_start - m_held));
            in += static_cast<std::size_t>(skip) * static_cast<std::size_t>(m_inChannels);
            framesLeft -= skip;
            m_base += static_cast<std::int64_t>(m_held + skip);
            m_start -= m_held + skip;
            m_held = 0;
            continue;
        }
        // Running out of room is the only cause of compaction, so a block smaller than the spare
        // slots is not moved each call.
        if (m_held == capacity) compact();
        const std::uint32_t n =
            static_cast<std::uint32_t>(std::min<std::size_t>(framesLeft, capacity - m_held));
        float *first = m_history[0].data() + m_held;
        if (m_inChannels == 1) {
            for (std::uint32_t i = 0; i < n; ++i) first[i] = in[i];
        } else if (m_lanes == 1) {
            for (std::uint32_t i = 0; i < n; ++i) {
                first[i] = (static_cast<float>(in[2 * i]) + static_cast<float>(in[2 * i + 1])) * 0.5f;
            }
        } else {
            float *second = m_history[1].data() + m_held;
            for (std::uint32_t i = 0; i < n; ++i) {
                first[i] = in[2 * i];
                second[i] = in[2 * i + 1];
            }
        }
        in += static_cast<std::size_t>(n) * static_cast<std::size_t>(m_inChannels);
        framesLeft -= n;
        m_held += n;
        // wanted lies beyond outLimit, so produce() stops only for missing input or throws on lack
        // of room.
        produce(out, outLimit, produced, outLimit + 1);
    }
    return produced * 2;
}

std::uint32_t resampler::flush(std::int16_t *out, std::uint32_t outMax) {
    if (m_mode != mode::filter) return 0;
    const std::uint32_t due = heldOutputFrames() * static_cast<std::uint32_t>(m_outChannels);
    // Checked before anything is written, so a throw leaves the stream as it was.
    if (static_cast<std::uint64_t>(due) * 2u > outMax) throw std::runtime_error("_resampler output limit exceeded");
    // Silence after the input taken, until the due outputs are written; the
    // outputs the silence would make beyond them are not.
    std::uint32_t produced = 0;
    const std::size_t capacity = m_history[0].size();
    while (produced < due) {
        if (m_held == capacity) compact();
        for (int lane = 0; lane < m_lanes; ++lane) {
            // Zeroing the rest of each history gives produce() the silence after the input;
            // compacting first keeps unread frames from being overwritten.
            std::fill(m_history[lane].begin() + static_cast<std::ptrdiff_t>(m_held), m_history[lane].end(), 0.0f);
        }
        m_held = capacity;
        // Both the limit and the target are due, so the outputs made from silence beyond the due
        // ones are never written.
        produce(out, due, produced, due);
    }
    const std::uint32_t result = produced * 2;
    // flush() is not called through process(), so it counts its own output.
    m_bytesOut += result;
    m_secondsOut += static_cast<double>(result) / m_outChannels * 0.5 / m_outRate;
    resetStream();
    return result;
}
