#pragma once
// The steps that the MP3 and the AAC encoder threads share: waiting for PCM
// from the decoderEncoderLink, converting it to float, waiting for room in the
// output ring and writing to it, measuring the bit rate the encoder makes,
// and the encoder kits' notes.

#include <cstdint>
#include <string>
#include <utility>

class encoderBase;
class encoderOutputBuffer;
struct encoderKitNote;

namespace encoderThread {

// Waits until the link holds data for encoder, waking on the link's
// notification; adds each wake-up that found none to waits. False when the
// stop flag was seen (the thread should end).
bool waitForInput(const encoderBase &encoder, uint32_t &waits);

// What an encoder's output lost because its sender did not take it: one
// warning per episode (the first loss after lossQuietMilliseconds without
// any), so a sender that stays behind fills the log with one line, not one
// per block.
class outputLoss {
public:
    static constexpr int64_t lossQuietMilliseconds = 10000;

    // prefix names the output in the line, e.g. "[AAC] 96000 Hz 8000 bit/s".
    explicit outputLoss(std::string prefix) : m_prefix(std::move(prefix)) {}

    // Notes a loss now; logs the warning when an episode begins.
    void dropped();

private:
    std::string m_prefix;
    int64_t m_lastDrop = 0;
    bool m_dropping = false;
};

// Waits until ring has room for length bytes, waking whenever the ring is
// read (each wake-up that found too little room is added to waits), then
// writes them. An encoder registered with the link whose ring stays full
// while another output takes audio and waits for more drops its own oldest
// bytes to make the room (noted in loss), so that it never holds the
// decode thread and with it the other outputs; while no other output takes
// audio it waits, and its audio is kept. False when the stop flag was seen
// first; throws std::runtime_error shortWriteText when the ring takes fewer.
bool writeOutput(const encoderBase &encoder, encoderOutputBuffer &ring, const uint8_t *data,
                 uint32_t length, uint32_t &waits, outputLoss &loss,
                 const std::string &shortWriteText);

// Stores in ring the bit rate an encoder really makes, measured from the PCM
// bytes it consumed (at sampleRate and channels) and the bytes it wrote, so
// the sender paces at what arrives rather than at the configured rate.
void storeMeasuredBitrate(encoderOutputBuffer &ring, uint64_t inputBytes, uint64_t outputBytes,
                          int32_t sampleRate, int32_t channels);

// Each sample multiplied by 2^-15.
void toFloat(const int16_t *in, uint32_t samples, float *out);

// Logs an encoder kit's note as a warning or an information line, after
// prefix and a space.
void logNote(const encoderKitNote &note, const std::string &prefix);

} // namespace encoderThread
