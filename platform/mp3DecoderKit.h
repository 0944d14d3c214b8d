#pragma once
// MPEG audio decoder kit: the feed-style decoder the MP3 decoder drives.
//
// The work is done by libmpg123 in feed mode. The adapter keeps its own
// bounded input queue in front of the library, so "free input space" has a
// meaning and memory stays bounded however fast the caller fills. Every
// operation answers a 32-bit status; a status of 0xC0000000 or above is a
// failure (test it with mp3DecoderKit::failed). Junk in front of the first
// frame and between frames is skipped by the library's resynchronisation.
//
// Not thread-safe: one thread drives an instance.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mp3DecoderKit {

using status = uint32_t;

constexpr status ok = 0;
// Generic failure, and the failure "no stream information yet".
constexpr status errorFailed = 0xC0000001u;
constexpr status errorNoStreamInfo = 0xC0000002u;
constexpr status errorNotOpen = 0xC0000003u;
constexpr status errorBadArgument = 0xC0000004u;

inline bool failed(status s) { return s >= 0xC0000000u; }

// Bytes the adapter queues in front of the library at most.
constexpr int32_t inputQueueCapacity = 131072;

// Format of the PCM last handed out by decode().
struct streamInfo {
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t bitrate = 0;  // bits per second of the last frame, 0 when unknown
};

// One decoder instance. Move-only; the destructor closes the instance.
class decoder {
public:
    decoder();
    ~decoder();
    decoder(decoder &&) noexcept;
    decoder &operator=(decoder &&) noexcept;
    decoder(const decoder &) = delete;
    decoder &operator=(const decoder &) = delete;

    // Opens a fresh instance (closing any earlier one).
    status open();
    // Bytes fill() takes now.
    status freeInputSpace(int32_t &bytes) const;
    // Queues up to count bytes; used is what was taken (all of it when
    // count <= free input space).
    status fill(const uint8_t *data, int32_t count, int32_t &used);
    // No more input follows; decode() then flushes what is held.
    status setInputEof();
    // Decodes interleaved signed 16-bit native-endian PCM into pcm, at most
    // size bytes, never splitting a sample frame and never mixing two formats
    // in one call. produced may be 0 when more input is needed.
    status decode(uint8_t *pcm, int32_t size, int32_t &produced);
    // Format of the PCM last produced; errorNoStreamInfo before the first.
    status getStreamInfo(streamInfo &info) const;
    // Drops all input and state; the instance stays open.
    status reset();
    void close();

    bool isOpen() const;
    // The library's text for the last failure, for log lines.
    const std::string &lastError() const;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

} // namespace mp3DecoderKit
