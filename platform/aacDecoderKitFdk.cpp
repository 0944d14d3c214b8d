#include "platform/aacDecoderKit.h"
#include "platform/fdkAacErrors.h"

#include <fdk-aac/aacdecoder_lib.h>

#include <cstring>

namespace aacDecoderKit {

namespace {

// What the pipeline carries: the library mixes more channels down to this.
constexpr INT outputChannels = 2;
// Room for the library's time data: eight channels of a 2,048-sample frame,
// twice over for its processing before the mix-down.
constexpr size_t timeDataSamples = 2048 * 8 * 2;
static_assert(sizeof(INT_PCM) == sizeof(int16_t), "fdk-aac built for 16-bit PCM");

std::string &createErrorText()
{
    thread_local std::string text;
    return text;
}

struct decoderCloser {
    void operator()(AAC_DECODER_INSTANCE *h) const { aacDecoder_Close(h); }
};

} // namespace

struct decoder::impl {
    std::unique_ptr<AAC_DECODER_INSTANCE, decoderCloser> handle;
    streamConfig config;
    float outputScale = 1.0f;
    float surroundUpmix = 0.0f;
    std::vector<INT_PCM> timeData = std::vector<INT_PCM>(timeDataSamples);
    std::string lastError;
};

decoder::decoder() : m_impl(std::make_unique<impl>()) {}
decoder::~decoder() = default;
decoder::decoder(decoder &&) noexcept = default;
decoder &decoder::operator=(decoder &&) noexcept = default;

std::string decoder::lastCreateError() { return createErrorText(); }

std::unique_ptr<decoder> decoder::create(const streamConfig &config)
{
    createErrorText().clear();
    if (config.audioObjectType < 1 || config.audioObjectType > 31 ||
        config.samplingFrequencyIndex < 0 || config.samplingFrequencyIndex > 12 ||
        config.channelConfiguration < 0 || config.channelConfiguration > 7 ||
        config.frameLength != 1024) {
        createErrorText() = "unsupported stream configuration";
        return nullptr;
    }
    std::unique_ptr<decoder> made(new decoder());
    made->m_impl->config = config;
    made->m_impl->handle.reset(aacDecoder_Open(TT_MP4_RAW, 1));
    AAC_DECODER_INSTANCE *h = made->m_impl->handle.get();
    if (h == nullptr) {
        createErrorText() = "fdk-aac aacDecoder_Open failed";
        return nullptr;
    }

    // The two-byte audio specific configuration the ADTS header stands for:
    // object type (5 bits), frequency index (4), channel configuration (4),
    // then three zero bits (1024-sample frames, no core coder, no extension).
    // Spectral band replication, parametric stereo and MPEG Surround are
    // signalled inside the frames, where the library finds and applies them.
    UCHAR asc[2];
    asc[0] = static_cast<UCHAR>((config.audioObjectType << 3) | (config.samplingFrequencyIndex >> 1));
    asc[1] = static_cast<UCHAR>(((config.samplingFrequencyIndex & 1) << 7) |
                                (config.channelConfiguration << 3));
    UCHAR *configs[] = {asc};
    UINT lengths[] = {sizeof asc};
    if (const AAC_DECODER_ERROR r = aacDecoder_ConfigRaw(h, configs, lengths); r != AAC_DEC_OK) {
        createErrorText() = fdkAacDecoderError("aacDecoder_ConfigRaw", r);
        return nullptr;
    }
    if (const AAC_DECODER_ERROR r = aacDecoder_SetParam(h, AAC_PCM_MAX_OUTPUT_CHANNELS, outputChannels);
        r != AAC_DEC_OK) {
        createErrorText() = fdkAacDecoderError("aacDecoder_SetParam AAC_PCM_MAX_OUTPUT_CHANNELS", r);
        return nullptr;
    }
    return made;
}

status decoder::setParameter(int32_t id, float value)
{
    switch (id) {
    case paramOutputScale:
        if (value != 1.0f)
            return errorBadArgument;  // the output is always at unity
        m_impl->outputScale = value;
        return ok;
    case paramSurroundUpmix:
        m_impl->surroundUpmix = value;
        return ok;
    default:
        return errorUnknownParameter;
    }
}

status decoder::decode(const accessUnit &in, compositionUnit &out)
{
    if (!out.created())
        return errorBadArgument;
    impl &s = *m_impl;
    // The library takes a non-const pointer but does not write the input.
    UCHAR *bytes = const_cast<uint8_t *>(in.data());
    UINT size = static_cast<UINT>(in.size());
    UINT valid = size;
    if (const AAC_DECODER_ERROR r = aacDecoder_Fill(s.handle.get(), &bytes, &size, &valid); r != AAC_DEC_OK) {
        s.lastError = fdkAacDecoderError("aacDecoder_Fill", r);
        return errorFailed;
    }
    const AAC_DECODER_ERROR r =
        aacDecoder_DecodeFrame(s.handle.get(), s.timeData.data(), static_cast<INT>(s.timeData.size()), 0);
    out.m_samplesPerChannel = 0;
    if (r == AAC_DEC_NOT_ENOUGH_BITS)
        return ok;  // nothing to give yet
    if (r != AAC_DEC_OK) {
        s.lastError = fdkAacDecoderError("aacDecoder_DecodeFrame", r);
        return errorFailed;
    }
    const CStreamInfo *info = aacDecoder_GetStreamInfo(s.handle.get());
    if (info == nullptr || info->frameSize <= 0 || info->numChannels <= 0 || info->sampleRate <= 0) {
        s.lastError = "fdk-aac aacDecoder_GetStreamInfo: no stream information";
        return errorFailed;
    }
    const size_t samples = static_cast<size_t>(info->frameSize) * static_cast<size_t>(info->numChannels);
    if (samples > s.timeData.size()) {
        s.lastError = "fdk-aac aacDecoder_DecodeFrame: frame larger than its buffer";
        return errorFailed;
    }
    out.m_sampleRate = info->sampleRate;
    out.m_channels = info->numChannels;
    if (out.m_samples.size() < samples)
        out.m_samples.resize(samples);
    std::memcpy(out.m_samples.data(), s.timeData.data(), samples * sizeof(int16_t));
    out.m_samplesPerChannel = info->frameSize;
    return ok;
}

const streamConfig &decoder::config() const { return m_impl->config; }

const std::string &decoder::lastError() const { return m_impl->lastError; }

} // namespace aacDecoderKit
