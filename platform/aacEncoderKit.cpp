#include "platform/aacEncoderKit.h"
#include "platform/fdkAacErrors.h"
#include "platform/pendingOutput.h"

#include <fdk-aac/aacenc_lib.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int32_t parametricStereo = 64;

bool adtsSampleRate(int32_t rate)
{
    static const int32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
    return std::find(std::begin(rates), std::end(rates), rate) != std::end(rates);
}

// Channel count of a channel mode, or 0 for a mode the kit cannot encode.
int channelsOfMode(int32_t mode)
{
    switch (mode) {
    case 1: return 1;
    case 2:
    case parametricStereo: return 2;
    case 3:
    case 4:
    case 5:
    case 6: return mode;
    case 7: return 8;
    default: return 0;
    }
}

// fdk-aac's channel mode: its numbering is ours, except that parametric
// stereo is plain stereo input at object type 29, and eight channels are
// its 7.1 mode (MODE_1_2_2_2_1, also 7).
CHANNEL_MODE libraryChannelMode(int32_t mode)
{
    return static_cast<CHANNEL_MODE>(mode == parametricStereo ? MODE_2 : mode);
}

const char *profileName(int32_t objectType)
{
    return objectType == 29 ? "HE-AAC v2" : objectType == 5 ? "HE-AAC" : "AAC-LC";
}

struct encoderCloser {
    void operator()(AACENCODER *h) const { aacEncClose(&h); }
};

} // namespace

struct aacEncoderKit::impl {
    std::unique_ptr<AACENCODER, encoderCloser> handle;
    uint32_t channels = 2;
    uint32_t blockSamples = 0;      // input frame times channels
    std::vector<INT_PCM> pcm;       // one input block, filled up to staged
    uint32_t staged = 0;
    std::vector<uint8_t> encoded;   // room for one encoded frame
    bool flushed = false;           // a drain began: no more input
    bool ended = false;             // the drain is complete
    pendingOutput pending;          // encoded bytes that did not fit the caller's area
    std::string lastError;          // the library's text for the last failure
    int32_t bitRate = 0;            // what the library encodes at, read back after set-up

    // One call of the encoder with the first count samples of pcm, or a
    // drain call (count -1). Encoded bytes go to pending. Returns the
    // library's status.
    AACENC_ERROR encodeCall(INT count, uint32_t &consumed)
    {
        void *inPointer = pcm.data();
        INT inIdentifier = IN_AUDIO_DATA;
        INT inSize = static_cast<INT>(pcm.size() * sizeof(INT_PCM));
        INT inElementSize = sizeof(INT_PCM);
        AACENC_BufDesc in{};
        in.numBufs = 1;
        in.bufs = &inPointer;
        in.bufferIdentifiers = &inIdentifier;
        in.bufSizes = &inSize;
        in.bufElSizes = &inElementSize;

        void *outPointer = encoded.data();
        INT outIdentifier = OUT_BITSTREAM_DATA;
        INT outSize = static_cast<INT>(encoded.size());
        INT outElementSize = 1;
        AACENC_BufDesc out{};
        out.numBufs = 1;
        out.bufs = &outPointer;
        out.bufferIdentifiers = &outIdentifier;
        out.bufSizes = &outSize;
        out.bufElSizes = &outElementSize;

        AACENC_InArgs inArgs{};
        inArgs.numInSamples = count;
        AACENC_OutArgs outArgs{};
        const AACENC_ERROR r = aacEncEncode(handle.get(), &in, &out, &inArgs, &outArgs);
        if (r != AACENC_OK && r != AACENC_ENCODE_EOF) {
            lastError = fdkAacEncoderError("aacEncEncode", r);
            return r;
        }
        consumed = static_cast<uint32_t>(std::max<INT>(outArgs.numInSamples, 0));
        if (outArgs.numOutBytes > 0)
            pending.append(encoded.data(), static_cast<size_t>(outArgs.numOutBytes));
        return r;
    }
};

aacEncoderKit::aacEncoderKit(std::unique_ptr<impl> state) : m_impl(std::move(state)) {}
aacEncoderKit::~aacEncoderKit() = default;

std::string aacEncoderKit::library() { return fdkAacLibrary(); }

int32_t aacEncoderKit::open(const configuration &config, std::unique_ptr<aacEncoderKit> &kit,
                            encoderKitNotes &notes, std::string *failure)
{
    kit.reset();
    const int channels = channelsOfMode(config.channelMode);
    const bool knownType =
        config.objectType == 2 || config.objectType == 5 || config.objectType == 29;
    if (channels == 0 || !adtsSampleRate(config.sampleRate) || !knownType ||
        config.bitRate <= 0 || config.transport != TT_MP4_ADTS || config.frameLength != 1024 ||
        (config.channelMode == parametricStereo && config.objectType != 29))
        return badConfiguration;

    const auto libraryFailed = [failure](const std::string &why) {
        if (failure) *failure = why;
        return libraryFailure;
    };
    auto state = std::make_unique<impl>();
    HANDLE_AACENCODER opened = nullptr;
    if (const AACENC_ERROR r = aacEncOpen(&opened, 0, static_cast<UINT>(channels)); r != AACENC_OK)
        return libraryFailed(fdkAacEncoderError("aacEncOpen", r));
    state->handle.reset(opened);

    // The ten values.
    const struct {
        AACENC_PARAM param;
        const char *name;
        UINT value;
    } params[] = {
        {AACENC_AOT, "AACENC_AOT", static_cast<UINT>(config.objectType)},
        {AACENC_BITRATE, "AACENC_BITRATE", static_cast<UINT>(config.bitRate)},
        {AACENC_BITRATEMODE, "AACENC_BITRATEMODE", static_cast<UINT>(config.bitRateMode)},
        {AACENC_SIGNALING_MODE, "AACENC_SIGNALING_MODE", static_cast<UINT>(config.signalling)},
        {AACENC_CHANNELMODE, "AACENC_CHANNELMODE",
         static_cast<UINT>(libraryChannelMode(config.channelMode))},
        {AACENC_SAMPLERATE, "AACENC_SAMPLERATE", static_cast<UINT>(config.sampleRate)},
        {AACENC_TRANSMUX, "AACENC_TRANSMUX", static_cast<UINT>(config.transport)},
        {AACENC_AFTERBURNER, "AACENC_AFTERBURNER", static_cast<UINT>(config.afterburner)},
        {AACENC_GRANULE_LENGTH, "AACENC_GRANULE_LENGTH", static_cast<UINT>(config.frameLength)},
        {AACENC_ANCILLARY_BITRATE, "AACENC_ANCILLARY_BITRATE", static_cast<UINT>(config.ancillary)},
    };
    for (const auto &p : params) {
        if (const AACENC_ERROR r = aacEncoder_SetParam(state->handle.get(), p.param, p.value);
            r != AACENC_OK)
            return libraryFailed(fdkAacEncoderError((std::string("aacEncoder_SetParam ") + p.name).c_str(), r));
    }
    // A call without buffers applies the parameters.
    if (const AACENC_ERROR r = aacEncEncode(state->handle.get(), nullptr, nullptr, nullptr, nullptr);
        r != AACENC_OK)
        return libraryFailed(fdkAacEncoderError("aacEncEncode", r));
    AACENC_InfoStruct info{};
    if (const AACENC_ERROR r = aacEncInfo(state->handle.get(), &info); r != AACENC_OK)
        return libraryFailed(fdkAacEncoderError("aacEncInfo", r));
    if (info.inputChannels != static_cast<UINT>(channels) || info.frameLength == 0 ||
        info.maxOutBufBytes == 0)
        return libraryFailed("fdk-aac aacEncInfo: unexpected input layout");

    // The library may encode at more than it was given; the sender paces
    // with what it really makes.
    const UINT used = aacEncoder_GetParam(state->handle.get(), AACENC_BITRATE);
    state->bitRate = used > 0 && used <= 0x7fffffffu ? static_cast<int32_t>(used) : config.bitRate;
    state->channels = info.inputChannels;
    state->blockSamples = info.frameLength * info.inputChannels;
    state->pcm.resize(state->blockSamples);
    state->encoded.resize(info.maxOutBufBytes);

    notes.push_back({encoderKitNote::kind::info,
                     library() + " " + profileName(config.objectType) + " encoder (object type " +
                         std::to_string(config.objectType) + ", channel mode " +
                         std::to_string(config.channelMode) + "): " +
                         std::to_string(config.sampleRate) + " Hz, " + std::to_string(channels) +
                         " channel(s), " + std::to_string(config.bitRate) + " bit/s, ADTS"});
    if (state->bitRate != config.bitRate) {
        notes.push_back({encoderKitNote::kind::warning,
                         library() + " encodes " + profileName(config.objectType) + " at " +
                             std::to_string(config.sampleRate) + " Hz with " + std::to_string(state->bitRate) +
                             " bit/s, not the " + std::to_string(config.bitRate) +
                             " bit/s set: the stream is sent at that rate"});
    }
    kit.reset(new aacEncoderKit(std::move(state)));
    return ok;
}

const std::string &aacEncoderKit::lastError() const { return m_impl->lastError; }

int32_t aacEncoderKit::bitRate() const { return m_impl->bitRate; }

int32_t aacEncoderKit::inputBlockSize(uint32_t &samples) const
{
    samples = m_impl->blockSamples;
    return ok;
}

int32_t aacEncoderKit::encode(const float *samples, uint32_t count, uint32_t &consumed,
                              uint32_t &inputBlock, uint8_t *output, uint32_t capacity,
                              uint32_t &written, uint32_t &unused)
{
    impl &s = *m_impl;
    consumed = 0;
    unused = 0;
    inputBlock = s.blockSamples;
    written = s.pending.handOut(output, capacity);

    if (count == 0) {
        // The staged part of a frame goes in first. Each drain call gives at
        // most one frame; calls that give none until the end is reached are
        // repeated here.
        if (!s.flushed && s.staged > 0) {
            uint32_t taken = 0;
            if (s.encodeCall(static_cast<INT>(s.staged), taken) != AACENC_OK) return libraryFailure;
            s.staged = 0;
        }
        s.flushed = true;
        while (written == 0 && !s.ended) {
            uint32_t ignored = 0;
            const AACENC_ERROR r = s.encodeCall(-1, ignored);
            if (r == AACENC_ENCODE_EOF)
                s.ended = true;
            else if (r != AACENC_OK)
                return libraryFailure;
            written = s.pending.handOut(output, capacity);
        }
        return ok;
    }
    if (s.flushed) return flushed;

    // Whole sample frames only, no more than completes the staged block.
    // fdk-aac is handed whole blocks alone: given a part of one, its
    // parametric stereo encoder writes past its own input buffer on a
    // later call.
    const uint32_t take = std::min(count / s.channels * s.channels, s.blockSamples - s.staged);
    for (uint32_t i = 0; i < take; ++i)
        s.pcm[s.staged + i] =
            static_cast<INT_PCM>(std::lrint(std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f)));
    s.staged += take;
    consumed = take;
    if (s.staged == s.blockSamples) {
        uint32_t taken = 0;
        const AACENC_ERROR r = s.encodeCall(static_cast<INT>(s.blockSamples), taken);
        if (r != AACENC_OK || taken != s.blockSamples) {
            // The block is dropped: retrying it would fail again.
            if (r == AACENC_OK)
                s.lastError = "fdk-aac aacEncEncode: took " + std::to_string(taken) + " of " +
                              std::to_string(s.blockSamples) + " samples";
            s.staged = 0;
            consumed = 0;
            return libraryFailure;
        }
        s.staged = 0;
    }
    written += s.pending.handOut(output + written, capacity - written);
    return ok;
}
