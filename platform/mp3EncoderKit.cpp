/*
 * Owns one LAME encoder that writes constant-bit-rate Layer III at exactly the requested sample
 * rate and bit rate. open checks the channel count, the sample rate's MPEG version and the bit
 * rate against that version's table, sets LAME up, and refuses the settings if LAME would change
 * the rate or bit rate. encodeFrame first hands out encoded bytes left over from earlier calls,
 * then encodes chunks of at most 4608 frames into a scratch area; bytes that do not fit the
 * caller's output wait in pending. The flushed flag in the shared state lets the flush run at most
 * once and refuses samples after it.
 */
#include "platform/mp3EncoderKit.h"
#include "platform/pendingOutput.h"

#include <lame/lame.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace {

// LAME quality values for our two settings: 5 is LAME's fast default, 2 its
// recommended high quality.
constexpr int lameFastQuality = 5;
constexpr int lameHighQuality = 2;

// Samples per channel handed to LAME in one call, and LAME's documented worst
// case output for that many: 5/4 of the samples plus 7200 bytes.
constexpr uint32_t chunkFrames = 4608;
// Here 4608 * 5 / 4 + 7200 = 5760 + 7200 = 12960 bytes, so a chunk of at most chunkFrames frames
// stays within LAME's stated worst case for the scratch area.
constexpr uint32_t scratchBytes = chunkFrames * 5 / 4 + 7200;

bool inList(int32_t value, std::initializer_list<int32_t> list)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// MPEG version of a sample rate: 1 (MPEG-1), 2 (MPEG-2), 25 (MPEG-2.5), 0 none.
int mpegVersion(int32_t rate)
{
    // The value 25 is only a code for MPEG-2.5; callers compare it with 1 to pick the bit-rate
    // table.
    if (inList(rate, {32000, 44100, 48000})) return 1;
    if (inList(rate, {16000, 22050, 24000})) return 2;
    if (inList(rate, {8000, 11025, 12000})) return 25;
    return 0;
}

bool bitRateAllowed(int version, int32_t bitRate)
{
    // Only whole kbit/s pass: 128000 becomes 128 and is allowed at every version, while 144000 is
    // allowed only at MPEG-2 and MPEG-2.5 rates.
    if (bitRate <= 0 || bitRate % 1000 != 0) return false;
    const int32_t kbps = bitRate / 1000;
    if (version == 1)
        return inList(kbps, {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320});
    // MPEG-2 and MPEG-2.5 share this list.
    return inList(kbps, {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160});
}

// LAME prints its messages to standard error by default; our callers learn of
// failures through return codes instead.
void quietReport(const char *, va_list) {}

// LAME's meaning of a negative result of its encode and flush calls, with
// the function and the code: "LAME lame_encode_flush: the output buffer was
// too small (-1)".
std::string lameError(const char *function, int code)
{
    const char *meaning;
    switch (code) {
    case -1:
        meaning = "the output buffer was too small";
        break;
    case -2:
        meaning = "out of memory";
        break;
    case -3:
        meaning = "lame_init_params was not called";
        break;
    case -4:
        meaning = "psychoacoustic problem";
        break;
    default:
        meaning = "unknown error";
        break;
    }
    return std::string("LAME ") + function + ": " + meaning + " (" + std::to_string(code) + ")";
}

struct lameDeleter {
    void operator()(lame_global_flags *gf) const { lame_close(gf); }
};

} // namespace

// Per-encoder state that open builds and encodeFrame reads and updates across calls.
struct mp3EncoderKit::impl {
    std::unique_ptr<lame_global_flags, lameDeleter> lame;
    int32_t channels = 2;
    // Set by the first flush; once set, no further flush runs and any offered samples are refused.
    bool flushed = false;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(scratchBytes);
    pendingOutput pending;  // encoded bytes that did not fit the caller's area
    std::string lastError;

    uint32_t handOut(uint8_t *output, uint32_t room) { return pending.handOut(output, room); }

    // Stores len encoded bytes: what fits goes to output, the rest to pending.
    uint32_t store(const uint8_t *data, size_t len, uint8_t *output, uint32_t room)
    {
        // With room 100 and len 418, 100 bytes are copied to output and the other 318 are appended
        // to pending, so no encoded byte is dropped.
        const size_t n = std::min<size_t>(room, len);
        if (n) std::memcpy(output, data, n);
        pending.append(data + n, len - n);
        return static_cast<uint32_t>(n);
    }
};

mp3EncoderKit::mp3EncoderKit(std::unique_ptr<impl> state) : m_impl(std::move(state)) {}
mp3EncoderKit::~mp3EncoderKit() = default;

mp3EncoderKit::libraryInfo mp3EncoderKit::library()
{
    return {"LAME", get_lame_version(), get_lame_os_bitness()};
}

const char *mp3EncoderKit::openCodeText(int32_t code)
{
    switch (code) {
    case openOk:
        return "no error";
    case openBadChannels:
        return "the channel count is not 1 or 2";
    case openBadSampleRate:
        return "the sample rate is not a Layer III rate";
    case openBadBitRate:
        return "the bit rate is not a Layer III rate at this sample rate";
    case openLibraryInit:
        return "LAME lame_init failed";
    case openLibraryParams:
        return "LAME lame_init_params refused the settings";
    default:
        return "unknown code";
    }
}

int32_t mp3EncoderKit::open(const settings &wanted, std::unique_ptr<mp3EncoderKit> &kit,
                            encoderKitNotes &notes)
{
    // The kit is emptied first, so every early return leaves it empty, as the header promises.
    kit.reset();
    if (wanted.channels != 1 && wanted.channels != 2) return openBadChannels;
    const int version = mpegVersion(wanted.sampleRate);
    if (version == 0) return openBadSampleRate;
    if (!bitRateAllowed(version, wanted.bitRate)) return openBadBitRate;

    int quality = lameFastQuality;
    if (wanted.quality == 1) {
        quality = lameHighQuality;
    } else if (wanted.quality != 0) {
        notes.push_back({encoderKitNote::kind::warning,
                         "mp3quality " + std::to_string(wanted.quality) +
                             " is unknown; using 0 (fast)"});
    }
    // Any mode value is accepted with a warning, because the encoder is always set to constant bit
    // rate below.
    if (wanted.mode != 0) {
        notes.push_back({encoderKitNote::kind::warning,
                         "mp3mode " + std::to_string(wanted.mode) +
                             " is unknown; using 0 (constant bit rate)"});
    }

    auto state = std::make_unique<impl>();
    state->lame.reset(lame_init());
    if (!state->lame) return openLibraryInit;
    lame_global_flags *gf = state->lame.get();
    lame_set_errorf(gf, quietReport);
    lame_set_debugf(gf, quietReport);
    lame_set_msgf(gf, quietReport);
    lame_set_num_channels(gf, wanted.channels);
    lame_set_in_samplerate(gf, wanted.sampleRate);
    lame_set_out_samplerate(gf, wanted.sampleRate);
    lame_set_mode(gf, wanted.channels == 1 ? MONO : JOINT_STEREO);
    lame_set_VBR(gf, vbr_off);
    lame_set_brate(gf, wanted.bitRate / 1000);
    lame_set_quality(gf, quality);
    // A stream has no place for the summary frame written at the end of a file.
    lame_set_bWriteVbrTag(gf, 0);
    if (lame_init_params(gf) < 0) return openLibraryParams;
    // LAME may adjust settings inside lame_init_params; a changed output rate or bit rate is
    // refused here rather than used.
    if (lame_get_out_samplerate(gf) != wanted.sampleRate ||
        lame_get_brate(gf) != wanted.bitRate / 1000)
        return openLibraryParams;

    state->channels = wanted.channels;
    notes.push_back({encoderKitNote::kind::info,
                     "LAME " + std::string(get_lame_version()) + ": " +
                         std::to_string(lame_get_out_samplerate(gf)) + " Hz, " +
                         std::to_string(wanted.channels) + " channel(s), " +
                         std::to_string(lame_get_brate(gf)) + " kbit/s CBR, bandwidth " +
                         std::to_string(lame_get_lowpassfreq(gf)) + " Hz, quality " +
                         std::to_string(quality)});
    // The constructor is private, so make_unique cannot reach it from here.
    kit.reset(new mp3EncoderKit(std::move(state)));
    return openOk;
}

const std::string &mp3EncoderKit::lastError() const { return m_impl->lastError; }

int32_t mp3EncoderKit::initialize(uint32_t &status)
{
    status = 0;
    return 0;
}

int32_t mp3EncoderKit::encodeFrame(const float *samples, uint32_t &sampleCount, uint32_t &status,
                                   uint32_t capacity, uint8_t *output, uint32_t &written)
{
    impl &s = *m_impl;
    const uint32_t channels = static_cast<uint32_t>(s.channels);
    // Bytes left from earlier calls go out before anything new is encoded, which keeps the stream
    // in order.
    written = s.handOut(output, capacity);
    int32_t result = 0;

    if (sampleCount == 0) {
        // The flush waits until a call has nothing pending to hand out, so its bytes follow every
        // earlier byte. Later zero-count calls only drain pending, and a call that writes nothing
        // ends the drain.
        if (written == 0 && !s.flushed) {
            s.flushed = true;
            const int n = lame_encode_flush(s.lame.get(), s.scratch.data(),
                                            static_cast<int>(s.scratch.size()));
            if (n < 0) {
                result = n;
                s.lastError = lameError("lame_encode_flush", n);
            } else
                written += s.store(s.scratch.data(), static_cast<size_t>(n), output + written,
                                   capacity - written);
        }
    } else if (s.flushed) {
        // After the flush LAME's stream is finished, so offered samples are reported as a failure
        // and none are taken.
        result = -1;
        s.lastError = "LAME: samples offered after the stream was drained";
    } else {
        // Whole sample frames only; an odd trailing sample is left to the caller.
        uint32_t frames = sampleCount / channels;
        const float *in = samples;
        // Encoding stops once output is full, but a single chunk can produce more bytes than the
        // room left. With capacity 1000 and a chunk that yields 3000 bytes, 1000 are written, 2000
        // wait in pending and the loop ends.
        while (frames > 0 && written < capacity) {
            const uint32_t take = std::min(frames, chunkFrames);
            int n;
            // A mono buffer is passed as both channel arguments of the non-interleaved call.
            if (channels == 1)
                n = lame_encode_buffer_ieee_float(s.lame.get(), in, in, static_cast<int>(take),
                                                  s.scratch.data(),
                                                  static_cast<int>(s.scratch.size()));
            else
                n = lame_encode_buffer_interleaved_ieee_float(
                    s.lame.get(), in, static_cast<int>(take), s.scratch.data(),
                    static_cast<int>(s.scratch.size()));
            // On failure the chunk is not counted as taken, so sampleCount still includes it.
            if (n < 0) {
                result = n;
                s.lastError = lameError(channels == 1 ? "lame_encode_buffer_ieee_float"
                                                      : "lame_encode_buffer_interleaved_ieee_float",
                                        n);
                break;
            }
            written += s.store(s.scratch.data(), static_cast<size_t>(n), output + written,
                               capacity - written);
            in += take * channels;
            frames -= take;
            // For example, 10000 stereo samples give 5000 frames. The first pass takes 4608 frames
            // and leaves sampleCount at 784. A trailing odd sample is never subtracted, so it
            // stays in sampleCount.
            sampleCount -= take * channels;
        }
    }

    // The status word is rebuilt on every call from the kit's state, so the caller sees whether
    // bytes still wait and whether the stream was drained.
    status = 0;
    if (!s.pending.empty()) status |= statusOutputPending;
    if (s.flushed) status |= statusFlushed;
    return result;
}
