#pragma once
// Cross-fades between programme items for one encoder, on PCM already in that
// encoder's rate and channel count (interleaved signed 16-bit).
//
// In normal running it is a delay line that holds back the most recent
// `seconds` of audio and passes older audio on, so the output is the input
// delayed by capacity() bytes. startSong() marks where a new song (or
// source) begins. With a fade asked for, the last F bytes the delay line
// holds of the old song are mixed with the first F bytes of the new one:
// the old song's weight falls linearly from full to nothing while the new
// song's rises from nothing to full, so every fade runs between full
// levels and no song is cut off at full level. F is the fade length
// (capacity()) shortened so that
//   - it takes no more of the old song than the delay line holds of it at
//     full level (after its own fade-in), and leaves the old song at least
//     one second at full level of its own;
//   - it takes at most half of the new song, and leaves the new song at
//     least one second at full level after the fade.
// A fade shorter than minimumFadeSeconds is left out: the two songs join
// end to start. So a song shorter than the fade is heard whole, once, in
// its place. After creation nothing leaves the crossfader until the delay
// line has filled; audio arrives later, none is lost or inserted, except
// the overlaps themselves (total output = input - overlaps - what is held).
//
// A length of 0 seconds or less means no cross-fade: process() then copies
// its input unchanged.
//
// Not thread-safe: the decoder-encoder link calls it under its own mutex.

#include <cstdint>
#include <vector>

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

    // The shortest fade worth making, in seconds; a shorter one is left out.
    static constexpr int minimumFadeSeconds = 1;

    // A new song begins with the next process() call: songSeconds is its
    // length (0 or less: not known, as a live source, which limits nothing),
    // fade whether it should fade in over the end of the song before. The
    // fade is shortened or left out as the header says. A fade still running
    // (the song before was shorter than it said) ends first: the rest of the
    // older song fades out over silence. Without a delay line it does
    // nothing.
    void startSong(double songSeconds, bool fade);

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
    std::uint32_t fadeLeft() const { return static_cast<std::uint32_t>(m_fadeOut.size()) - m_fadeMixed; }
    // Bytes of audio taken and not yet given out, a fade-out not yet mixed
    // included. Asked just before startSong(), it is the audio of the songs
    // before that is still to be heard, to the end of the fade.
    std::uint32_t heldBytes() const {
        return static_cast<std::uint32_t>(m_delayLine.count()) + fadeLeft();
    }

private:
    std::uint32_t fadeAndDelay(const char *in, std::uint32_t inBytes, char *out);
    // Mixes n bytes (whole samples) of new audio with the next n bytes of
    // the fade-out into mixed.
    void mix(const char *in, std::uint32_t n, char *mixed);
    // Writes n bytes into the delay line; returns the bytes it pushed out
    // into out (never more than n).
    std::uint32_t push(const char *data, std::uint32_t n, char *out);
    // Ends a running fade, fading the rest of the old audio out over silence.
    void finishFade();

    int m_sampleRate = 0;
    int m_channels = 0;
    int m_seconds = 0;
    std::uint32_t m_capacity = 0;
    slowerCircularBuffer<char, nullLock> m_delayLine{0};
    // The old song's fade-out, taken from the end of the delay line, and the
    // bytes of it already mixed with the new song.
    std::vector<char> m_fadeOut;
    std::uint32_t m_fadeMixed = 0;
    // Bytes of the current song at full level (after its fade-in) written
    // into the delay line so far.
    std::uint64_t m_songBytes = 0;
    std::uint64_t m_bytesIn = 0;
    std::uint64_t m_bytesOut = 0;
};
