/*
 * Provides test doubles for the decoder tests. pcmLog hands out a sink that records every block a
 * decoder delivers. byteRing queues bytes and exposes them through a liveInput route whose read
 * consumes bytes and whose peek does not. The le16, le32, chunk, fmtBody and riff helpers build
 * little-endian WAV files byte by byte. Both the sink and the route capture this, so a pcmLog or
 * byteRing must outlive what it returns and stay at the same address.
 */
#pragma once
// Helpers of the decoder tests: an in-memory byte ring behind a live route,
// a sink that collects PCM, and little-endian byte builders.

#include "audio/decoders/liveInput.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace decodertest {

// What a sink received.
struct pcmLog {
    // Each block appends n bytes from the samples pointer, so n counts bytes, not samples.
    std::string bytes;
    std::vector<int> blockSizes;
    int sampleRate = 0;
    int channels = 0;
    int calls = 0;
    bool formatChanged = false;

    decoderOutputFunction sink()
    {
        return [this](int rate, int ch, const int16_t *samples, int n) {
            ++calls;
            if (n > 0) {
                // formatChanged is set only when a non-empty block differs in rate or channels
                // from the last non-empty one; the first block only records its format.
                if ((sampleRate != 0 && sampleRate != rate) || (channels != 0 && channels != ch))
                    formatChanged = true;
                sampleRate = rate;
                channels = ch;
                bytes.append(reinterpret_cast<const char *>(samples), static_cast<size_t>(n));
            }
            // Every call is logged, an empty block as 0, so the list also shows pauses and end
            // markers.
            blockSizes.push_back(n);
        };
    }
};

// A byte queue readable through a live route.
struct byteRing {
    std::deque<uint8_t> data;

    void write(const std::string &bytes) { data.insert(data.end(), bytes.begin(), bytes.end()); }

    liveInput route(decoderOutputFunction sink)
    {
        liveInput in;
        in.read = [this](uint8_t *t, size_t n) {
            // read removes what it copies, while peek below copies the same bytes and leaves them
            // queued.
            n = std::min(n, data.size());
            std::copy_n(data.begin(), n, t);
            data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            return n;
        };
        in.peek = [this](uint8_t *t, size_t n) {
            n = std::min(n, data.size());
            std::copy_n(data.begin(), n, t);
            return n;
        };
        in.stored = [this]() { return data.size(); };
        // Only the test's own thread writes: waiting would change nothing.
        in.waitForBytes = [](size_t, int) {};
        in.sink = std::move(sink);
        return in;
    }
};

inline std::string le16(uint16_t v)
{
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

inline std::string le32(uint32_t v)
{
    return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16));
}

inline std::string chunk(const std::string &id, const std::string &body, bool pad = true)
{
    // The size field holds the unpadded body size, and an odd body gets one zero pad byte: "abc"
    // gives 4 + 4 + 3 + 1 = 12 bytes.
    std::string c = id + le32(static_cast<uint32_t>(body.size())) + body;
    if (pad && (body.size() & 1))
        c += '\0';
    return c;
}

inline std::string fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                           uint32_t byteRate = 0xFFFFFFFF)
{
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    // 0xFFFFFFFF means the byte rate is derived, so 44100 Hz stereo 16-bit gives an align of 4 and
    // 176400 bytes a second; passing 0 keeps a zero byte rate.
    if (byteRate == 0xFFFFFFFF)
        byteRate = rate * align;
    return le16(tag) + le16(channels) + le32(rate) + le32(byteRate) + le16(align) + le16(bits);
}

inline std::string riff(const std::string &chunks)
{
    // The RIFF size counts the four "WAVE" bytes plus all the chunks.
    return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

} // namespace decodertest
