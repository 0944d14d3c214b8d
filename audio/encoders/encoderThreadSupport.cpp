#include "audio/encoders/encoderThreadSupport.h"

#include "audio/decoderEncoderLink.h"
#include "audio/encoders/encoderBase.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/logger.h"
#include "platform/encoderKitNote.h"
#include "foundation/stopFlag.h"

#include <stdexcept>

namespace encoderThread {

bool waitForInput(const encoderBase &encoder, uint32_t &waits)
{
    const decoderEncoderLink &link = *decoderEncoderLink::instance();
    if (link.encoderDataAvailable(&encoder) > 0) return true;
    ++waits;
    return link.waitForData(&encoder);
}

bool writeOutput(encoderOutputBuffer &ring, const uint8_t *data, uint32_t length,
                 uint32_t &waits, const std::string &shortWriteText)
{
    ring.waitFor([&] {
        if (stopFlag() || ring.freeSpace() >= length) return true;
        ++waits;
        return false;
    }, -1);
    if (ring.freeSpace() < length) return false;
    if (ring.write(reinterpret_cast<const char *>(data), length) != length)
        throw std::runtime_error(shortWriteText);
    return true;
}

void toFloat(const int16_t *in, uint32_t samples, float *out)
{
    constexpr float scale = 1.0f / 32768.0f;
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
