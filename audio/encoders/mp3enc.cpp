/*
 * Drives an MP3 encoder kit in two ways. demand_process encodes a caller's PCM synchronously into
 * the caller's area, and the thread body repeatedly takes PCM from the link, converts it to float
 * and writes what the kit makes into the output ring. The kit may take only part of what it is
 * offered, so both paths offer the remainder again. The thread keeps its remainder across steps in
 * m_pendingSamples from offset m_floatRead. Its byte counters feed the measured bit rate in the
 * ring and the destructor's summary line.
 */
#include "audio/encoders/mp3enc.h"

#include "audio/decoderEncoderLink.h"
#include "audio/encoders/encoderThreadSupport.h"
#include "foundation/logger.h"
#include "config/config.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "platform/mp3EncoderKit.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace {

std::string makeName(int32_t rate, int32_t channels, int32_t bitRate)
{
    // The name prefixes every log line of this encoder, including its loss warnings.
    return "[MP3ENC] " + std::to_string(std::rand()) + "/" + std::to_string(rate) + "/" +
           std::to_string(channels) + "/" + std::to_string(bitRate);
}

// Samples of at most maxBytes of PCM, rounded down to whole sample frames.
uint32_t wholeFrameSamplesOfBytes(uint32_t maxBytes, int32_t channels)
{
    const uint32_t ch = static_cast<uint32_t>(channels > 0 ? channels : 1);
    // Example: 61440 bytes in stereo give 30720 samples and 7 bytes give 2; a channel count of 0
    // or less counts as 1.
    return maxBytes / 2 / ch * ch;
}

} // namespace

mp3enc::mp3enc(bool registerWithLink, int32_t sampleRate, int32_t channels, int32_t bitRate,
               int32_t quality, int32_t mode)
    : encoderBase(registerWithLink, sampleRate, channels),
      m_name(makeName(sampleRate, channels, bitRate)),
      m_circBuff(outputRingBytes),
      m_sampleRate(sampleRate),
      m_channels(channels),
      m_bitRate(bitRate),
      m_quality(quality),
      m_mode(mode),
      m_loss(m_name)
{
    // The base constructor registered the encoder before m_circBuff existed, so the ring is
    // attached only now.
    attachOutputRing(m_circBuff);
}

mp3enc::~mp3enc()
{
    // The base destructor would leave the link too, but only after m_circBuff is destroyed.
    unregisterFromLink();
    if (m_inputBytes != 0) {
        // 16 is 8 bits times 2 bytes per sample: 80,000 bytes out of 1,000,000 in, at 44100 Hz
        // stereo, give bps=112896 and Bps=14112.
        const uint64_t b = m_outputBytes * 16 * static_cast<uint64_t>(m_sampleRate) *
                           static_cast<uint64_t>(m_channels) / m_inputBytes;
        logInfo(m_name + " bIn=" + std::to_string(m_inputBytes) +
                                    " bOut=" + std::to_string(m_outputBytes) +
                                    " bps=" + std::to_string(b) + " Bps=" + std::to_string(b / 8));
    }
}

void mp3enc::setup()
{
    // m_kit is set only after opening and initializing both succeed, so a failed setup leaves it
    // null and the next call tries again.
    if (m_kit) return;
    m_floats.assign(floatBufferSamples, 0.0f);

    const mp3EncoderKit::libraryInfo info = mp3EncoderKit::library();
    logInfo(m_name + " " + info.library + " MP3 Encoder V" + info.version +
                                " (build " + info.build + ")");

    mp3EncoderKit::settings wanted;
    wanted.sampleRate = m_sampleRate;
    wanted.bitRate = m_bitRate;
    wanted.channels = m_channels;
    wanted.quality = m_quality;
    wanted.mode = m_mode;
    encoderKitNotes notes;
    std::unique_ptr<mp3EncoderKit> kit;
    const int32_t code = mp3EncoderKit::open(wanted, kit, notes);
    // The notes are logged before the code is checked, so they appear when opening fails too.
    for (const encoderKitNote &note : notes)
        encoderThread::logNote(note, m_name);
    if (code != 0)
        throw std::runtime_error("mp3Setup Error opening mp3 encoder instance. code=" +
                                 std::to_string(code) + " (" + mp3EncoderKit::openCodeText(code) + ")");
    if (kit->initialize(m_status) != 0)
        throw std::runtime_error("mp3Setup Error initializing mp3 encoder instance.");
    m_kit = std::move(kit);
}

int mp3enc::demand_process(const int16_t *pcm, uint32_t byteCount, uint8_t *output,
                           uint32_t capacity)
{
    static const std::string exceeded = "demand_process output buffer exceeded";
    static const std::string failed = "demand_process Encoding failed";
    if (capacity == 0) throw std::runtime_error(exceeded);
    if (!m_kit) throw std::logic_error("demand_process encoder is not set up");

    uint32_t total = 0;
    if (byteCount > 0) {
        for (;;) {
            const uint32_t samples =
                wholeFrameSamplesOfBytes(std::min(byteCount, inputCapBytes), m_channels);
            if (samples == 0) return static_cast<int>(total);  // less than one frame left
            encoderThread::toFloat(pcm, samples, m_floats.data());
            pcm += samples;
            byteCount -= 2 * samples;

            const float *in = m_floats.data();
            uint32_t left = samples;
            do {
                uint32_t count = left, written = 0;
                m_status = 0;
                // count goes in as the samples offered and comes back as those the kit left, so in
                // advances past the consumed part and the rest is offered again.
                if (m_kit->encodeFrame(in, count, m_status, capacity - total, output + total,
                                       written) != 0)
                    throw std::runtime_error(withLibraryText(failed, m_kit->lastError()));
                total += written;
                in += left - count;
                left = count;
                // Returns once all input is consumed, without draining; only a byteCount of 0
                // drains.
                if (byteCount == 0 && left == 0) return static_cast<int>(total);
                // Checked after the return above, so filling capacity exactly with the last input
                // is accepted, while filling it with input still left throws.
                if (total == capacity) throw std::runtime_error(exceeded);
            } while (left > 0);
        }
    }

    for (;;) {
        uint32_t count = 0, written = 0;
        m_status = 0;
        if (m_kit->encodeFrame(nullptr, count, m_status, capacity - total, output + total,
                               written) != 0)
            throw std::runtime_error(withLibraryText(failed, m_kit->lastError()));
        if (written == 0) return static_cast<int>(total);
        total += written;
        if (total == capacity) throw std::runtime_error(exceeded);
    }
}

int mp3enc::operator()()
{
    try {
        std::vector<uint8_t> outputBlock(outputBlockBytes);
        bool running = true;
        // The inner loop ends only when step reports a stop or stopFlag() is set, and either also
        // ends the outer loop.
        while (running && !stopFlag()) {
            setup();
            logInfo(m_name + " MP3 setup complete");
            while (running && !stopFlag()) running = step(outputBlock);
        }
    } catch (const std::exception &e) {
        logError(m_name + " " + e.what());
        // Leaving the link here lets the decode thread stop waiting for this encoder.
        unregisterFromLink();
        stopForFault();
    } catch (...) {
        logError(m_name + " Unknown exception");
        unregisterFromLink();
        stopForFault();
    }
    logInfo(m_name + " Exiting encoder thread");
    return 0;
}

bool mp3enc::step(std::vector<uint8_t> &outputBlock)
{
    decoderEncoderLink &link = *decoderEncoderLink::instance();
    uint32_t inputWaits = 0, outputWaits = 0, loaded = 0;
    const uint32_t entrySamples = m_pendingSamples;

    // New PCM is loaded only when the kit took every sample of the previous batch; otherwise the
    // leftovers are offered first.
    if (m_pendingSamples == 0) {
        if (!encoderThread::waitForInput(*this, inputWaits)) return false;
        loaded = link.encoderDataAvailable(this);
        const uint32_t samples = wholeFrameSamplesOfBytes(std::min(loaded, inputCapBytes), m_channels);
        if (samples == 0) {
            // Less than one sample frame can never be encoded; dropping it
            // keeps the decode thread from waiting for it forever.
            link.encoderDataConsumed(this, loaded);
            return true;
        }
        encoderThread::toFloat(link.encoderDataPtr(this), samples, m_floats.data());
        // The bytes go back to the link as soon as they are in m_floats, before the kit sees them.
        link.encoderDataConsumed(this, 2 * samples);
        m_pendingSamples = samples;
        m_floatRead = 0;
    }

    uint32_t count = m_pendingSamples, written = 0;
    m_status = 0;
    if (m_kit->encodeFrame(m_floats.data() + m_floatRead, count, m_status, outputBlockBytes,
                           outputBlock.data(), written) != 0)
        throw std::runtime_error(withLibraryText("operator() Encoding failed", m_kit->lastError()));
    const uint32_t consumed = m_pendingSamples - count;
    m_inputBytes += 2 * static_cast<uint64_t>(consumed);
    m_outputBytes += written;

    // A false from writeOutput means stop; m_floatRead and m_pendingSamples are then left as they
    // were.
    if (written > 0 &&
        !encoderThread::writeOutput(
            *this, m_circBuff, outputBlock.data(), written, outputWaits, m_loss,
            "operator() internal error, m_circBuff.write(mp3_output_buffer,output_bytes) != "
            "output_bytes"))
        return false;

    // Until more than bitrateMeasureBytes were consumed, the ring keeps the rate it had.
    if (m_inputBytes > bitrateMeasureBytes)
        encoderThread::storeMeasuredBitrate(m_circBuff, m_inputBytes, m_outputBytes, m_sampleRate,
                                            m_channels);

    if (gConfig.mp3encdebug())
        logDebug(m_name + " wait cycles=" + std::to_string(inputWaits) +
                                    " entry bytes=" + std::to_string(2 * entrySamples) +
                                    " bytes_loaded_from_link=" + std::to_string(loaded) +
                                    " bytes generated=" + std::to_string(written) +
                                    " left=" + std::to_string(2 * count) +
                                    " srfnf=" + std::to_string(m_status) +
                                    " out wait cycles=" + std::to_string(outputWaits));

    // Updated last, so the next step resumes at the first sample the kit left, and a count of 0
    // makes it load new input.
    m_floatRead += consumed;
    m_pendingSamples = count;
    return true;
}
