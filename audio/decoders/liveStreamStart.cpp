#include "audio/decoders/liveStreamStart.h"

#include "audio/decoders/frameHeaders.h"

#include <cstring>
#include <initializer_list>

namespace {

// Whether the MPEG audio frame at data (length bytes, all there) tells a
// file's length only: "Xing" or "Info" just after the side information of
// a layer 3 frame, or "VBRI" 32 bytes after the header.
bool isLengthFrame(const uint8_t *data, std::size_t length)
{
    const bool mpeg1 = (data[1] & 0x18) == 0x18;
    const bool mono = (data[3] & 0xC0) == 0xC0;
    const bool layer3 = (data[1] & 0x06) == 0x02;
    if (!layer3)
        return false;
    const std::size_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const auto holds = [&](std::size_t at, const char *tag) {
        return at + 4 <= length && std::memcmp(data + at, tag, 4) == 0;
    };
    for (const std::size_t at : {4 + sideInfo, 6 + sideInfo})
        if (holds(at, "Xing") || holds(at, "Info"))
            return true;
    return holds(36, "VBRI");
}

// The length of the frame at data and what must stay the same after it; 0
// when no frame starts there. Needs 7 bytes for ADTS, 4 for MPEG audio.
std::size_t frameAt(const uint8_t *data, liveStreamCodec codec, uint32_t &sameStream)
{
    if (codec == liveStreamCodec::mpegAudio) {
        const mpegFrameHeader h = parseMpegFrameHeader(data);
        if (!h.valid)
            return 0;
        const bool mono = (data[3] & 0xC0) == 0xC0;
        sameStream = (static_cast<uint32_t>(h.sampleRate) << 8) | (static_cast<uint32_t>(h.version) << 4) |
                     (static_cast<uint32_t>(h.layer) << 1) | (mono ? 1u : 0u);
        return static_cast<std::size_t>(h.bytes);
    }
    adtsHeader h;
    if (!parseAdtsHeader(data, h) || h.frameLength < h.headerBytes())
        return 0;
    sameStream = (static_cast<uint32_t>(h.profile) << 16) | (static_cast<uint32_t>(h.samplingFrequencyIndex) << 8) |
                 h.channelConfiguration;
    return h.frameLength;
}

} // namespace

liveStreamStart findLiveStreamStart(const uint8_t *data, std::size_t count, liveStreamCodec codec)
{
    liveStreamStart start;
    const std::size_t headerBytes = codec == liveStreamCodec::adts ? adtsHeaderBytes : 4;
    if (data == nullptr)
        return start;
    for (std::size_t pos = 0; pos < count; ++pos) {
        if (data[pos] != 0xFF)
            continue;
        if (count - pos < headerBytes) {
            start.offset = pos;  // may still begin a header
            return start;
        }
        uint32_t first = 0;
        std::size_t firstLength = frameAt(data + pos, codec, first);
        if (firstLength == 0)
            continue;
        // Follows the frames from pos; stops at the first that is not a
        // frame of the same stream, or where the bytes end.
        std::size_t at = pos + firstLength;
        int inARow = 1;
        bool broken = false;
        while (inARow < liveStreamFramesInARow) {
            if (count < headerBytes || at > count - headerBytes) {
                start.offset = pos;  // not decided yet: wait for more
                return start;
            }
            uint32_t same = 0;
            const std::size_t length = frameAt(data + at, codec, same);
            if (length == 0 || same != first) {
                broken = true;
                break;
            }
            at += length;
            ++inARow;
        }
        if (broken)
            continue;
        start.what = liveStreamStart::found;
        start.offset = pos;
        if (codec == liveStreamCodec::mpegAudio && isLengthFrame(data + pos, firstLength))
            start.offset = pos + firstLength;
        return start;
    }
    start.offset = count;
    return start;
}
