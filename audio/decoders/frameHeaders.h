#pragma once
// Readers of compressed-audio frame headers: the 7-byte ADTS header that
// starts every AAC frame of a live stream, and the 4-byte MPEG audio frame
// header from which the MP3 decoder works out a file's playing time.

#include <cstddef>
#include <cstdint>

// Most-significant-bit-first reader over a byte block. Reading past the last
// byte throws std::runtime_error "Inadequate header bits".
class headerBitReader {
public:
    headerBitReader(const uint8_t *data, int bytes);

    uint8_t read8(int bits);
    uint16_t read16(int bits);
    uint32_t read32(int bits);

private:
    uint32_t readBits(int bits);

    int m_bytesLeft;
    const uint8_t *m_next;
    int m_bitsLeft = 0;   // bits not yet read of m_current (0 to 8)
    uint8_t m_current = 0;
};

// The ADTS fixed and variable header fields in stream order.
struct adtsHeader {
    uint16_t syncword = 0;
    uint8_t id = 0;
    uint8_t layer = 0;
    uint8_t protectionAbsent = 0;
    uint8_t profile = 0;
    uint8_t samplingFrequencyIndex = 0;
    uint8_t privateBit = 0;
    uint8_t channelConfiguration = 0;
    uint8_t originalCopy = 0;
    uint8_t home = 0;
    uint16_t frameLength = 0;          // bytes, header included
    uint16_t bufferFullness = 0;
    uint8_t rawDataBlocks = 0;         // number_of_raw_data_blocks_in_frame

    // Bytes in front of the payload: 7, or 9 when a CRC follows the header.
    int headerBytes() const { return protectionAbsent ? 7 : 9; }
};

constexpr int adtsHeaderBytes = 7;

// The standard's sampling frequencies by index (13 entries).
int adtsSamplingFrequency(int index);

// Reads the 7 bytes at data. False (out untouched) when there is no
// syncword, the layer is not 0 or the frequency index is 13 or above.
bool parseAdtsHeader(const uint8_t *data, adtsHeader &out);

struct audioHeaderInfo {
    int sampleRate = 0;   // Hz
    int channels = 0;     // 1 or 2
    int bitrate = 0;      // bits per second
    bool valid = false;
};

// Reads the first MPEG audio frame header of the block: the first 0xFF byte
// followed by a byte of at least 0xE0 is the only candidate tried. Never
// throws; answers not valid for anything it cannot read.
audioHeaderInfo mpegAudioHeaderInfo(const uint8_t *data, size_t count);

// The MPEG audio frame header at exactly data (4 bytes, no search): the
// frame's length in bytes with its padding, and the fields a following frame
// of the same stream repeats. Not valid for a free-format frame (bit rate
// index 0) or any reserved field.
struct mpegFrameHeader {
    int bytes = 0;
    int version = 0;  // 0 MPEG-1, 1 MPEG-2, 2 MPEG-2.5
    int layer = 0;    // 1 to 3
    int sampleRate = 0;
    bool valid = false;

    // Whether next may follow this header in one stream.
    bool sameStream(const mpegFrameHeader &next) const
    {
        return next.valid && next.version == version && next.layer == layer && next.sampleRate == sampleRate;
    }
};
constexpr int mpegHeaderBytes = 4;
mpegFrameHeader parseMpegFrameHeader(const uint8_t *data);

// PCM frames one MPEG audio frame of the header decodes to (384, 1152 or
// 576).
int mpegFrameSamples(const mpegFrameHeader &header);

// The main data bytes a layer III stream carries over from its earlier
// frames (its bit reservoir): what the next frame may take back.
struct mpegReservoir {
    std::size_t bytes = 0;
};

// Whether the data of the whole MPEG audio frame at data (bytes long, header
// included) is what a decoder can decode, as the decoder itself judges a
// layer III frame: its side information within range (big_values at most
// 288, no long block type under window switching) and its main data within
// what the frame and the reservoir before it hold. A frame of valid header
// over other bytes (junk that looks like frames) fails nearly always. The
// reservoir moves on by the frame: a frame whose side information is not
// sound leaves it empty, as its bytes are junk to the frames after it.
// Layer I and II frames answer true.
bool mpegFrameDecodes(const uint8_t *data, std::size_t bytes, mpegReservoir &reservoir);

// An ID3v2 tag header, which live streams carry in front of each song.
constexpr std::size_t id3v2HeaderBytes = 10;
// The largest tag a live stream's reader passes over (cover art included);
// a header that declares more is junk, and its bytes are no tag.
constexpr std::size_t maxLiveTagBytes = 4 * 1024 * 1024;
// Whether the bytes at data (count of them) may still begin an ID3v2 tag
// header, as far as they go.
bool mayBeginId3v2Header(const uint8_t *data, std::size_t count);
// The size of the ID3v2 tag whose header is the 10 bytes at data, header and
// footer included; 0 when they hold no such header (the version 2 to 4, its
// size in 7-bit bytes).
std::size_t id3v2TagBytes(const uint8_t *data);
// Whether the 10 bytes at data hold the header of a tag that a live stream's
// reader passes over (one of at most maxLiveTagBytes).
bool isLiveTagHeader(const uint8_t *data);
// What follows a frame of a live stream, at data (count bytes there): a tag
// header ends the frame as a frame of the same stream does.
enum class liveTagAfterFrame {
    none,      // no tag begins there
    needMore,  // the bytes there may still begin one: the next bytes decide
    tag,       // a tag the reader passes over begins there
};
liveTagAfterFrame liveTagAt(const uint8_t *data, std::size_t count);

// What the bytes at the head of an ADTS stream hold.
struct adtsCut {
    enum kind { needMore, skip, frame };
    kind what = needMore;
    size_t bytes = 0;    // skip: junk bytes to drop; frame: the frame's length
    adtsHeader header;   // frame only
};

// Looks at the bytes at the head of a stream (at most two frames' worth is
// needed). A valid header with a whole frame behind it gives frame; a valid
// header whose frame is not complete yet, or fewer than 7 bytes that may
// still begin a header, give needMore; anything else gives skip up to the
// next possible syncword or ID3v2 tag header, so a stream always moves on. A frame_length too
// short to hold its own header counts as no header.
//
// With confirm set (the stream is not in step yet: at its start or after
// junk), a frame counts only when a header with the same profile, rate and
// channel configuration, or an ID3v2 tag (liveTagAt), follows it; until those bytes are there the answer
// is needMore, and a frame that is not followed so is skipped as junk. This
// keeps a stray 0xFFF in junk from swallowing real frames.
adtsCut findAdtsFrame(const uint8_t *data, size_t count, bool confirm = false);
