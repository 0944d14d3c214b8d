#pragma once
// MPEG-1/2/2.5 Layer III encoder kit: a thin owner of one LAME encoder.
//
// The kit takes interleaved float samples (range -1 to 1), encodes constant
// bit rate Layer III at exactly the configured sample rate and bit rate, and
// never writes more than the caller's capacity: encoded bytes that do not fit
// stay inside the kit and come out first on the next call. LAME itself carries
// the partial frame between calls, so any whole number of sample frames may be
// offered. Not thread-safe: one instance belongs to one thread at a time.

#include "platform/encoderKitNote.h"

#include <cstdint>
#include <memory>
#include <string>

class mp3EncoderKit {
public:
    struct libraryInfo {
        std::string library;  // "LAME"
        std::string version;  // e.g. "3.100"
        std::string build;    // e.g. "64bits"
    };

    struct settings {
        int32_t sampleRate = 44100;  // Hz; output rate equals input rate
        int32_t bitRate = 128000;    // bits per second, a Layer III table entry
        int32_t channels = 2;        // 1 or 2
        int32_t quality = 0;         // 0 fast, 1 high quality; others warn and use 0
        int32_t mode = 0;            // 0 constant bit rate; others warn and use 0
    };

    // Codes of open(); 0 is success.
    enum openCode : int32_t {
        openOk = 0,
        openBadChannels = 1,
        openBadSampleRate = 2,
        openBadBitRate = 3,
        openLibraryInit = 4,
        openLibraryParams = 5,
    };

    // Bits of the status word after encodeFrame().
    static constexpr uint32_t statusOutputPending = 1;  // encoded bytes wait inside the kit
    static constexpr uint32_t statusFlushed = 2;        // the stream was drained; no more input

    static libraryInfo library();

    // What an open() code means, in words ("LAME lame_init_params refused
    // the settings", ...); "unknown code" for any other.
    static const char *openCodeText(int32_t code);

    // Opens an encoder. Returns 0 and sets kit, or one of the non-zero codes
    // (kit left empty). A sample rate or bit rate outside the Layer III tables
    // is refused, never replaced by another. notes receives the chosen output
    // rate and bandwidth and a warning for each tuning value it did not know.
    static int32_t open(const settings &wanted, std::unique_ptr<mp3EncoderKit> &kit,
                        encoderKitNotes &notes);

    // Second set-up step; clears the status word. Returns 0.
    int32_t initialize(uint32_t &status);

    // Encodes up to sampleCount interleaved samples (a multiple of the channel
    // count) into output. On return sampleCount holds the samples not taken
    // (taken only while output has room), written the bytes stored (never more
    // than capacity) and status the bits above. A sampleCount of 0 drains the
    // stream: each call hands out what is left until a call writes nothing.
    // Returns 0, or non-zero when LAME fails.
    int32_t encodeFrame(const float *samples, uint32_t &sampleCount, uint32_t &status,
                        uint32_t capacity, uint8_t *output, uint32_t &written);

    // What the last failed encodeFrame() meant, in LAME's words with its
    // result code ("LAME <function>: <meaning> (<code>)"); empty before the
    // first failure.
    const std::string &lastError() const;

    ~mp3EncoderKit();
    mp3EncoderKit(const mp3EncoderKit &) = delete;
    mp3EncoderKit &operator=(const mp3EncoderKit &) = delete;

private:
    struct impl;
    explicit mp3EncoderKit(std::unique_ptr<impl> state);
    std::unique_ptr<impl> m_impl;
};
