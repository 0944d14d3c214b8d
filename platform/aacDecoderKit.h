#pragma once
// AAC decoder kit: decodes raw AAC access units (one ADTS frame's payload
// each) into 16-bit PCM.
//
// The work is done by fdk-aac (aacDecoderKitFdk.cpp): AAC-LC, HE-AAC and
// HE-AAC v2, with MPEG Surround applied, and streams of more than two
// channels mixed down by the library to stereo. A build without fdk-aac uses
// FAAD2 (aacDecoderKitFaad.cpp), which has no MPEG Surround: it decodes the
// stereo core of such streams, down-mixes streams of more than two channels
// to stereo and logs one warning per decoder instance saying so.
//
// The kit's surface: a decoder created from a stream configuration, numbered
// parameters, an access-unit buffer that carries the input and a
// composition-unit buffer that receives the output with numbered properties.
// Every operation answers a 32-bit status; 0xC0000000 or above is a failure
// (aacDecoderKit::failed).
//
// Not thread-safe: one thread drives an instance.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace aacDecoderKit {

using status = uint32_t;

constexpr status ok = 0;
constexpr status errorFailed = 0xC0000001u;
constexpr status errorBadArgument = 0xC0000002u;
constexpr status errorUnknownParameter = 0xC0000003u;
constexpr status errorUnknownProperty = 0xC0000004u;
constexpr status errorTooSmall = 0xC0000005u;

inline bool failed(status s) { return s >= 0xC0000000u; }

// Decoder parameters the kit accepts. The libraries have no matching
// tunables: the values are checked and kept, and change nothing in the output.
constexpr int32_t paramOutputScale = 1022;     // float, 1.0 = unity
constexpr int32_t paramSurroundUpmix = 1019;   // float, 0.0 = off

// Composition-unit properties.
constexpr int32_t propChannels = 10001;
constexpr int32_t propSamplesPerChannel = 10003;
constexpr int32_t propSampleRate = 10004;

// What the decoder is created from (an ADTS header gives all of it).
struct streamConfig {
    int32_t audioObjectType = 2;          // 1 main, 2 LC, 3 SSR, 4 LTP
    int32_t samplingFrequencyIndex = 4;   // index into the standard's table
    int32_t samplingFrequency = 44100;
    int32_t channelConfiguration = 2;
    int32_t channels = 2;
    int32_t frameLength = 1024;
};

// Input buffer: the payload of one access unit.
class accessUnit {
public:
    explicit accessUnit(size_t capacity = 8192);
    void reset();
    // Appends count bytes; errorTooSmall when they do not fit.
    status fill(const uint8_t *data, size_t count);
    const uint8_t *data() const { return m_bytes.data(); }
    size_t size() const { return m_size; }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_size = 0;
};

// Output buffer: interleaved 16-bit PCM of one decoded access unit plus its
// properties.
class compositionUnit {
public:
    // Room for samplesPerChannel frames of channels channels at sampleRate.
    // reserved1 and reserved2 are the kit's own layout values (0 and 88 in
    // practice) and are only checked to be non-negative.
    status create(int32_t channels, int32_t samplesPerChannel, int32_t sampleRate,
                  int32_t reserved1, int32_t reserved2);
    bool created() const { return !m_samples.empty(); }
    void reset();
    status property(int32_t id, int32_t &value) const;
    // Valid until the next decode into this unit.
    const int16_t *samples() const { return m_samples.data(); }

private:
    friend class decoder;
    std::vector<int16_t> m_samples;
    int32_t m_channels = 0;
    int32_t m_samplesPerChannel = 0;
    int32_t m_sampleRate = 0;
};

// One decoder instance. Move-only; the destructor closes it.
class decoder {
public:
    ~decoder();
    decoder(decoder &&) noexcept;
    decoder &operator=(decoder &&) noexcept;
    decoder(const decoder &) = delete;
    decoder &operator=(const decoder &) = delete;

    // Creates a decoder for the configuration; null with lastCreateError()
    // set when the library refuses it.
    static std::unique_ptr<decoder> create(const streamConfig &config);
    static std::string lastCreateError();

    status setParameter(int32_t id, float value);
    // Decodes one access unit into out. The output properties give the
    // format really produced: with spectral band replication the rate is
    // twice the configuration's, with parametric stereo a mono stream comes
    // out as two channels, and more than two channels come out mixed down to
    // stereo (by fdk-aac; by FAAD2 for 5.1 and by the adapter for other
    // layouts in a build without it).
    status decode(const accessUnit &in, compositionUnit &out);

    const streamConfig &config() const;
    const std::string &lastError() const;

private:
    decoder();
    struct impl;
    std::unique_ptr<impl> m_impl;
};

} // namespace aacDecoderKit
