/*
 * Parses the fixed headers of ADTS (AAC) and MPEG audio frames and finds frame and ID3v2 tag
 * boundaries in a byte stream. headerBitReader reads fields most-significant bit first and throws
 * when it runs past its byte budget; the parsers use it or read bytes directly, then check the
 * values against the MPEG tables. findAdtsFrame cuts a buffer into a frame, junk to skip, or a
 * wait for more bytes, and can confirm a frame by the header or live tag that follows it.
 * mpegFrameDecodes carries the Layer III bit reservoir across calls in the caller's mpegReservoir.
 */
#include "audio/decoders/frameHeaders.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

headerBitReader::headerBitReader(const uint8_t *data, int bytes) : m_bytesLeft(bytes), m_next(data)
{
}

// Returns the next bits (up to 32) most-significant bit first, taking a new byte when the current
// one is used up; from 0xA5, reading 4 bits and then 4 gives 0xA and then 0x5. Reading past the
// byte budget throws.
uint32_t headerBitReader::readBits(int bits)
{
    uint32_t result = 0;
    for (int i = 0; i < bits; ++i) {
        if (m_bitsLeft == 0) {
            if (m_bytesLeft <= 0)
                throw std::runtime_error("Inadequate header bits");
            m_current = *m_next++;
            --m_bytesLeft;
            m_bitsLeft = 8;
        }
        // The top bit of m_current is taken and the byte is shifted left, so the next bit is
        // always at bit 7.
        result = (result << 1) | ((m_current >> 7) & 1u);
        m_current = static_cast<uint8_t>(m_current << 1);
        --m_bitsLeft;
    }
    return result;
}

// The narrowing casts keep only the low bits, and every call in this file passes a width that fits
// the type.
uint8_t headerBitReader::read8(int bits) { return static_cast<uint8_t>(readBits(bits)); }
uint16_t headerBitReader::read16(int bits) { return static_cast<uint16_t>(readBits(bits)); }
uint32_t headerBitReader::read32(int bits) { return readBits(bits); }

// Index 4, for example, gives 44100; negative indexes and indexes of 13 or more give 0.
int adtsSamplingFrequency(int index)
{
    static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
    return (index >= 0 && index < 13) ? rates[index] : 0;
}

bool parseAdtsHeader(const uint8_t *data, adtsHeader &out)
{
    // A quick test before the bit reader: the first byte and the high nibble of the second must
    // all be ones, which is the 12-bit syncword.
    if (data[0] != 0xFF || data[1] < 0xF0)
        return false;
    // The fields read here take 56 bits, and the CRC is not read.
    headerBitReader r(data, adtsHeaderBytes);
    adtsHeader h;
    h.syncword = r.read16(12);
    h.id = r.read8(1);
    h.layer = r.read8(2);
    h.protectionAbsent = r.read8(1);
    h.profile = r.read8(2);
    h.samplingFrequencyIndex = r.read8(4);
    h.privateBit = r.read8(1);
    h.channelConfiguration = r.read8(3);
    h.originalCopy = r.read8(1);
    h.home = r.read8(1);
    r.read8(1);  // copyright identification bit
    r.read8(1);  // copyright identification start
    h.frameLength = r.read16(13);
    h.bufferFullness = r.read16(11);
    h.rawDataBlocks = r.read8(2);
    // out is written only when every check passes, so a failed parse leaves it untouched.
    if (h.layer != 0 || h.samplingFrequencyIndex >= 13)
        return false;
    out = h;
    return true;
}

namespace {

// Kilobits per second by [row][index]; rows: MPEG-1 Layer I, II, III, then the
// lower-sampling-frequency rows of MPEG-2 and 2.5: Layer I, Layers II and III.
const int bitrateTable[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
};

// Rows follow the version numbering used below (0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5); columns are the
// 2-bit rate index, whose value 3 is refused before lookup.
const int sampleRateTable[3][3] = {
    {44100, 48000, 32000},  // MPEG-1
    {22050, 24000, 16000},  // MPEG-2
    {11025, 12000, 8000},   // MPEG-2.5
};

} // namespace

// Scans for the first 0xFF followed by a byte of 0xE0 or more and decodes the 4-byte header found
// there; any refused field leaves info.valid false. It does not check that another frame follows.
audioHeaderInfo mpegAudioHeaderInfo(const uint8_t *data, size_t count)
{
    audioHeaderInfo info;
    if (data == nullptr)
        return info;
    size_t pos = 0;
    while (pos + 1 < count && !(data[pos] == 0xFF && data[pos + 1] >= 0xE0))
        ++pos;
    if (pos + 1 >= count || count - pos < 4)
        return info;

    headerBitReader r(data + pos, 4);
    const uint16_t sync = r.read16(11);
    const uint8_t versionA = r.read8(1);
    const uint8_t versionB = r.read8(1);
    const uint8_t layerBits = r.read8(2);
    r.read8(1);  // protection
    const uint8_t bitrateIndex = r.read8(4);
    const uint8_t rateIndex = r.read8(2);
    r.read8(1);  // padding
    r.read8(1);  // private
    const uint8_t channelMode = r.read8(2);
    r.read8(6);  // mode extension, copyright, original, emphasis

    if (sync != 2047 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3)
        return info;
    // Layer bits 3, 2 and 1 mean Layers I, II and III; 0 is refused above.
    const int layer = 4 - layerBits;  // 1 to 3

    int version;  // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
    // Both version bits set means MPEG-1, and only versionA set means MPEG-2. Neither set is taken
    // as MPEG-2.5, but only for Layer III with bitrate index 8 or below; every other pattern is
    // refused.
    if (versionA == 1)
        version = versionB == 1 ? 0 : 1;
    else if (versionB == 0 && layer == 3 && bitrateIndex <= 8)
        version = 2;
    else
        return info;

    const int row = version == 0 ? layer - 1 : (layer == 1 ? 3 : 4);
    // Channel mode 3 is a single channel; every other mode counts as two.
    info.channels = channelMode == 3 ? 1 : 2;
    info.bitrate = bitrateTable[row][bitrateIndex] * 1000;
    info.sampleRate = sampleRateTable[version][rateIndex];
    info.valid = true;
    return info;
}

// Needs at least three bytes at data. Version bits 3, 2 and 0 map to MPEG-1, MPEG-2 and MPEG-2.5,
// and 1 is refused.
mpegFrameHeader parseMpegFrameHeader(const uint8_t *data)
{
    mpegFrameHeader h;
    if (data[0] != 0xFF || (data[1] & 0xE0) != 0xE0)
        return h;
    const int versionBits = (data[1] >> 3) & 3;
    const int layerBits = (data[1] >> 1) & 3;
    const int bitrateIndex = data[2] >> 4;
    const int rateIndex = (data[2] >> 2) & 3;
    const int padding = (data[2] >> 1) & 1;
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return h;
    h.version = versionBits == 3 ? 0 : (versionBits == 2 ? 1 : 2);
    h.layer = 4 - layerBits;
    const int row = h.version == 0 ? h.layer - 1 : (h.layer == 1 ? 3 : 4);
    const int bitrate = bitrateTable[row][bitrateIndex] * 1000;
    h.sampleRate = sampleRateTable[h.version][rateIndex];
    if (h.layer == 1)
        h.bytes = (12 * bitrate / h.sampleRate + padding) * 4;
    else if (h.layer == 3 && h.version != 0)
        h.bytes = 72 * bitrate / h.sampleRate + padding;
    else
        h.bytes = 144 * bitrate / h.sampleRate + padding;
    // A frame is valid only when it is longer than its own header.
    h.valid = h.bytes > mpegHeaderBytes;
    return h;
}

namespace {

// Whether the bytes at p (count of them) may begin a valid header, as far as
// they go.
bool mayBeginHeader(const uint8_t *p, size_t count)
{
    // Too few bytes to rule a header out count as possible, so an empty tail or a lone 0xFF waits
    // for more.
    if (count == 0)
        return true;
    if (p[0] != 0xFF)
        return false;
    if (count == 1)
        return true;
    // Sync nibble, and layer 0.
    return (p[1] & 0xF6) == 0xF0;
}

adtsCut skipJunk(const uint8_t *data, size_t count);

} // namespace

adtsCut findAdtsFrame(const uint8_t *data, size_t count, bool confirm)
{
    adtsCut cut;
    // A short buffer that could still grow into a header asks for more; a short buffer that cannot
    // is skipped as junk.
    if (count < static_cast<size_t>(adtsHeaderBytes) && mayBeginHeader(data, count))
        return cut;  // needMore
    if (count >= static_cast<size_t>(adtsHeaderBytes)) {
        adtsHeader header;
        // The length the header claims must at least cover the header it declares; a shorter claim
        // is treated as junk.
        if (parseAdtsHeader(data, header) && header.frameLength >= header.headerBytes()) {
            if (header.frameLength > count)
                return cut;  // needMore
            // With confirm, a frame is accepted only when the bytes after it show a live ID3v2
            // tag, or an ADTS header with the same profile, rate index and channel configuration;
            // a false sync whose claimed length lands on other bytes is skipped.
            if (confirm) {
                const size_t next = header.frameLength;
                if (count - next < static_cast<size_t>(adtsHeaderBytes))
                    return cut;  // needMore: the confirming header is not there yet
                // A frame ends where a tag begins, as where the next frame does.
                const liveTagAfterFrame tag = liveTagAt(data + next, count - next);
                if (tag == liveTagAfterFrame::needMore)
                    return cut;  // needMore: the tag's header is not there yet
                adtsHeader following;
                const bool framed = tag == liveTagAfterFrame::tag ||
                                    (parseAdtsHeader(data + next, following) && following.profile == header.profile &&
                                     following.samplingFrequencyIndex == header.samplingFrequencyIndex &&
                                     following.channelConfiguration == header.channelConfiguration);
                // skipJunk starts at byte 1, so the false candidate's first byte is dropped and
                // the search goes on from there.
                if (!framed)
                    return skipJunk(data, count);
            }
            cut.what = adtsCut::frame;
            cut.bytes = header.frameLength;
            cut.header = header;
            return cut;
        }
    }
    return skipJunk(data, count);
}

namespace {

// Always skips at least one byte, so findAdtsFrame makes progress. With x x x 0xFF 0xF1 it stops
// at the 0xFF and skips 3.
adtsCut skipJunk(const uint8_t *data, size_t count)
{
    // Drop everything before the next byte that may begin a header or an
    // ID3v2 tag, which the reader passes over whole.
    adtsCut cut;
    size_t pos = 1;
    while (pos < count) {
        const size_t rest = count - pos;
        // Only two bytes are tested, and a lone last byte is tested alone, so a trailing 0xFF
        // stops the skip and can be completed later.
        if (mayBeginHeader(data + pos, rest < 2 ? rest : 2) ||
            (data[pos] == 'I' && mayBeginId3v2Header(data + pos, std::min(rest, id3v2HeaderBytes))))
            break;
        ++pos;
    }
    cut.what = adtsCut::skip;
    cut.bytes = pos;
    return cut;
}

} // namespace

int mpegFrameSamples(const mpegFrameHeader &header)
{
    if (header.layer == 1)
        return 384;
    return header.layer == 3 && header.version != 0 ? 576 : 1152;
}

bool mpegFrameDecodes(const uint8_t *data, std::size_t bytes, mpegReservoir &reservoir)
{
    const mpegFrameHeader header = parseMpegFrameHeader(data);
    if (!header.valid || static_cast<std::size_t>(header.bytes) != bytes) {
        reservoir.bytes = 0;
        return false;
    }
    if (header.layer != 3)
        return true;
    const bool mpeg1 = header.version == 0;
    // Channel mode 3, the top two bits of the fourth byte, is mono.
    const int channels = (data[3] & 0xC0) == 0xC0 ? 1 : 2;
    const std::size_t sideInfo = mpeg1 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17);
    // Protection bit 0 means a 16-bit CRC follows the header.
    const std::size_t crc = (data[1] & 1) == 0 ? 2 : 0;
    const std::size_t front = static_cast<std::size_t>(mpegHeaderBytes) + crc + sideInfo;
    if (bytes < front) {
        reservoir.bytes = 0;
        return false;
    }
    const std::size_t mainBytes = bytes - front;
    bool sound = true;
    uint32_t mainDataBegin = 0;
    uint32_t neededBits = 0;
    try {
        headerBitReader bits(data + mpegHeaderBytes + crc, static_cast<int>(sideInfo));
        // main_data_begin (9 bits in MPEG-1, 8 in MPEG-2 and 2.5) says how far back into earlier
        // frames this frame's main data starts.
        mainDataBegin = bits.read32(mpeg1 ? 9 : 8);
        bits.read8(mpeg1 ? (channels == 1 ? 5 : 3) : channels);  // private bits
        if (mpeg1)
            bits.read8(4 * channels);  // scale factor selection
        // MPEG-1 holds two granules and MPEG-2 and 2.5 hold one. For each granule and channel,
        // part2_3_length is added to neededBits; big_values above 288 or window switching with
        // block type 0 marks the side information unsound.
        for (int granule = 0; granule < (mpeg1 ? 2 : 1); ++granule) {
            for (int channel = 0; channel < channels; ++channel) {
                neededBits += bits.read32(12);  // part2_3_length
                if (bits.read16(9) > 288)       // big_values
                    sound = false;
                bits.read8(8);                      // global gain
                bits.read16(mpeg1 ? 4 : 9);         // scale factor compression
                if (bits.read8(1)) {                // window switching
                    if (bits.read8(2) == 0)         // block type
                        sound = false;
                    bits.read8(1);                  // mixed block
                    bits.read16(10);                // two tables
                    bits.read16(9);                 // sub-block gains
                } else {
                    bits.read16(15);                // three tables
                    bits.read8(7);                  // region counts
                }
                bits.read8(mpeg1 ? 3 : 2);  // pre-emphasis (MPEG-1), scale, count1 table
            }
        }
    } catch (const std::exception &) {
        // A read past sideInfo bytes throws, which counts as unsound side information.
        sound = false;
    }
    // A frame that reaches back further than the stream holds (the first
    // ones after a join or junk) does not decode, but its own main data is
    // there for the frames after it, as long as its side information is
    // sound. The field reaches back 511 bytes at most (255 in MPEG-2).
    const bool reachable = mainDataBegin <= reservoir.bytes;
    const std::size_t reach = mpeg1 ? 511 : 255;
    // The granules' bits must fit into what reaches back plus this frame's own main data:
    // main_data_begin 100 with 300 main bytes allows 3200 bits.
    sound = sound && neededBits <= 8 * (mainDataBegin + mainBytes);
    // A sound frame adds its main bytes to the reservoir, capped at the reach: 400 held plus 381
    // in MPEG-1 gives 511. Unsound side information empties it.
    reservoir.bytes = sound ? std::min(reservoir.bytes + mainBytes, reach) : 0;
    return sound && reachable;
}

// Checks only as far as count goes: the first three bytes against the tag marker, the fourth
// against versions 2 to 4, and the size bytes from index 6 for a clear top bit. With fewer bytes
// the untested parts pass.
bool mayBeginId3v2Header(const uint8_t *data, std::size_t count)
{
    static const char start[] = "ID3";
    for (std::size_t i = 0; i < count && i < 3; ++i)
        if (data[i] != static_cast<uint8_t>(start[i]))
            return false;
    if (count > 3 && (data[3] < 2 || data[3] > 4))
        return false;
    for (std::size_t i = 6; i < count && i < id3v2HeaderBytes; ++i)
        if (data[i] & 0x80)
            return false;
    return true;
}

// The size is the size bytes joined 7 bits each (00 00 02 01 gives 2×128+1 = 257), plus one header
// length, plus a second one when flag 0x10 is set. A header that fails, or has 0xFF in byte 4,
// gives 0.
std::size_t id3v2TagBytes(const uint8_t *data)
{
    if (!mayBeginId3v2Header(data, id3v2HeaderBytes) || data[4] == 0xFF)
        return 0;
    std::size_t size = 0;
    for (std::size_t i = 6; i < id3v2HeaderBytes; ++i)
        size = (size << 7) | data[i];
    return size + id3v2HeaderBytes + ((data[5] & 0x10) ? id3v2HeaderBytes : 0);
}

// Only tags of 1 to maxLiveTagBytes bytes count as live.
bool isLiveTagHeader(const uint8_t *data)
{
    const std::size_t tag = id3v2TagBytes(data);
    return tag > 0 && tag <= maxLiveTagBytes;
}

// Answers none when the bytes present cannot start an ID3v2 header or the full header is not a
// live tag, needMore when they may but a whole header is not there yet, and tag otherwise.
liveTagAfterFrame liveTagAt(const uint8_t *data, std::size_t count)
{
    if (!mayBeginId3v2Header(data, std::min(count, id3v2HeaderBytes)))
        return liveTagAfterFrame::none;
    if (count < id3v2HeaderBytes)
        return liveTagAfterFrame::needMore;
    return isLiveTagHeader(data) ? liveTagAfterFrame::tag : liveTagAfterFrame::none;
}
