#include "audio/decoders/liveStreamStart.h"

#include "audio/decoders/frameHeaders.h"

#include <cstring>
#include <initializer_list>

namespace {

// kbit/s by row (MPEG-1 layers 1, 2, 3; MPEG-2 and 2.5 layer 1; layers 2
// and 3) and index.
const int frameBitRates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};

const int frameSampleRates[3][3] = {
    {44100, 48000, 32000},  // MPEG-1
    {22050, 24000, 16000},  // MPEG-2
    {11025, 12000, 8000},   // MPEG-2.5
};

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
    if (codec == liveStreamCodec::mpegAudio)
        return mpegAudioFrameLength(data, sameStream);
    adtsHeader h;
    if (!parseAdtsHeader(data, h) || h.frameLength < h.headerBytes())
        return 0;
    sameStream = (static_cast<uint32_t>(h.profile) << 16) | (static_cast<uint32_t>(h.samplingFrequencyIndex) << 8) |
                 h.channelConfiguration;
    return h.frameLength;
}

} // namespace

std::size_t mpegAudioFrameLength(const uint8_t *data, uint32_t &sameStream)
{
    if (data[0] != 0xFF || (data[1] & 0xE0) != 0xE0)
        return 0;
    const int versionBits = (data[1] >> 3) & 3;   // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layerBits = (data[1] >> 1) & 3;     // 0: reserved, 1: layer 3, 2: layer 2, 3: layer 1
    const int bitRateIndex = (data[2] >> 4) & 15;
    const int rateIndex = (data[2] >> 2) & 3;
    const int padding = (data[2] >> 1) & 1;
    if (versionBits == 1 || layerBits == 0 || bitRateIndex == 0 || bitRateIndex == 15 || rateIndex == 3)
        return 0;
    const int layer = 4 - layerBits;
    const int version = versionBits == 3 ? 0 : versionBits == 2 ? 1 : 2;
    const int row = version == 0 ? layer - 1 : (layer == 1 ? 3 : 4);
    const int64_t bitRate = static_cast<int64_t>(frameBitRates[row][bitRateIndex]) * 1000;
    const int64_t sampleRate = frameSampleRates[version][rateIndex];
    int64_t length = 0;
    if (layer == 1)
        length = (12 * bitRate / sampleRate + padding) * 4;
    else if (layer == 3 && version != 0)
        length = 72 * bitRate / sampleRate + padding;
    else
        length = 144 * bitRate / sampleRate + padding;
    const bool mono = (data[3] & 0xC0) == 0xC0;
    sameStream = (static_cast<uint32_t>(versionBits) << 8) | (static_cast<uint32_t>(layerBits) << 4) |
                 (static_cast<uint32_t>(rateIndex) << 1) | (mono ? 1u : 0u);
    return length < 4 ? 0 : static_cast<std::size_t>(length);
}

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
