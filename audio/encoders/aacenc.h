#pragma once
// The AAC encoder: an ADTS stream at the endpoint's sample rate, channel
// count and bit rate, through the AAC encoder kit (fdk-aac).
//
// The profile comes from the bit rate (objectTypeFor) and the channel mode
// from the channel count (channelModeFor); both go to the kit as they are.
// A build without fdk-aac encodes AAC-LC for every profile and warns once
// per encoder when the profile asked for is HE-AAC or HE-AAC v2.
//
// As a threaded encoder (specific_encoder<aacenc>) its thread body takes PCM
// from the decoderEncoderLink and writes the stream into its output ring; a
// failed step drops its samples, and an exception ends this thread alone
// (after leaving the link, so the other endpoints keep playing). The library
// may encode at more than the configured rate (at 96 kHz, 8 kbit/s it makes
// about 32): its ring then holds the rate the library reports from set-up
// on, and once more than bitrateMeasureBytes of PCM were encoded the rate
// measured from its output; the sender paces with it. A ring its sender cannot empty in time loses its oldest bytes while
// another output takes audio (encoderThread::writeOutput). As a plain
// encoder it is driven by demand_process.
//
// Threads: setup, demand_process and the thread body belong to one thread at
// a time (the encoder's own thread once it is started); the output ring and
// bitrate() may be used from any thread.

#include "audio/encoders/encoderBase.h"
#include "audio/encoders/encoderThreadSupport.h"
#include "foundation/encoderOutputBuffer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

class aacEncoderKit;

class aacenc : public encoderBase {
public:
    // The thread's output block and the PCM bytes it takes per step at most.
    static constexpr uint32_t outputBlockBytes = 65535;
    static constexpr uint32_t inputCapBytes = 61440;
    // PCM bytes after which the measured bit rate is stored in the ring.
    static constexpr uint64_t bitrateMeasureBytes = 1000000;

    // Audio object type for a bit rate in bits per second, from its whole
    // kbit/s: 0 to 40 gives 29 (HE-AAC v2), 41 to 80 gives 5 (HE-AAC), 81 and
    // above 2 (AAC-LC).
    static int32_t objectTypeFor(int32_t bitRate);
    // Channel mode for the kit: 1 for mono, 64 for stereo with object type
    // 29 and 2 otherwise, 3 to 6 as they are, 7 for eight channels, 0 (refused
    // by the kit) for any other count.
    static int32_t channelModeFor(int32_t channels, int32_t objectType);

    // Samples one step of the thread encodes when the link offers available
    // bytes: no more than inputCapBytes of them, no more than one input
    // block, whole sample frames only.
    static uint32_t stepSamples(uint32_t available, uint32_t inputBlock, int32_t channels);

    // bitRate in bits per second; registerWithLink as in encoderBase.
    aacenc(bool registerWithLink, int32_t sampleRate, int32_t channels, int32_t bitRate);
    // Unregisters from the link before the ring goes.
    ~aacenc() override;

    // Opens the kit once; throws "[AAC] Error opening AAC encoder instance".
    void setup() override;

    // Throws "demand_process output buffer overflow" when capacity is 0 or
    // used up, "demand_process buffer overflow" when the kit wrote more than
    // it was given, "demand_process encoding failure" when the kit fails. A
    // trailing part of less than one sample frame is dropped.
    int demand_process(const int16_t *pcm, uint32_t byteCount, uint8_t *output,
                       uint32_t capacity) override;

    encoderOutputBuffer &outputBuffer() override { return m_circBuff; }
    int32_t bitrate() const override { return m_bitRate; }

    // The thread body.
    int operator()();

private:
    // One step of the thread; false when the stop flag was seen.
    bool step(std::vector<uint8_t> &outputBlock);
    // Logs a failed step, at most once every ten seconds.
    void reportFailedStep();

    int32_t m_sampleRate;
    int32_t m_channels;
    int32_t m_bitRate;
    encoderOutputBuffer m_circBuff;
    std::unique_ptr<aacEncoderKit> m_kit;
    uint32_t m_inputBlock = 0;    // the kit's input block in samples
    std::vector<float> m_floats;  // one input block, made by setup()
    uint64_t m_inputBytes = 0;    // PCM bytes the kit consumed in the thread
    uint64_t m_outputBytes = 0;   // encoded bytes it produced there
    encoderThread::outputLoss m_loss;  // the line per spell of lost output

    // Failed steps since the last error line, and when that line was logged.
    uint32_t m_failedSteps = 0;
    std::chrono::steady_clock::time_point m_lastFailureLine{};
};
