#pragma once
// What every encoder has in common, and the interface through which the
// endpoint senders and the endpoint manager see an encoder thread.
//
// An encoder takes interleaved signed 16-bit PCM at its own sample rate and
// channel count and produces one encoded stream. A threaded encoder
// (specific_encoder<T>, made by encoderFactory::makeThreaded) registers with
// the process's decoderEncoderLink when it is constructed, takes its PCM from
// there in its own thread and writes the stream into its output ring. A plain
// encoder (encoderFactory::make) is never registered; its owner drives it with
// demand_process.

#include <atomic>
#include <cstdint>

class encoderOutputBuffer;

class encoderBase {
public:
    // Size of every encoder's output ring (256 KiB).
    static constexpr uint32_t outputRingBytes = 262144;

    // With registerWithLink set, registers this encoder with the process's
    // decoderEncoderLink at sampleRate and channels; the link's exceptions
    // leave the constructor.
    encoderBase(bool registerWithLink, int32_t sampleRate, int32_t channels);
    // Unregisters from the link when still registered.
    virtual ~encoderBase();

    encoderBase(const encoderBase &) = delete;
    encoderBase &operator=(const encoderBase &) = delete;

    // Opens the codec when it is not open yet; throws std::runtime_error on
    // failure. A second call does nothing.
    virtual void setup() = 0;

    // The input of a plain encoder has ended. Both encoders do nothing.
    virtual void endOfInput() {}

    // Encodes byteCount bytes (a whole number of samples) of interleaved
    // 16-bit PCM synchronously into output, at most capacity bytes, and
    // returns the bytes written. A byteCount of 0 drains the codec. Call
    // setup() first. Throws std::runtime_error when the codec fails or the
    // output area is too small.
    virtual int demand_process(const int16_t *pcm, uint32_t byteCount, uint8_t *output,
                               uint32_t capacity) = 0;

    // The ring the encoder thread writes and the sender reads.
    virtual encoderOutputBuffer &outputBuffer() = 0;
    // The configured bit rate in bits per second.
    virtual int32_t bitrate() const = 0;

    bool registered() const { return m_registered; }

protected:
    // Attaches ring to this encoder's slot in the link when registered (see
    // decoderEncoderLink::attachOutput). An encoder whose ring is its own
    // member calls it in its constructor and unregisterFromLink() first in
    // its destructor, so the link never looks at a ring that is gone.
    void attachOutputRing(encoderOutputBuffer &ring);

    // Leaves the link at once (when still registered), so the decode thread
    // no longer waits for this encoder. Encoder threads call it when they end
    // for any reason other than the stop flag. Throws nothing.
    void unregisterFromLink() noexcept;

private:
    std::atomic<bool> m_registered{false};
};

// An encoder thread as the endpoint manager and the senders see it. Not
// thread-safe: start, join and deletion belong to the owner's thread; the
// output ring is safe from any thread.
class abstractEncoder {
public:
    virtual ~abstractEncoder() = default;
    // Starts the encoder thread; throws "thread::start() - Already exists" or
    // "thread::start() - Could not start thread".
    virtual void start() = 0;
    // Waits for the thread to end (the owner sets the stop flag first);
    // returns the join result.
    virtual int join() = 0;
    virtual encoderOutputBuffer &outputBuffer() = 0;
    virtual int32_t bitrate() const = 0;
};
