/*
 * Holds the steps each encoder thread runs around one encoding step. It waits for PCM in the link
 * and converts it to float. It writes encoded bytes into the output ring, and a registered encoder
 * gives up its oldest bytes rather than hold other outputs back. Loss warnings are logged once per
 * spell, and the bit rate measured from the byte counts is stored in the ring for the sender.
 */
#include "audio/encoders/encoderThreadSupport.h"

#include "audio/decoderEncoderLink.h"
#include "audio/encoders/encoderBase.h"
#include "foundation/clock.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/logger.h"
#include "platform/encoderKitNote.h"
#include "foundation/stopFlag.h"

#include <stdexcept>

namespace encoderThread {

bool waitForInput(const encoderBase &encoder, uint32_t &waits)
{
    // The link must exist; data already waiting returns at once without counting a wait, otherwise
    // the call counts one wait.
    const decoderEncoderLink &link = *decoderEncoderLink::instance();
    if (link.encoderDataAvailable(&encoder) > 0) return true;
    ++waits;
    return link.waitForData(&encoder);
}

void outputLoss::dropped()
{
    const int64_t now = steadyMilliseconds();
    // m_lastDrop moves with every drop, so drops at 0, 5 and 12 s log one line, while drops at 0
    // and 11 s log two.
    if (!m_dropping || now - m_lastDrop >= lossQuietMilliseconds) {
        logWarning(m_prefix + " output falls behind (its server takes too little): its oldest audio "
                   "is dropped so that the other outputs play on");
        m_dropping = true;
    }
    m_lastDrop = now;
}

bool writeOutput(const encoderBase &encoder, encoderOutputBuffer &ring, const uint8_t *data,
                 uint32_t length, uint32_t &waits, outputLoss &loss,
                 const std::string &shortWriteText)
{
    decoderEncoderLink *link = encoder.registered() ? decoderEncoderLink::instance() : nullptr;
    const auto roomOrOthersWait = [&] {
        // Ready when stopping or when the bytes fit, or when another output waits, which only a
        // registered encoder can see; an unregistered one waits for room however long it takes.
        if (stopFlag() || ring.freeSpace() >= length) return true;
        if (link != nullptr && link->anotherOutputWaits(&encoder)) return true;
        ++waits;
        return false;
    };
    // The ring's own signal tells of its reads; the link wakes the wait too
    // when another output may have come to wait for audio.
    if (ring.freeSpace() < length) {
        if (link != nullptr)
            link->waitForRoom(&encoder, ring, roomOrOthersWait);
        else
            ring.waitFor(roomOrOthersWait, -1);
    }
    if (stopFlag() && ring.freeSpace() < length) return false;
    const uint32_t room = ring.freeSpace();
    // Too little room is left here only after another output waited: for a length of 4000 with
    // 1500 free, the 2500 oldest bytes go.
    if (room < length) {
        ring.discard(length - room);
        loss.dropped();
    }
    if (ring.write(reinterpret_cast<const char *>(data), length) != length)
        throw std::runtime_error(shortWriteText);
    return true;
}

void storeMeasuredBitrate(encoderOutputBuffer &ring, uint64_t inputBytes, uint64_t outputBytes,
                          int32_t sampleRate, int32_t channels)
{
    // Example: 1,000,000 PCM bytes at 44100 Hz stereo are about 5.67 s, and 80,000 output bytes
    // then give 112,896 bit/s; nothing is stored while no input was counted.
    const double seconds =
        static_cast<double>(inputBytes) / (static_cast<double>(sampleRate) * channels * 2.0);
    if (seconds > 0) ring.setBitrate(static_cast<double>(outputBytes) * 8.0 / seconds);
}

void toFloat(const int16_t *in, uint32_t samples, float *out)
{
    constexpr float scale = 1.0f / 32768.0f;
    // -32768 becomes -1.0 and 32767 just under 1.0.
    for (uint32_t i = 0; i < samples; ++i) out[i] = in[i] * scale;
}

void logNote(const encoderKitNote &note, const std::string &prefix)
{
    if (note.level == encoderKitNote::kind::warning)
        logWarning(prefix + " " + note.text);
    else
        logInfo(prefix + " " + note.text);
}

} // namespace encoderThread
