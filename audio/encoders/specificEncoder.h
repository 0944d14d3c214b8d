#pragma once
// One encoder running in its own thread: the encoder T (mp3enc or aacenc),
// registered with the decoderEncoderLink, wrapped in Tthread<T> and seen by
// its owner through abstractEncoder.

#include "audio/encoders/encoderBase.h"
#include "foundation/threads.h"

#include <utility>

template <typename T>
class specific_encoder : public Tthread<T>, public abstractEncoder {
public:
    // Builds T registered with the link; args are T's arguments after the
    // registration flag.
    template <typename... Args>
    explicit specific_encoder(Args &&...args) : Tthread<T>(true, std::forward<Args>(args)...)
    {
    }

    // Joins a started thread before T (codec, ring, link registration) is
    // destroyed; the owner has made the thread end (stop flag) first.
    ~specific_encoder() override
    {
        if (this->started()) thread_CORE::join();
    }

    void start() override { Tthread<T>::start(); }
    int join() override { return thread_CORE::join(); }
    encoderOutputBuffer &outputBuffer() override { return T::outputBuffer(); }
    int32_t bitrate() const override { return T::bitrate(); }
};
