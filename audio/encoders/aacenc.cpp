/*
 * Runs an AAC encoder thread. setup opens the library with an object type and channel mode derived
 * from the bit rate and channel count. Each step then takes 16-bit PCM from the decoder-encoder
 * link, converts it to floats, encodes up to one input block and writes the result to the output
 * ring. demand_process instead encodes a caller's buffer directly and drains the encoder when
 * given no input. A failed encode drops its block and is logged at most once per ten seconds with
 * a count. An exception from setup or a step ends the thread after logging and leaving the link.
 */
#include "audio/encoders/aacenc.h"

#include "audio/decoderEncoderLink.h"
#include "audio/encoders/encoderThreadSupport.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "platform/aacEncoderKit.h"

#include <algorithm>
#include <stdexcept>

namespace {

const char *const openFailure = "[AAC] Error opening AAC encoder instance";

// Rounds down to whole sample frames; a channel count of 0 or less counts as 1. Example: 1025
// samples in stereo give 1024.
uint32_t wholeFrameSamples(uint32_t samples, int32_t channels)
{
    const uint32_t ch = static_cast<uint32_t>(channels > 0 ? channels : 1);
    return samples / ch * ch;
}

} // namespace

int32_t aacenc::objectTypeFor(int32_t bitRate)
{
    // Integer division decides the band: 40999 bit/s is 40 kbps and picks 29, 48000 picks 5, and
    // 128000 picks 2.
    const int32_t kbps = bitRate / 1000;
    if (kbps <= 40) return 29;
    if (kbps <= 80) return 5;
    return 2;
}

int32_t aacenc::channelModeFor(int32_t channels, int32_t objectType)
{
    // Channel counts of 7, above 8 or below 1 map to 0. Stereo maps to 64 only with object type
    // 29.
    switch (channels) {
    case 1: return 1;
    case 2: return objectType == 29 ? 64 : 2;
    case 3:
    case 4:
    case 5:
    case 6: return channels;
    case 8: return 7;
    default: return 0;
    }
}

uint32_t aacenc::stepSamples(uint32_t available, uint32_t inputBlock, int32_t channels)
{
    // Bytes become samples after the byte cap, then are capped by the block and rounded to whole
    // frames. Example: 10000 bytes available, a block of 2048 and stereo give 2048 samples.
    return wholeFrameSamples(std::min(std::min(available, inputCapBytes) / 2, inputBlock), channels);
}

aacenc::aacenc(bool registerWithLink, int32_t sampleRate, int32_t channels, int32_t bitRate)
    : encoderBase(registerWithLink, sampleRate, channels),
      m_sampleRate(sampleRate),
      m_channels(channels),
      m_bitRate(bitRate),
      m_circBuff(outputRingBytes),
      m_loss("[AAC] " + std::to_string(sampleRate) + " Hz " + std::to_string(bitRate) + " bit/s")
{
    attachOutputRing(m_circBuff);
}

aacenc::~aacenc() { unregisterFromLink(); }

void aacenc::setup()
{
    // Once the kit is open, further calls from the thread's outer loop return at once.
    if (m_kit) return;
    aacEncoderKit::configuration config;
    config.objectType = objectTypeFor(m_bitRate);
    config.bitRate = m_bitRate;
    config.channelMode = channelModeFor(m_channels, config.objectType);
    config.sampleRate = m_sampleRate;

    encoderKitNotes notes;
    std::unique_ptr<aacEncoderKit> kit;
    std::string failure;
    const int32_t code = aacEncoderKit::open(config, kit, notes, &failure);
    // Notes are logged before the error check, so the messages of a failed open still appear.
    for (const encoderKitNote &note : notes)
        encoderThread::logNote(note, "[AAC]");
    if (code != 0) throw std::runtime_error(withLibraryText(openFailure, failure));

    uint32_t block = 0;
    // A block of 0 would make stepSamples return 0 forever and drop all input.
    if (kit->inputBlockSize(block) != 0 || block == 0) throw std::runtime_error(openFailure);
    m_floats.assign(block, 0.0f);
    m_inputBlock = block;
    // Where the library uses another rate than the one set, the sender paces
    // with the library's until the measured one takes over.
    if (kit->bitRate() != m_bitRate && m_inputBytes <= bitrateMeasureBytes)
        m_circBuff.setBitrate(kit->bitRate());
    m_kit = std::move(kit);
}

int aacenc::demand_process(const int16_t *pcm, uint32_t byteCount, uint8_t *output,
                           uint32_t capacity)
{
    static const std::string outputOverflow = "demand_process output buffer overflow";
    static const std::string overflow = "demand_process buffer overflow";
    static const std::string failure = "demand_process encoding failure";
    if (capacity == 0) throw std::runtime_error(outputOverflow);
    if (!m_kit) throw std::logic_error("demand_process encoder is not set up");

    uint32_t total = 0;
    uint32_t room = capacity;
    if (byteCount > 0) {
        for (;;) {
            const uint32_t samples =
                wholeFrameSamples(std::min<uint32_t>(byteCount / 2, m_inputBlock), m_channels);
            // A tail shorter than one frame is left unencoded and uncounted.
            if (samples == 0) return static_cast<int>(total);  // less than one frame left
            encoderThread::toFloat(pcm, samples, m_floats.data());
            uint32_t consumed = 0, written = 0, unused = 0;
            if (m_kit->encode(m_floats.data(), samples, consumed, m_inputBlock, output + total,
                              room, written, unused) != 0 ||
                consumed == 0)
                throw std::runtime_error(withLibraryText(failure, m_kit->lastError()));
            if (written > room) throw std::runtime_error(overflow);
            total += written;
            // This loop only returns or throws, so the drain loop below runs only when byteCount
            // is 0.
            if (2 * consumed == byteCount) return static_cast<int>(total);
            // A full output with input still left means the next pass would have no room.
            if (written == room) throw std::runtime_error(outputOverflow);
            pcm += consumed;
            byteCount -= 2 * consumed;
            room -= written;
        }
    }

    // A null input makes the library flush its buffered frames; the loop ends at the first call
    // that writes nothing.
    for (;;) {
        uint32_t consumed = 0, written = 0, unused = 0;
        const int32_t result = m_kit->encode(nullptr, 0, consumed, m_inputBlock, output + total,
                                             room, written, unused);
        if (written > room) throw std::runtime_error(overflow);
        // A call that writes nothing ends the drain before its result is checked.
        if (written == 0) return static_cast<int>(total);
        if (result != 0) throw std::runtime_error(withLibraryText(failure, m_kit->lastError()));
        if (written == room) throw std::runtime_error(outputOverflow);
        total += written;
        room -= written;
    }
}

int aacenc::operator()()
{
    try {
        std::vector<uint8_t> outputBlock(outputBlockBytes);
        bool running = true;
        // step returns false when input waiting or output writing gives up, and that ends both
        // loops.
        while (running && !stopFlag()) {
            setup();
            logInfo("[AAC] AAC setup complete");
            while (running && !stopFlag()) running = step(outputBlock);
        }
    } catch (const std::exception &e) {
        logError(e.what());
        unregisterFromLink();
    } catch (...) {
        logError("operator() Unknown exception");
        unregisterFromLink();
    }
    logInfo("[AAC] Exiting encoder thread");
    return 0;
}

bool aacenc::step(std::vector<uint8_t> &outputBlock)
{
    decoderEncoderLink &link = *decoderEncoderLink::instance();
    uint32_t waits = 0;
    if (!encoderThread::waitForInput(*this, waits)) return false;

    const uint32_t available = link.encoderDataAvailable(this);
    const uint32_t samples = stepSamples(
        available, std::min(m_inputBlock, static_cast<uint32_t>(m_floats.size())), m_channels);
    if (samples == 0) {
        // Less than one sample frame can never be encoded; dropping it keeps
        // the decode thread from waiting for it forever.
        link.encoderDataConsumed(this, available);
        return true;
    }
    encoderThread::toFloat(link.encoderDataPtr(this), samples, m_floats.data());

    uint32_t consumed = 0, written = 0, unused = 0;
    if (m_kit->encode(m_floats.data(), samples, consumed, m_inputBlock, outputBlock.data(),
                      outputBlockBytes, written, unused) != 0) {
        // Retrying the same input would fail again; drop it and go on.
        reportFailedStep();
        // Marking the whole block consumed lets the link move past the block that failed.
        consumed = samples;
        written = 0;
    }
    // The library counts samples and the link counts bytes, hence the factor of 2.
    link.encoderDataConsumed(this, 2 * consumed);
    m_inputBytes += 2 * static_cast<uint64_t>(consumed);
    m_outputBytes += written;
    if (m_inputBytes > bitrateMeasureBytes)
        encoderThread::storeMeasuredBitrate(m_circBuff, m_inputBytes, m_outputBytes, m_sampleRate,
                                            m_channels);

    // A step that only filled the library's buffer writes nothing to the ring.
    if (written < 1) return true;
    uint32_t outputWaits = 0;
    return encoderThread::writeOutput(
        *this, m_circBuff, outputBlock.data(), written, outputWaits, m_loss,
        "operator() internal error, m_circBuff.write(out,length) != length");
}

void aacenc::reportFailedStep()
{
    ++m_failedSteps;
    const auto now = std::chrono::steady_clock::now();
    // A default time point means no line yet, so the first failure is logged at once.
    const bool loggedBefore = m_lastFailureLine != std::chrono::steady_clock::time_point{};
    if (loggedBefore && now - m_lastFailureLine < std::chrono::seconds(10)) return;
    logError(withLibraryText("[AAC] Encoding failed; " + std::to_string(m_failedSteps) + " block(s) of audio dropped",
                             m_kit->lastError()));
    // The count restarts after each line. For example, six failures spread over ten seconds after
    // a line are reported as "6 block(s)" by the first failure past those ten seconds.
    m_failedSteps = 0;
    m_lastFailureLine = now;
}
