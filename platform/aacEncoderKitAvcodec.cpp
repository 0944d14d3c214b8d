/*
 * Encodes interleaved float audio into an ADTS AAC-LC stream with libavcodec's built-in aac
 * encoder. open validates the configuration, picks a channel layout, opens a planar-float codec
 * context and a reusable frame, and stores them in impl. encode copies whole sample frames into
 * staged until one block of 1024 samples per channel is full. encodeStaged then converts that
 * block to planes, sends it, and wraps every ready packet in an ADTS header inside pending. Every
 * call fills the caller's area from pending first. A zero count sends the partial block and the
 * end-of-stream signal once, and only after pending has emptied.
 */
#include "platform/aacEncoderKit.h"
#include "platform/pendingOutput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Samples per channel in one AAC frame. open rejects any other configured frame length, and
// staging and the frame buffer are both sized from this value.
constexpr uint32_t frameLength = 1024;
constexpr size_t adtsHeaderBytes = 7;
// The ADTS length field counts the 7 header bytes as well as the payload, so a payload may be at
// most 8184 bytes.
constexpr size_t adtsMaxFrameBytes = 8191;  // the 13-bit frame length field
constexpr int32_t objectTypeLC = 2;

// Sampling frequency index of an ADTS header, or -1 for a rate ADTS cannot carry.
int sampleRateIndex(int32_t rate)
{
    // A rate's position in this list is its ADTS index: 44100 gives 4 and 8000 gives 11. A rate
    // that is not listed, such as 22000, gives -1, and open turns that into badConfiguration.
    static const int32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < 13; ++i)
        if (rates[i] == rate) return i;
    return -1;
}

// Channel count of a channel mode, or 0 for a mode the kit cannot encode.
int channelsOfMode(int32_t mode)
{
    // Mode 64 is encoded as plain stereo because parametric stereo has no encoder here, and mode 7
    // stands for eight channels. Any other value returns 0, which open turns into
    // badConfiguration.
    switch (mode) {
    case 1: return 1;
    case 2:
    case 64: return 2;
    case 3:
    case 4:
    case 5:
    case 6: return mode;
    case 7: return 8;
    default: return 0;
    }
}

// ADTS channel configuration of a channel count.
int channelConfiguration(int channels) { return channels == 8 ? 7 : channels; }

// "libavcodec <function>: " and the library's message for code.
std::string avcodecError(const char *function, int code)
{
    char message[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, message, sizeof message);
    return std::string("libavcodec ") + function + ": " + message;
}

// Used only in the warning text: every object type other than 29 and 5 reads as AAC-LC.
const char *profileName(int32_t objectType)
{
    return objectType == 29 ? "HE-AAC v2" : objectType == 5 ? "HE-AAC" : "AAC-LC";
}

// The libavutil free functions take a pointer to the pointer, so each deleter passes the address
// of its own copy.
struct contextDeleter {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct frameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct packetDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};

} // namespace

struct aacEncoderKit::impl {
    std::unique_ptr<AVCodecContext, contextDeleter> context;
    std::unique_ptr<AVFrame, frameDeleter> frame;
    std::unique_ptr<AVPacket, packetDeleter> packet;
    int channels = 2;
    int rateIndex = 4;
    // Timestamp, in samples per channel, of the next frame sent. It advances by each frame's
    // length (1024 for a full block), so libavcodec sees one continuous stream.
    int64_t nextPts = 0;
    // Set when a zero-count encode starts the drain. After that, non-zero counts return the
    // flushed code and the destructor skips its own drain.
    bool flushed = false;
    std::vector<float> staged;     // interleaved samples of the frame being filled
    uint32_t stagedSamples = 0;    // samples (all channels) in staged
    pendingOutput pending;  // ADTS frames that did not fit the caller's area
    std::string lastError;  // the library's text for the last failure
    int32_t bitRate = 0;    // the configured bit rate, which libavcodec keeps

    // An encoder closed with frames still queued complains on standard
    // error; a stream that ends without a drain gives them up quietly.
    ~impl()
    {
        // There is nothing to drain if construction stopped early, if the stream was already
        // drained, or if avcodec_open2 never succeeded. open's early returns destroy a half-built
        // impl this way.
        if (!context || !packet || flushed || !avcodec_is_open(context.get())) return;
        if (avcodec_send_frame(context.get(), nullptr) < 0) return;
        while (avcodec_receive_packet(context.get(), packet.get()) == 0)
            av_packet_unref(packet.get());
    }

    // One input block is 1024 samples per channel, interleaved: stereo gives 2048 and the
    // eight-channel mode gives 8192.
    uint32_t blockSamples() const { return frameLength * static_cast<uint32_t>(channels); }

    uint32_t handOut(uint8_t *output, uint32_t room) { return pending.handOut(output, room); }

    void appendAdts(const uint8_t *payload, size_t size)
    {
        // The 13-bit frame length is split 2/8/3 bits over header bytes 3, 4 and 5. For example, a
        // 300-byte payload gives 307, so byte 3 gets 0 from the top bits, byte 4 gets 38, and byte
        // 5 gets (3 << 5) | 0x1F.
        const size_t len = size + adtsHeaderBytes;
        // Eight channels use configuration 7, so config >> 2 puts 1 into byte 2 and config & 3
        // puts 3 into byte 3; stereo puts 0 and 2 there.
        const int config = channelConfiguration(channels);
        // Byte 2 holds the object type minus one (always AAC-LC here), the rate index and the top
        // bit of the channel configuration. For 44100 Hz stereo that is (1 << 6) | (4 << 2) | 0 =
        // 80.
        const uint8_t header[adtsHeaderBytes] = {
            0xFF,
            0xF1,  // MPEG-4, layer 0, no CRC
            static_cast<uint8_t>(((objectTypeLC - 1) << 6) | (rateIndex << 2) | (config >> 2)),
            static_cast<uint8_t>(((config & 3) << 6) | (len >> 11)),
            static_cast<uint8_t>((len >> 3) & 0xFF),
            static_cast<uint8_t>(((len & 7) << 5) | 0x1F),
            0xFC,  // buffer fullness 0x7FF (variable), one raw data block
        };
        pending.append(header, adtsHeaderBytes);
        pending.append(payload, size);
    }

    bool fail(const char *function, int code)
    {
        lastError = avcodecError(function, code);
        return false;
    }

    // Sends the staged samples (nullptr frame: end of stream) and collects
    // every packet the encoder has ready. Returns false on a library failure
    // (its text in lastError).
    bool encodeStaged(bool endOfStream)
    {
        AVFrame *f = nullptr;
        if (stagedSamples > 0) {
            // The encoder may still hold a reference to the previous frame's buffers, so the frame
            // is made writable before its planes are overwritten.
            if (const int r = av_frame_make_writable(frame.get()); r < 0) return fail("av_frame_make_writable", r);
            // A drain can send a short frame: 600 staged stereo samples give 300 sample frames,
            // and nextPts advances by 300.
            const uint32_t frames = stagedSamples / static_cast<uint32_t>(channels);
            frame->nb_samples = static_cast<int>(frames);
            // The context takes planar float, so the interleaved samples are split by channel:
            // staged[i * channels + c] goes to plane c at position i.
            for (int c = 0; c < channels; ++c) {
                float *plane = reinterpret_cast<float *>(frame->extended_data[c]);
                for (uint32_t i = 0; i < frames; ++i) plane[i] = staged[i * channels + c];
            }
            frame->pts = nextPts;
            nextPts += frames;
            f = frame.get();
            stagedSamples = 0;
            if (const int r = avcodec_send_frame(context.get(), f); r < 0) return fail("avcodec_send_frame", r);
        }
        // The end-of-stream signal is sent after the last partial block, so the loop below also
        // collects the encoder's delayed frames.
        if (endOfStream) {
            if (const int r = avcodec_send_frame(context.get(), nullptr); r < 0)
                return fail("avcodec_send_frame", r);
        }
        // EAGAIN means the encoder wants more input, and EOF means the drained stream has ended.
        // Both are a normal end to this call, after every ready packet has been collected.
        for (;;) {
            const int r = avcodec_receive_packet(context.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) return fail("avcodec_receive_packet", r);
            const size_t size = static_cast<size_t>(packet->size);
            // A packet whose ADTS frame would exceed the length field is not appended. The call
            // fails instead, and lastError names the packet's size.
            const bool fits = size + adtsHeaderBytes <= adtsMaxFrameBytes;
            if (fits) appendAdts(packet->data, size);
            // The packet is unreferenced on both paths, so it is empty and reusable on the next
            // receive.
            av_packet_unref(packet.get());
            if (!fits) {
                lastError = "libavcodec packet of " + std::to_string(size) + " bytes does not fit an ADTS frame";
                return false;
            }
        }
    }
};

aacEncoderKit::aacEncoderKit(std::unique_ptr<impl> state) : m_impl(std::move(state)) {}
aacEncoderKit::~aacEncoderKit() = default;

std::string aacEncoderKit::library()
{
    // AV_STRINGIFY expands LIBAVCODEC_VERSION at compile time, so this names the libavcodec
    // headers the program was built against.
    return std::string("libavcodec ") + AV_STRINGIFY(LIBAVCODEC_VERSION);
}

int32_t aacEncoderKit::open(const configuration &config, std::unique_ptr<aacEncoderKit> &kit,
                            encoderKitNotes &notes, std::string *failure)
{
    // Emptied first so that every non-ok return below leaves kit empty.
    kit.reset();
    // Library failures go through this lambda so that failure, when given, receives the text.
    // badConfiguration returns leave failure untouched.
    const auto libraryFailed = [failure](const std::string &why) {
        if (failure) *failure = why;
        return libraryFailure;
    };
    const int channels = channelsOfMode(config.channelMode);
    const int rateIndex = sampleRateIndex(config.sampleRate);
    const bool knownType =
        config.objectType == 2 || config.objectType == 5 || config.objectType == 29;
    // Checks that need no library come first. Channel mode 9, 44000 Hz, object type 1, a zero bit
    // rate, transport 1 or frame length 960 each return badConfiguration before anything is
    // allocated.
    if (channels == 0 || rateIndex < 0 || !knownType || config.bitRate <= 0 ||
        config.transport != 2 || config.frameLength != static_cast<int32_t>(frameLength))
        return badConfiguration;

    // libavcodec's information lines (a quantiser summary at every close)
    // would go to standard error; its warnings and errors still do.
    static std::once_flag quieter;
    // Runs once per process and only ever lowers the level. A program that already set warning or
    // quieter keeps its setting, and the change affects every libavcodec user in the process.
    std::call_once(quieter, [] {
        if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
    });

    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return libraryFailed("libavcodec has no AAC encoder");
    // The encoder's own list of layouts when it has one, else the usual
    // layout of that many channels.
    AVChannelLayout layoutStore{};
    const AVChannelLayout *layout = nullptr;
    // ch_layouts, when present, ends with an entry of zero channels. The first layout with the
    // wanted channel count is used.
    for (const AVChannelLayout *l = codec->ch_layouts; l && l->nb_channels; ++l) {
        if (l->nb_channels == channels) {
            layout = l;
            break;
        }
    }
    if (!layout && !codec->ch_layouts) {
        av_channel_layout_default(&layoutStore, channels);
        layout = &layoutStore;
    }
    // An encoder that lists layouts but has none with this channel count cannot take the
    // configuration, so the result is badConfiguration rather than a library failure.
    if (!layout) return badConfiguration;

    // From here on, an early return destroys state. Its destructor sees an unopened context and
    // only frees the objects.
    auto state = std::make_unique<impl>();
    state->bitRate = config.bitRate;
    state->channels = channels;
    state->rateIndex = rateIndex;
    state->context.reset(avcodec_alloc_context3(codec));
    state->frame.reset(av_frame_alloc());
    state->packet.reset(av_packet_alloc());
    if (!state->context || !state->frame || !state->packet)
        return libraryFailed(avcodecError("avcodec_alloc_context3", AVERROR(ENOMEM)));

    AVCodecContext *c = state->context.get();
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = config.sampleRate;
    c->bit_rate = config.bitRate;
    c->profile = FF_PROFILE_AAC_LOW;
    if (const int r = av_channel_layout_copy(&c->ch_layout, layout); r < 0)
        return libraryFailed(avcodecError("av_channel_layout_copy", r));
    if (const int r = avcodec_open2(c, codec, nullptr); r < 0) return libraryFailed(avcodecError("avcodec_open2", r));
    // Checked after opening because avcodec_open2 sets frame_size. Any size other than 1024 would
    // not match the staged blocks.
    if (c->frame_size != static_cast<int>(frameLength))
        return libraryFailed("libavcodec AAC encoder frame size " + std::to_string(c->frame_size) + ", not " +
                             std::to_string(frameLength));

    AVFrame *f = state->frame.get();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = config.sampleRate;
    // The frame's buffer is allocated once for a full block. Short drain frames reuse it with a
    // smaller nb_samples.
    f->nb_samples = static_cast<int>(frameLength);
    if (const int r = av_channel_layout_copy(&f->ch_layout, layout); r < 0)
        return libraryFailed(avcodecError("av_channel_layout_copy", r));
    if (const int r = av_frame_get_buffer(f, 0); r < 0) return libraryFailed(avcodecError("av_frame_get_buffer", r));
    // encode caps each copy at the room left in this block, so staged never grows.
    state->staged.resize(state->blockSamples());

    notes.push_back({encoderKitNote::kind::info,
                     library() + " AAC-LC encoder: " + std::to_string(config.sampleRate) +
                         " Hz, " + std::to_string(channels) + " channel(s), " +
                         std::to_string(config.bitRate) + " bit/s, ADTS"});
    // Only a note: the encoder that was opened is AAC-LC whatever the object type.
    if (config.objectType != objectTypeLC) {
        notes.push_back({encoderKitNote::kind::warning,
                         std::string(profileName(config.objectType)) + " (object type " +
                             std::to_string(config.objectType) + ", channel mode " +
                             std::to_string(config.channelMode) +
                             ") has no encoder here; encoding AAC-LC at the same " +
                             std::to_string(config.bitRate) + " bit/s, " +
                             std::to_string(config.sampleRate) + " Hz, " +
                             std::to_string(channels) + " channel(s)"});
    }
    // The constructor is private, so the kit is created with new rather than make_unique.
    kit.reset(new aacEncoderKit(std::move(state)));
    return ok;
}

const std::string &aacEncoderKit::lastError() const { return m_impl->lastError; }

int32_t aacEncoderKit::bitRate() const { return m_impl->bitRate; }

int32_t aacEncoderKit::inputBlockSize(uint32_t &samples) const
{
    samples = m_impl->blockSamples();
    return ok;
}

int32_t aacEncoderKit::encode(const float *samples, uint32_t count, uint32_t &consumed,
                              uint32_t &inputBlock, uint8_t *output, uint32_t capacity,
                              uint32_t &written, uint32_t &unused)
{
    impl &s = *m_impl;
    consumed = 0;
    unused = 0;
    inputBlock = s.blockSamples();
    // Bytes held back from earlier calls go out first, keeping stream order, and written counts
    // them before any new frame is added.
    written = s.handOut(output, capacity);

    if (count == 0) {
        // The drain starts only once pending is empty, and it runs only once. A call that handed
        // out held bytes returns without draining, and flushed is set before encoding, so a failed
        // drain is not retried.
        if (written == 0 && !s.flushed) {
            s.flushed = true;
            if (!s.encodeStaged(true)) return libraryFailure;
            // Drained frames fill the room left after the held bytes. The rest waits in pending
            // for later zero-count calls.
            written += s.handOut(output + written, capacity - written);
        }
        return ok;
    }
    if (s.flushed) return flushed;

    // Whole sample frames only, and no more than completes the staged frame.
    const uint32_t channels = static_cast<uint32_t>(s.channels);
    // Example: stereo with 2000 samples staged and a count of 101. 101 / 2 * 2 gives 100, which is
    // capped at 2048 - 2000 = 48, so 48 are consumed and the block is encoded. A count of 1 takes
    // 0.
    const uint32_t take =
        std::min(count / channels * channels, s.blockSamples() - s.stagedSamples);
    std::copy(samples, samples + take, s.staged.begin() + s.stagedSamples);
    s.stagedSamples += take;
    // Only a full block is encoded here. A partial block waits for more input or for the drain.
    if (s.stagedSamples == s.blockSamples()) {
        if (!s.encodeStaged(false)) {
            // The failed block is discarded so the next call starts a fresh one; consumed stays 0.
            s.stagedSamples = 0;
            return libraryFailure;
        }
        written += s.handOut(output + written, capacity - written);
    }
    consumed = take;
    return ok;
}
