#pragma once
// One stage of a DSP chain working on interleaved signed 16-bit PCM.
//
// A stage either changes a block in place (convertInPlace) or writes its
// result, possibly in another rate, channel count or size, into a buffer the
// caller provides (convert). The DSP manager asks canConvertInPlace first.

#include <cstdint>

class dspInterface {
public:
    virtual ~dspInterface() = default;

    // Whether the stage is to be run at all.
    virtual bool active() const = 0;

    virtual bool canConvertInPlace(int sampleRate, int channels, std::uint32_t bytes) const = 0;

    // Changes the block in place; returns its byte count afterwards.
    virtual std::uint32_t convertInPlace(int sampleRate, int channels, std::int16_t *samples,
                                         std::uint32_t bytes) = 0;

    // With out null: returns the output size in bytes the stage needs.
    // Otherwise writes the result to out, sets the output format and byte
    // count, and returns the output byte count.
    virtual std::uint32_t convert(int sampleRate, int channels, const std::int16_t *in,
                                  std::uint32_t inBytes, int &outSampleRate, int &outChannels,
                                  std::int16_t *out, std::uint32_t &outBytes) = 0;
};
