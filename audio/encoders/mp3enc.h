#pragma once
// The MP3 encoder: MPEG-1/2/2.5 Layer III at the endpoint's sample rate,
// channel count and constant bit rate, through the MP3 encoder kit (LAME).
//
// As a threaded encoder (specific_encoder<mp3enc>) its thread body takes PCM
// from the decoderEncoderLink, encodes it and writes the stream into its
// output ring, where it also keeps the measured bit rate once more than
// 1,000,000 PCM bytes were encoded; a ring its sender cannot empty in time
// loses its oldest bytes while another output takes audio
// (encoderThread::writeOutput). Any exception in the thread is logged and
// sets the global stop flag: without its MP3 stream the run stops. As a plain
// encoder it is driven by demand_process.
//
// Threads: setup, demand_process and the thread body belong to one thread at
// a time (the encoder's own thread once it is started); the output ring and
// bitrate() may be used from any thread.

#include "audio/encoders/encoderBase.h"
#include "audio/encoders/encoderThreadSupport.h"
#include "foundation/encoderOutputBuffer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class mp3EncoderKit;

class mp3enc : public encoderBase {
public:
    // PCM bytes taken per thread step and floats in the float buffer.
    static constexpr uint32_t inputCapBytes = 65536;
    static constexpr uint32_t floatBufferSamples = 65536;
    // The thread's output block.
    static constexpr uint32_t outputBlockBytes = 65536;
    // PCM bytes after which the measured bit rate is stored in the ring.
    static constexpr uint64_t bitrateMeasureBytes = 1000000;

    // bitRate in bits per second; quality (mp3quality: 0 fast, 1 high) and
    // mode (mp3mode: 0 constant bit rate) go to the kit, which warns about
    // other values and uses the defaults. registerWithLink as in encoderBase.
    mp3enc(bool registerWithLink, int32_t sampleRate, int32_t channels, int32_t bitRate,
           int32_t quality, int32_t mode);
    // Logs the byte summary when anything was encoded in the thread, closes
    // the kit and unregisters.
    ~mp3enc() override;

    // Opens the kit once; throws "mp3Setup Error opening mp3 encoder
    // instance. code=<code> (<what the code means>)" or "mp3Setup Error
    // initializing mp3 encoder instance.".
    void setup() override;

    // Throws "demand_process output buffer exceeded" when capacity is 0 or
    // used up before the input, "demand_process Encoding failed" when the kit
    // fails (followed by LAME's meaning of its result code). A trailing part of less than one sample frame is dropped.
    int demand_process(const int16_t *pcm, uint32_t byteCount, uint8_t *output,
                       uint32_t capacity) override;

    encoderOutputBuffer &outputBuffer() override { return m_circBuff; }
    int32_t bitrate() const override { return m_bitRate; }

    // "[MP3ENC] <random>/<rate>/<channels>/<bit rate>".
    const std::string &name() const { return m_name; }

    // The thread body.
    int operator()();

private:
    // One step of the thread; false when the stop flag was seen.
    bool step(std::vector<uint8_t> &outputBlock);

    std::string m_name;
    std::unique_ptr<mp3EncoderKit> m_kit;
    uint32_t m_status = 0;  // the kit's status word
    encoderOutputBuffer m_circBuff;
    int32_t m_sampleRate;
    int32_t m_channels;
    int32_t m_bitRate;
    int32_t m_quality;
    int32_t m_mode;
    std::vector<float> m_floats;  // made by setup()
    uint64_t m_inputBytes = 0;    // PCM bytes the kit consumed in the thread
    uint64_t m_outputBytes = 0;   // encoded bytes it produced there
    encoderThread::outputLoss m_loss;  // the line per spell of lost output

    // Thread state: converted samples not yet taken by the kit.
    uint32_t m_pendingSamples = 0;
    uint32_t m_floatRead = 0;
};
