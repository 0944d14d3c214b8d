#pragma once
// Sample-rate and channel conversion of interleaved signed 16-bit PCM.
//
// Where the rates differ, every output sample is made by the low-pass filter
// of polyphaseFilter.h: what lies below 0.9 of the lower rate's half keeps
// its level, and nothing from that half on reaches the output (a lower
// output rate gets no folded tones, a higher one no images). Stereo is mixed
// down to mono by halving the sum of both channels, mono is copied to both
// channels of a stereo output; at equal rates only that is done, sample by
// sample. When rate and channel count already match, blocks are copied
// unchanged.
//
// The output position advances by the exact whole-number step
// inRate / outRate, so no drift builds up over hours of audio, and the state
// is kept between calls, so a stream may be fed in blocks of any size: the
// output for a given input does not depend on how the input was split.
//
// Output k of a stream stands at input time k x inRate / outRate counted from
// the stream's first frame, so converting shifts nothing; the filter only
// holds back the outputs whose taps reach past the input given so far (up to
// half the filter's length, a few milliseconds), and flush() gives them,
// as if silence followed, when the stream ends. A stream of n input frames
// thus gives exactly ceil(n x outRate / inRate) output frames. Results
// beyond the 16-bit range (the filter's overshoot on full-scale edges) are
// clamped. Only 1 and 2 channels, at rates of at least minRate, are
// supported on either side.
//
// Given a filterCache, the resampler takes its filters from there, so
// resamplers of the same pair of rates share one table; the output is the
// same as with a filter of its own.
//
// Not thread-safe: each resampler belongs to one caller at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class filterCache;
class polyphaseFilter;

class resampler {
public:
    // Zeroes the counters, then configure(). Throws like configure(). With
    // `filters`, which must outlive the resampler, every filter is taken
    // from that cache; without, the resampler designs its own.
    resampler(int inRate, int inChannels, int outRate, int outChannels, filterCache *filters = nullptr);
    // Logs "[RESAMPLER] tIn=<s> tOut=<s> bIn=<bytes> bOut=<bytes>".
    ~resampler();
    resampler(const resampler &) = delete;
    resampler &operator=(const resampler &) = delete;

    // The lowest rate taken. Below it no sound is carried, and rising from
    // it to an output's rate the outputs held back for the filter's taps
    // would outgrow every room made for a block of audio.
    static constexpr int minRate = 100;
    // True for a rate of at least minRate with 1 or 2 channels, the formats
    // supported on either side; formatText gives such a format as
    // "rate/channels".
    static bool supportedFormat(int rate, int channels);
    static std::string formatText(int rate, int channels);

    // Chooses copying (logs "[RESAMPLER] Deactivated in/ch == out/ch") or
    // conversion (logs "[RESAMPLER] Resampling in/ch == out/ch") and starts a
    // new stream: outputs still held back are dropped (flush() first to keep
    // them); the byte and time counters keep running. The filter is made
    // only when the pair of rates changes. Does nothing when input rate,
    // input channels and output rate are unchanged and the object was
    // configured before. A rate below minRate, or a channel
    // count other than 1 or 2, throws std::runtime_error "configure
    // unsupported PCM format ..." and changes nothing.
    void configure(int inRate, int inChannels, int outRate, int outChannels);

    // configure() with a new input format and the current output format; does
    // nothing when the input format is unchanged.
    void setInputFormat(int inRate, int inChannels);

    // Ends the stream: writes into out (room for outMax bytes) the outputs
    // still held back for the input taken, as if silence followed it, and
    // returns their bytes; the next input starts a new stream. Throws
    // std::runtime_error "_resampler output limit exceeded" when they do not
    // fit (heldOutputFrames() tells how many there are).
    std::uint32_t flush(std::int16_t *out, std::uint32_t outMax);

    // Output frames that flush() would write now.
    std::uint32_t heldOutputFrames() const;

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
    // The filter of the current pair of rates; null while they are equal.
    const polyphaseFilter *filter() const { return m_mode == mode::filter ? m_filter : nullptr; }

private:
    std::uint32_t _nullFunc(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                            std::uint32_t outMax);
    std::uint32_t _resampler(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                             std::uint32_t outMax);
    // Channel conversion at equal rates, sample by sample.
    std::uint32_t _channels(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                            std::uint32_t outMax);
    // Starts a new stream: histories holding only the silence before it.
    void resetStream();
    // Moves the frames still needed to the start of the histories.
    void compact();
    // Writes every output whose taps are all in the histories, until
    // produced (16-bit samples in out) reaches wanted; throws when an output
    // would pass outLimit samples.
    void produce(std::int16_t *out, std::uint32_t outLimit, std::uint32_t &produced, std::uint32_t wanted);
    // Index of the input frame just before the next output's time, counted
    // from the stream's first frame.
    std::int64_t nextOutputFrame() const;

    enum class mode { copy, channels, filter };

    int m_inRate = 0;
    int m_outRate = 0;
    int m_inChannels = 0;
    int m_outChannels = 0;
    double m_secondsIn = 0.0;
    double m_secondsOut = 0.0;
    std::uint64_t m_bytesIn = 0;
    std::uint64_t m_bytesOut = 0;
    mode m_mode = mode::copy;

    // The filter's state, used in mode::filter only. The step from one
    // output to the next is m_down / m_up input frames (the rates divided by
    // their greatest common divisor); the next output's time lies m_phase /
    // m_up frames after the input frame just before it.
    struct madeFilter {
        int inRate = 0;  // the rates it was made for
        int outRate = 0;
        std::shared_ptr<const polyphaseFilter> filter;
    };
    // Where filters come from; null: each is designed here.
    filterCache *m_filters = nullptr;
    // The filter in use, and the one used before it: songs alternating
    // between two rates make each only once.
    madeFilter m_current;
    madeFilter m_previous;
    const polyphaseFilter *m_filter = nullptr;  // m_current's
    std::int64_t m_up = 1;
    std::int64_t m_down = 1;
    std::int64_t m_phase = 0;
    // Input to be filtered, one history per filtered channel (one when
    // either side is mono, as stereo is mixed down before the filter); each
    // holds m_held frames, the first of them frame m_base of the stream
    // (negative for the silence before it). The next output's taps start at
    // index m_start.
    std::vector<float> m_history[2];
    int m_lanes = 1;
    std::size_t m_held = 0;
    std::size_t m_start = 0;
    std::int64_t m_base = 0;
};
