#pragma once
// Cross-fades between programme items for one encoder, on PCM already in that
// encoder's rate and channel count (interleaved signed 16-bit).
//
// In normal running it is a delay line that holds back the most recent
// `seconds` of audio and passes older audio on, so the output is the input
// delayed by capacity() bytes. startFade() makes the next process() calls mix
// the held-back tail of the old audio into the start of the new audio, the
// old audio's weight falling linearly by 1/(capacity/2) per sample position
// down to nothing, so the end of one item overlaps the start of the next.
// After a fade, and after creation, nothing leaves the crossfader until the
// delay line has filled again: audio arrives later, none is lost or inserted,
// except the overlap itself (total output = input - overlap).
//
// A length of 0 seconds or less means no cross-fade: process() then copies
// its input unchanged.
//
// Not thread-safe: the decoder-encoder link calls it under its own mutex.

#include <cstdint>

#include "audio/slowerCircularBuffer.h"

class crossfader {
public:
    // Throws like reset().
    crossfader(int seconds, int sampleRate, int channels);
    // Logs "[CROSSFADER] in=<seconds> out=<seconds>".
    ~crossfader();
    crossfader(const crossfader &) = delete;
    crossfader &operator=(const crossfader &) = delete;

    // Sets the format, cancels a running fade and empties the delay line,
    // sized seconds x 2 x sampleRate x channels bytes. A rate of 0 or below or
    // a channel count other than 1 or 2 throws std::runtime_error "reset
    // unsupported PCM format ..."; a delay line above 2^31 bytes throws
    // std::runtime_error "reset cross-fade delay too long ...". Nothing changes
    // when it throws.
    void reset(int seconds, int sampleRate, int channels);

    // Starts a fade over everything the delay line holds (nothing right after
    // creation or after an earlier fade, when it is empty).
    void startFade();

    // Takes all inBytes of new audio and writes at most inBytes bytes to out;
    // returns the bytes written (fewer than inBytes while the delay line
    // fills). out must have room for inBytes: an outMax below inBytes throws
    // std::runtime_error "process output room too small ..." and takes
    // nothing, so no audio is ever dropped for want of room. Fade samples are
    // old x w + new x (1 - w), truncated toward zero and clamped to the
    // 16-bit range.
    std::uint32_t process(const std::int16_t *in, std::uint32_t inBytes, std::int16_t *out,
                          std::uint32_t outMax);

    // Delay-line size in bytes.
    std::uint32_t capacity() const { return m_capacity; }
    // Bytes of old audio still to be mixed in; 0 when no fade runs.
    std::uint32_t fadeLeft() const { return m_fadeLeft; }

private:
    std::uint32_t fadeAndDelay(const char *in, std::uint32_t inBytes, char *out);

    int m_sampleRate = 0;
    int m_channels = 0;
    int m_seconds = 0;
    std::uint32_t m_capacity = 0;
    slowerCircularBuffer<char, nullLock> m_delayLine{0};
    std::uint32_t m_fadeLeft = 0;
    std::uint64_t m_bytesIn = 0;
    std::uint64_t m_bytesOut = 0;
};
