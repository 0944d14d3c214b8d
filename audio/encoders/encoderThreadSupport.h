#pragma once
// The steps that the MP3 and the AAC encoder threads share: waiting for PCM
// from the decoderEncoderLink, converting it to float, waiting for room in the
// output ring and writing to it, and the encoder kits' notes.

#include <cstdint>
#include <string>

class encoderBase;
class encoderOutputBuffer;
struct encoderKitNote;

namespace encoderThread {

// Waits until the link holds data for encoder, waking on the link's
// notification; adds each wake-up that found none to waits. False when the
// stop flag was seen (the thread should end).
bool waitForInput(const encoderBase &encoder, uint32_t &waits);

// Waits until ring has room for length bytes, waking whenever the ring is
// read (each wake-up that found too little room is added to waits), then
// writes them. False when the stop flag was seen first; throws
// std::runtime_error shortWriteText when the ring takes fewer.
bool writeOutput(encoderOutputBuffer &ring, const uint8_t *data, uint32_t length,
                 uint32_t &waits, const std::string &shortWriteText);

// Each sample multiplied by 2^-15.
void toFloat(const int16_t *in, uint32_t samples, float *out);

// Logs an encoder kit's note as a warning or an information line, after
// prefix and a space.
void logNote(const encoderKitNote &note, const std::string &prefix);

} // namespace encoderThread
