#pragma once
// AAC encoder kit: a thin owner of one AAC encoder that writes an ADTS stream.
//
// Built with fdk-aac (platform/aacEncoderKit.cpp), it encodes the profile
// asked for: AAC-LC (object type 2), HE-AAC (5, spectral band replication)
// or HE-AAC v2 (29, with parametric stereo, channel mode 64). Built without
// it (platform/aacEncoderKitAvcodec.cpp), libavcodec encodes AAC-LC only:
// for object types 5 and 29 the kit encodes AAC-LC at the same sample rate,
// channel count and bit rate and says so in a warning note.
//
// Input is interleaved float samples (range -1 to 1). The kit never writes
// more than the caller's capacity: bytes that do not fit stay inside and come
// out first on the next call. Not thread-safe: one instance belongs to one
// thread at a time.

#include "platform/encoderKitNote.h"

#include <cstdint>
#include <memory>
#include <string>

class aacEncoderKit {
public:
    // The ten values of the encoder configuration, in order. fdk-aac takes
    // each as the parameter named; without it only those marked * are acted
    // on and the others are kept for the callers' benefit.
    struct configuration {
        int32_t objectType = 2;      // * AOT: 2 AAC-LC, 5 HE-AAC, 29 HE-AAC v2
        int32_t bitRate = 128000;    // * bit rate, bits per second
        int32_t bitRateMode = 0;     // bit rate mode: 0 constant bit rate
        int32_t signalling = 2;      // signalling mode (ADTS signals implicitly)
        int32_t channelMode = 2;     // * 1 mono, 2 stereo, 64 parametric stereo (type 29
                                     //   only), 3 to 6 that many channels, 7 eight channels
        int32_t sampleRate = 44100;  // * Hz, an ADTS rate
        int32_t transport = 2;       // * 2 ADTS, the only one supported
        int32_t afterburner = 0;     // afterburner: 0 off
        int32_t frameLength = 1024;  // * 1024, the only one supported
        int32_t ancillary = 0;       // ancillary data bit rate
    };

    // Codes of the operations; 0 is success.
    enum code : int32_t {
        ok = 0,
        badConfiguration = 1,
        libraryFailure = 2,
        flushed = 3,  // input offered after the stream was drained
    };

    // Library and version: "fdk-aac 2.0.2", or e.g. "libavcodec 59.37.100".
    static std::string library();

    // Opens an encoder. Returns 0 and sets kit, or a non-zero code (kit left
    // empty): badConfiguration for values the kit never takes, libraryFailure
    // when the library refuses the configuration (fdk-aac: one channel at
    // type 29, a rate or bit rate it does not take). notes receives the
    // library line and, without fdk-aac, for HE-AAC object types a warning
    // that AAC-LC is encoded instead. On a library failure, failure (when
    // given) receives the library's own text for it.
    static int32_t open(const configuration &config, std::unique_ptr<aacEncoderKit> &kit,
                        encoderKitNotes &notes, std::string *failure = nullptr);

    // Input block size in samples: the library's input frame (1024 samples
    // per channel, 2048 with spectral band replication) times the channels.
    int32_t inputBlockSize(uint32_t &samples) const;

    // Takes up to count interleaved samples (at most one input block is
    // taken per call; consumed says how many) and writes encoded ADTS bytes
    // (written, never more than capacity). inputBlock is set to the block
    // size. A count of 0 drains: the last partial frame and the encoder's
    // delay come out over as many calls as needed, then calls write nothing.
    // unused is always set to 0. Returns 0, or non-zero on failure (then
    // nothing was consumed).
    int32_t encode(const float *samples, uint32_t count, uint32_t &consumed,
                   uint32_t &inputBlock, uint8_t *output, uint32_t capacity,
                   uint32_t &written, uint32_t &unused);

    // The bit rate the library really encodes at, in bits per second: fdk-aac
    // raises the configured one where its profile needs more (96 kHz at 8
    // kbit/s becomes about 32 kbit/s) and open() then adds a warning note
    // saying so; libavcodec's is the configured one.
    int32_t bitRate() const;

    // The library's own text for the last failed encode ("fdk-aac
    // <function>: <code name>"); empty before the first failure.
    const std::string &lastError() const;

    ~aacEncoderKit();
    aacEncoderKit(const aacEncoderKit &) = delete;
    aacEncoderKit &operator=(const aacEncoderKit &) = delete;

private:
    struct impl;
    explicit aacEncoderKit(std::unique_ptr<impl> state);
    std::unique_ptr<impl> m_impl;
};
