/*
 * Cuts ADTS frames out of a DJ or relay input ring, one per call, and skips junk and ID3v2 tags in
 * front of them. It decodes each frame's payload with the AAC decoder kit and hands the PCM to the
 * input's sink. step does the cutting and decoding, ensureKit makes or keeps the kit that fits the
 * frame's header, and deliver checks the decoded format and copies the samples out. m_inStep and
 * m_tagLeft carry the cutting state from one call to the next, so skipping a tag or finding the
 * stream again can span several calls. Once a source has left, drain runs step over what m_drain
 * kept of its input.
 */
#include "audio/decoders/decaac.h"

#include "audio/carriedRates.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

decaac::decaac() : decaac(djLiveInput(), relayLiveInput()) {}

decaac::decaac(liveInput dj, liveInput relay)
    : abstractDecoder("AAC"), m_accessUnit(frameBufferSize), m_frame(frameBufferSize),
      m_pcm(new uint8_t[pcmBufferSize]), m_dj(std::move(dj)), m_relay(std::move(relay))
{
}

decaac::~decaac() = default;

decoderOpenResult decaac::open(filePtr, const uniString::utf8 &, metadata &,
                               decoderOutputFunction)
{
    return decoderOpenResult();
}

void decaac::fileInfo(const uniString::utf8 &, filePtr, metadata &, int64_t &, double &) {}

void decaac::djDecode()
{
    requireLiveInput(m_dj, "djDecode", "DJ");
    step(m_dj);
}

void decaac::relayDecode()
{
    requireLiveInput(m_relay, "relayDecode", "relay");
    step(m_relay);
}

bool decaac::djFinalize() { return drain(m_dj); }

bool decaac::relayFinalize() { return drain(m_relay); }

bool decaac::drain(const liveInput &in)
{
    // A decoder without input holds nothing to play out.
    if (!in.usable())
        return false;
    // A frame a call from what the input held when the source left; ends
    // where only a piece of a frame is left, which never plays.
    const liveInput &rest = m_drain.input(in);
    // Progress is measured by the bytes left: a step that consumes nothing leaves left()
    // unchanged, and the false it then returns ends the caller's loop.
    const size_t before = m_drain.left();
    step(rest);
    return m_drain.left() < before;
}

bool decaac::ensureKit(const adtsHeader &header)
{
    aacDecoderKit::streamConfig config;
    // ADTS stores the profile as the audio object type minus one: profile 1 gives object type 2,
    // AAC LC.
    config.audioObjectType = header.profile + 1;
    config.samplingFrequencyIndex = header.samplingFrequencyIndex;
    config.samplingFrequency = adtsSamplingFrequency(header.samplingFrequencyIndex);
    config.channelConfiguration = header.channelConfiguration;
    // Channel configuration 7 is the 7.1 layout of eight channels; the other configurations are
    // taken as their own channel count.
    config.channels = header.channelConfiguration == 7 ? 8 : header.channelConfiguration;
    config.frameLength = 1024;

    // Only object type, rate index and channel configuration are compared, so a frame with an
    // unchanged header keeps the running kit and its state.
    if (m_kit) {
        const aacDecoderKit::streamConfig &now = m_kit->config();
        if (now.audioObjectType == config.audioObjectType &&
            now.samplingFrequencyIndex == config.samplingFrequencyIndex &&
            now.channelConfiguration == config.channelConfiguration)
            return true;
        m_kit.reset();  // the stream changed format: start a fresh decoder
    }
    m_kit = aacDecoderKit::decoder::create(config);
    if (!m_kit)
        return false;
    // Any failed setup step discards the new kit, so the next frame tries again from scratch. The
    // composition unit gets at least two channels of room, because parametric stereo puts out
    // stereo from a mono header.
    if (aacDecoderKit::failed(m_kit->setParameter(aacDecoderKit::paramOutputScale, 1.0f)) ||
        aacDecoderKit::failed(m_kit->setParameter(aacDecoderKit::paramSurroundUpmix, 0.0f)) ||
        aacDecoderKit::failed(m_compositionUnit.create(std::max(config.channels, 2), 2048,
                                                       config.samplingFrequency, 0, 88))) {
        m_kit.reset();
        return false;
    }
    return true;
}

void decaac::step(const liveInput &in)
{
    // Junk is dropped a piece at a time until a frame or a partial one heads
    // the ring; each pass removes bytes, so the loop ends.
    for (;;) {
        const size_t stored = std::min(in.stored(), pcmBufferSize);
        if (stored == 0) {
            in.waitForMore();
            return;
        }
        // Reads past a tag found on an earlier pass, at most one frame buffer per pass. A read of
        // 0 leaves the rest for the next call.
        if (m_tagLeft > 0) {
            const size_t passed = in.read(m_frame.data(), std::min({m_tagLeft, stored, frameBufferSize}));
            if (passed == 0)
                return;
            m_tagLeft -= passed;
            continue;
        }
        const size_t n = in.peek(m_frame.data(), std::min(stored, frameBufferSize));
        if (mayBeginId3v2Header(m_frame.data(), std::min(n, id3v2HeaderBytes))) {
            // A tag header must be whole before its size can be read, so with fewer bytes the step
            // waits instead of taking them for junk.
            if (n < id3v2HeaderBytes) {
                in.waitForMore(id3v2HeaderBytes - n);
                return;
            }
            const size_t tag = id3v2TagBytes(m_frame.data());
            // A declared size of 0 or over maxLiveTagBytes is not skipped as a tag: the bytes fall
            // through to the frame search as junk. After a real tag, the next frame must be
            // confirmed again.
            if (tag > 0 && tag <= maxLiveTagBytes) {
                m_tagLeft = tag;
                m_inStep = false;
                continue;
            }
        }
        const adtsCut cut = findAdtsFrame(m_frame.data(), n, !m_inStep);
        if (cut.what == adtsCut::needMore) {
            in.waitForMore();
            return;
        }
        // Junk up to the next syncword is consumed, and the frame after it must again be confirmed
        // by the header behind it.
        if (cut.what == adtsCut::skip) {
            m_inStep = false;
            in.read(m_frame.data(), cut.bytes);
            continue;
        }
        // The frame leaves the ring before decoding, so a frame the kit refuses is lost, not
        // retried.
        in.read(m_frame.data(), cut.bytes);
        m_inStep = true;
        const auto reject = [&in, &cut] {
            if (in.rejected)
                in.rejected(cut.bytes);
        };
        if (!ensureKit(cut.header)) {
            reject();
            return;
        }
        // The kit gets the payload without the ADTS header.
        const size_t skipBytes = static_cast<size_t>(cut.header.headerBytes());
        m_accessUnit.reset();
        if (aacDecoderKit::failed(
                m_accessUnit.fill(m_frame.data() + skipBytes, cut.bytes - skipBytes))) {
            reject();
            return;
        }
        m_compositionUnit.reset();
        if (aacDecoderKit::failed(m_kit->decode(m_accessUnit, m_compositionUnit))) {
            reject();
            // The frame is dropped; the stream is outside input, so the line
            // goes through the log's limit.
            logLimited("[AAC DECODE]", ZEV_logger::warningMsg("[AAC DECODE] frame dropped: " + m_kit->lastError()));
            return;
        }
        // One decoded frame ends the step.
        deliver(in);
        return;
    }
}

void decaac::deliver(const liveInput &in)
{
    int32_t samples = 0;
    int32_t channels = 0;
    int32_t rate = 0;
    // A failed property query, or a count of 0 or below, drops the frame without a message.
    if (aacDecoderKit::failed(
            m_compositionUnit.property(aacDecoderKit::propSamplesPerChannel, samples)) ||
        aacDecoderKit::failed(m_compositionUnit.property(aacDecoderKit::propChannels, channels)) ||
        aacDecoderKit::failed(m_compositionUnit.property(aacDecoderKit::propSampleRate, rate)))
        return;
    if (samples <= 0 || channels <= 0 || rate <= 0)
        return;
    if (channels > 2) {
        // The kit mixes streams down to stereo; whatever still has more
        // channels cannot be carried by the pipeline.
        if (!m_warnedChannels)
            logError("[AAC DECODE] stream with " + std::to_string(channels) +
                              " channels after the decoder's down-mix cannot be played, frames dropped");
        // Warned once per decoder; later frames in that format are dropped without a message.
        m_warnedChannels = true;
        return;
    }
    // The decoded rate, not the header's: a spectral band replication
    // stream puts out twice its header's.
    if (!rateCarried(rate)) {
        if (!m_warnedRate)
            logError("[AAC DECODE] stream at a " + rateRefusalText(rate) + " cannot be played, frames dropped");
        m_warnedRate = true;
        return;
    }
    // For example, 2048 samples per channel in stereo give 2048 × 2 × 2 = 8,192 bytes. The copy is
    // capped at pcmBufferSize, 131,072 bytes.
    size_t bytes = static_cast<size_t>(samples) * static_cast<size_t>(channels) * 2u;
    bytes = std::min(bytes, pcmBufferSize);
    std::memcpy(m_pcm.get(), m_compositionUnit.samples(), bytes);
    in.sink(rate, channels, reinterpret_cast<const int16_t *>(m_pcm.get()),
            static_cast<int>(bytes));
}
