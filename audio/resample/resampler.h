#pragma once
// Sample-rate and channel conversion of interleaved signed 16-bit PCM.
//
// Every output sample is interpolated from the four most recent input frames
// with the 128-phase table of resamplerTable.h; stereo is mixed down to mono by
// halving the sum of both channels, mono is copied to both channels of a
// stereo output. The output position advances by the exact rational step
// inRate / outRate, so no drift builds up over hours of audio, and the
// interpolation state is kept between calls, so a stream may be fed in blocks
// of any size: the total output for a given total input does not depend on
// how the input was split. When rate and channel count already match, blocks
// are copied unchanged.
//
// The interpolator delays the signal by about three input frames and has a
// gain of one: each phase row is divided by its own sum, so a constant keeps
// its value and a song its level; a result outside the 16-bit range (the
// kernel's overshoot on full-scale peaks) is clamped. Only 1 and 2 channels
// are supported on either side.
//
// Not thread-safe: each resampler belongs to one caller at a time.

#include <cstdint>
#include <string>

#include "audio/resample/rational.h"

class resampler {
public:
    // Zeroes the counters, then configure(). Throws like configure().
    resampler(int inRate, int inChannels, int outRate, int outChannels);
    // Logs "[RESAMPLER] tIn=<s> tOut=<s> bIn=<bytes> bOut=<bytes>".
    ~resampler();
    resampler(const resampler &) = delete;
    resampler &operator=(const resampler &) = delete;

    // True for a rate above 0 with 1 or 2 channels, the formats supported on
    // either side; formatText gives such a format as "rate/channels".
    static bool supportedFormat(int rate, int channels);
    static std::string formatText(int rate, int channels);

    // Chooses copying (logs "[RESAMPLER] Deactivated in/ch == out/ch") or
    // interpolation (logs "[RESAMPLER] Resampling in/ch == out/ch") and resets
    // the interpolation state; the byte and time counters keep running. Does
    // nothing when input rate, input channels and output rate are unchanged
    // and the object was configured before. A rate of 0 or below, or a channel
    // count other than 1 or 2, throws std::runtime_error "configure
    // unsupported PCM format ..." and changes nothing.
    void configure(int inRate, int inChannels, int outRate, int outChannels);

    // configure() with a new input format and the current output format; does
    // nothing when the input format is unchanged.
    void setInputFormat(int inRate, int inChannels);

    // Converts inBytes bytes of input into out, which has room for outMax
    // bytes, and returns the bytes written. Only whole input frames are used
    // (a stray trailing byte or sample is dropped). More output than fits
    // throws std::runtime_error ("_nullFunc output limit exceeded" or
    // "_resampler output limit exceeded"); the state is then left as far as
    // the conversion got. With "resamplerdebug" on, every call logs
    // "[RESAMPLER] in/ch->out/ch inBytes->outBytes".
    std::uint32_t process(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                          std::uint32_t outMax);

    int inputRate() const { return m_inRate; }
    int inputChannels() const { return m_inChannels; }
    int outputRate() const { return m_outRate; }
    int outputChannels() const { return m_outChannels; }

private:
    std::uint32_t _nullFunc(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                            std::uint32_t outMax);
    std::uint32_t _resampler(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                             std::uint32_t outMax);
    // The interpolated value of one channel's history at phase row k.
    std::int32_t interpolate(int channel, int k) const;

    // The four most recent input samples of each channel, oldest first.
    std::int32_t m_history[2][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}};
    int m_inRate = 0;
    int m_outRate = 0;
    int m_inChannels = 0;
    int m_outChannels = 0;
    double m_secondsIn = 0.0;
    double m_secondsOut = 0.0;
    std::uint64_t m_bytesIn = 0;
    std::uint64_t m_bytesOut = 0;
    rational m_step;
    std::int64_t m_target = 0;    // input frame the next output needs
    std::int64_t m_consumed = 0;  // input frames taken since the last reset
    rational m_position;          // output position in input frames
    rational m_fraction;          // m_position - m_target, in [0, 1)
    bool m_waitingForInput = false;
    bool m_copy = false;          // true: _nullFunc, false: _resampler
};
