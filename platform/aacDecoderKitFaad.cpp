/*
 * Decodes AAC access units through FAAD2 into a composition unit. create() validates the
 * configuration, opens a handle, asks for 16-bit output with FAAD2's own down-mix, then starts the
 * handle from a two-byte audio specific configuration built from the ADTS fields. decode() copies
 * mono or stereo output as it is and folds any wider output to stereo with fixed weights. Failure
 * texts of create() are kept per thread and read with lastCreateError(); those of decode() are
 * kept per decoder in lastError(). The two numbered parameters are checked and stored only.
 */
#include "platform/aacDecoderKit.h"

#include "foundation/logger.h"

#include <neaacdec.h>

#include <algorithm>
#include <cstring>

namespace aacDecoderKit {

namespace {

std::string &createErrorText()
{
    // thread_local, so a failed create on one thread does not overwrite the text another thread is
    // about to read.
    thread_local std::string text;
    return text;
}

std::string faadError(const char *function, unsigned char code)
{
    return std::string("FAAD2 ") + function + ": " + NeAACDecGetErrorMessage(code);
}

// FAAD2 has no MPEG Surround: said once per decoder made.
void logSurroundWarning()
{
    logWarning("[AAC DECODE] FAAD2 decodes the stereo core only: MPEG Surround is not applied and "
               "streams of more than two channels are down-mixed to stereo");
}

void downmixToStereo(const int16_t *in, int channels, const unsigned char *positions, size_t frames,
                     int16_t *out);

// Folds interleaved multichannel PCM to stereo: front channels as they are,
// centre, side and back channels at -3 dB to both or their own side, the
// back centre at -6 dB to both, LFE left out; scaled so that a full-scale
// front, centre and surround together stay in range, then clamped.
void downmixToStereo(const int16_t *in, int channels, const unsigned char *positions, size_t frames,
                     int16_t *out)
{
    const double half = 0.7071067811865476;
    // Per-channel weights into each output side; channels past the 64th get no weight and add
    // nothing.
    double left[64] = {};
    double right[64] = {};
    for (int c = 0; c < channels && c < 64; ++c) {
        switch (positions[c]) {
        case FRONT_CHANNEL_LEFT:
            left[c] = 1.0;
            break;
        case FRONT_CHANNEL_RIGHT:
            right[c] = 1.0;
            break;
        case FRONT_CHANNEL_CENTER:
            left[c] = right[c] = half;
            break;
        case SIDE_CHANNEL_LEFT:
        case BACK_CHANNEL_LEFT:
            left[c] = half;
            break;
        case SIDE_CHANNEL_RIGHT:
        case BACK_CHANNEL_RIGHT:
            right[c] = half;
            break;
        case BACK_CHANNEL_CENTER:
            left[c] = right[c] = 0.5;
            break;
        default:  // LFE and unknown positions
            break;
        }
    }
    // About 0.414: a full-scale 32767 on left, centre and side left gives 32767 × 2.414 × 0.414 =
    // 32767, the edge of the range.
    const double scale = 1.0 / (1.0 + half + half);
    for (size_t f = 0; f < frames; ++f) {
        double l = 0.0;
        double r = 0.0;
        for (int c = 0; c < channels && c < 64; ++c) {
            // Interleaved input: sample c of frame f sits at f × channels + c.
            const double v = in[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
            l += v * left[c];
            r += v * right[c];
        }
        // Clamped before the cast, since more channels at full scale than the scale allows for can
        // sum past the 16-bit range.
        out[2 * f] = static_cast<int16_t>(std::clamp(l * scale, -32768.0, 32767.0));
        out[2 * f + 1] = static_cast<int16_t>(std::clamp(r * scale, -32768.0, 32767.0));
    }
}

} // namespace

struct decoder::impl {
    NeAACDecHandle handle = nullptr;
    streamConfig config;
    float outputScale = 1.0f;
    float surroundUpmix = 0.0f;
    std::string lastError;

    ~impl()
    {
        if (handle != nullptr)
            NeAACDecClose(handle);
    }
};

decoder::decoder() : m_impl(std::make_unique<impl>()) {}
decoder::~decoder() = default;
decoder::decoder(decoder &&) noexcept = default;
decoder &decoder::operator=(decoder &&) noexcept = default;

std::string decoder::lastCreateError() { return createErrorText(); }

std::unique_ptr<decoder> decoder::create(const streamConfig &config)
{
    // Cleared first, so a successful create leaves an empty text.
    createErrorText().clear();
    // frameLength must be 1024 because the configuration built below signals 1024-sample frames
    // with a zero bit.
    if (config.audioObjectType < 1 || config.audioObjectType > 31 ||
        config.samplingFrequencyIndex < 0 || config.samplingFrequencyIndex > 12 ||
        config.channelConfiguration < 0 || config.channelConfiguration > 7 ||
        config.frameLength != 1024) {
        createErrorText() = "unsupported stream configuration";
        return nullptr;
    }
    // Once the handle is stored in made, any early null return destroys made and impl's destructor
    // closes the handle.
    std::unique_ptr<decoder> made(new decoder());
    made->m_impl->config = config;
    NeAACDecHandle h = NeAACDecOpen();
    if (h == nullptr) {
        createErrorText() = "FAAD2 NeAACDecOpen failed";
        return nullptr;
    }
    made->m_impl->handle = h;

    NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
    cfg->outputFormat = FAAD_FMT_16BIT;
    // Makes FAAD2 mix 5.1 down to stereo itself; other wide layouts reach decode() unmixed.
    cfg->downMatrix = 1;
    cfg->defObjectType = static_cast<unsigned char>(config.audioObjectType);
    cfg->defSampleRate = static_cast<unsigned long>(config.samplingFrequency);
    if (NeAACDecSetConfiguration(h, cfg) == 0) {
        createErrorText() = "FAAD2 NeAACDecSetConfiguration failed";
        return nullptr;
    }

    // The two-byte audio specific configuration the ADTS header stands for:
    // object type (5 bits), frequency index (4), channel configuration (4),
    // then three zero bits (1024-sample frames, no core coder, no extension).
    unsigned char asc[2];
    // For AAC-LC (2), index 4 and channel configuration 2: asc[0] = (2 << 3) | (4 >> 1) = 0x12 and
    // asc[1] = (0 << 7) | (2 << 3) = 0x10.
    asc[0] = static_cast<unsigned char>((config.audioObjectType << 3) |
                                        (config.samplingFrequencyIndex >> 1));
    asc[1] = static_cast<unsigned char>(((config.samplingFrequencyIndex & 1) << 7) |
                                        (config.channelConfiguration << 3));
    unsigned long rate = 0;
    unsigned char channels = 0;
    // A negative result is failure; the rate and channel count it reports are not used, decode()
    // reads them from each frame instead.
    if (NeAACDecInit2(h, asc, sizeof asc, &rate, &channels) < 0) {
        createErrorText() = "FAAD2 NeAACDecInit2 refused the stream configuration";
        return nullptr;
    }
    // Logged for every decoder created, whatever its channel configuration.
    logSurroundWarning();
    return made;
}

status decoder::setParameter(int32_t id, float value)
{
    switch (id) {
    case paramOutputScale:
        // Any other scale is refused and the stored value stays as before.
        if (value != 1.0f)
            return errorBadArgument;  // FAAD2 output is always at unity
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
    // create() must have run on out; an unsized buffer has nowhere to put samples.
    if (!out.created())
        return errorBadArgument;
    NeAACDecFrameInfo info{};
    // FAAD2 takes a non-const pointer but does not write the input.
    void *pcm = NeAACDecDecode(m_impl->handle, &info, const_cast<uint8_t *>(in.data()),
                               static_cast<unsigned long>(in.size()));
    // On failure out keeps its previous contents and properties.
    if (info.error != 0) {
        m_impl->lastError = faadError("NeAACDecDecode", info.error);
        return errorFailed;
    }
    out.m_sampleRate = static_cast<int32_t>(info.samplerate);
    out.m_samplesPerChannel = 0;
    // A call that produces no PCM still succeeds with zero samples per channel, so callers check
    // that property before reading samples.
    if (pcm == nullptr || info.samples == 0 || info.channels == 0) {
        out.m_channels = info.channels;
        return ok;
    }
    // info.samples counts every channel: 2048 samples over 2 channels are 1024 frames.
    const size_t frames = info.samples / info.channels;
    const int16_t *decoded = static_cast<const int16_t *>(pcm);
    if (info.channels <= 2) {
        out.m_channels = info.channels;
        // Grows but never shrinks, so a resize may move the data and invalidate earlier samples()
        // pointers.
        if (out.m_samples.size() < info.samples)
            out.m_samples.resize(info.samples);
        std::memcpy(out.m_samples.data(), decoded, info.samples * sizeof(int16_t));
    } else {
        // FAAD2 down-mixes 5.1 itself; layouts it leaves alone (7.1) are
        // folded to stereo here, so the pipeline can carry them.
        out.m_channels = 2;
        if (out.m_samples.size() < frames * 2)
            out.m_samples.resize(frames * 2);
        downmixToStereo(decoded, info.channels, info.channel_position, frames, out.m_samples.data());
    }
    out.m_samplesPerChannel = static_cast<int32_t>(frames);
    return ok;
}

const streamConfig &decoder::config() const { return m_impl->config; }

const std::string &decoder::lastError() const { return m_impl->lastError; }

} // namespace aacDecoderKit
