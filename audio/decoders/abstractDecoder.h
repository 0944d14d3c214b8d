#pragma once
// The one interface through which files, DJ streams, relayed streams and
// sound-card capture are turned into 16-bit PCM.
//
// A decoder is used by one thread at a time. Four source kinds each have a
// pair of operations: disk (open/fileInfo/diskDecode), DJ (djDecode,
// djFinalize), relay (relayDecode, relayFinalize) and capture (captureDecode,
// captureFinalize). A decoder that cannot serve a kind throws
// std::runtime_error "<name> decoder cannot be used for a <kind> source" from
// both operations of that kind, the kind being "disk", "DJ", "Ranzel" (the
// relay) or "capture": the base's operations do so, and a decoder overrides
// only the kinds it serves. Failures are always std::runtime_error, never a
// return value.
//
// File calling order: construct, open (which calls fileInfo), diskDecode
// until it answers false, delete. open and fileInfo take the open file from
// the caller: from the call on the decoder is its one owner on every path,
// whether the call returns or throws, and closes it when it is deleted or
// given the next file. fileInfo may also be called alone on a fresh decoder.
// Live calling order: construct, the kind's decode operation while the
// source is on air, then its finalize operation until it answers false,
// delete. Finalize plays out what the source left (the bytes its input held
// when it left the air, never more and without waiting, and what the
// decoder itself holds).

#include "foundation/fileUtils.h"
#include "foundation/uniString.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

class metadata;

// The PCM sink: (sample rate in Hz, channel count, interleaved signed 16-bit
// native-endian samples, byte count). Called synchronously on the decoding
// thread; the samples are valid only during the call. A byte count of 0 is
// allowed. Being a callable, it carries whatever context its receiver needs.
using decoderOutputFunction =
    std::function<void(int sampleRate, int channels, const int16_t *samples, int bytes)>;

// What open() reports: size in the decoder's own measure (bytes of audio for
// MP3, the "data" chunk length for WAV, 0 for decoders that open no files)
// and the playing time in seconds (0 when unknown).
struct decoderOpenResult {
    int64_t size = 0;
    double seconds = 0.0;
};

class abstractDecoder {
public:
    virtual ~abstractDecoder() = default;

    // Prepares to decode the file (which the decoder owns from now on):
    // fills tags, remembers the sink.
    virtual decoderOpenResult open(filePtr file, const uniString::utf8 &path, metadata &tags,
                                   decoderOutputFunction sink) = 0;
    // Decodes the next piece of the open file into the sink; false when the
    // file is finished.
    virtual bool diskDecode() { refuse("disk"); }
    // Decodes what the DJ input ring holds.
    virtual void djDecode() { refuse("DJ"); }
    // After the DJ source ended: passes on what is still held; true asks the
    // caller to call again.
    virtual bool djFinalize() { refuse("DJ"); }
    virtual void relayDecode() { refuse("Ranzel"); }
    virtual bool relayFinalize() { refuse("Ranzel"); }
    virtual void captureDecode() { refuse("capture"); }
    virtual bool captureFinalize() { refuse("capture"); }
    // Reads tags and length of a file (size and seconds as for open()); the
    // decoder owns the file from now on.
    virtual void fileInfo(const uniString::utf8 &path, filePtr file, metadata &tags,
                          int64_t &size, double &seconds) = 0;

protected:
    // name: the decoder as its refusals name it ("WAV", "mp3", ...).
    explicit abstractDecoder(const char *name) : m_refusalName(name) {}
    abstractDecoder(const abstractDecoder &) = delete;
    abstractDecoder &operator=(const abstractDecoder &) = delete;

private:
    [[noreturn]] void refuse(const char *kind) const
    {
        throw std::runtime_error(std::string(m_refusalName) + " decoder cannot be used for a " + kind + " source");
    }

    const char *m_refusalName;
};
