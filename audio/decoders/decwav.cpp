/*
 * Reads 16-bit PCM WAV files, and capture input, into blocks that hold whole frames only.
 * readWavHeader walks the RIFF chunks until it has seen both fmt and data, then refuses anything
 * but mono or stereo 16-bit PCM at a carried rate. fileInfo uses it, moves the file to the start
 * of the data and works out the playing time. diskDecode and captureStep share m_block and
 * m_carry: the bytes of a frame split by a read are moved to the front of the block and completed
 * by the next read. captureFinalize drains what the capture ring held through m_drain.
 */
#include "audio/decoders/decwav.h"
#include "audio/decoders/unknownLength.h"

#include "audio/carriedRates.h"

#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "metadata/metadata.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// The fmt tag that sends readWavHeader to the sub-format field for the real tag.
constexpr uint16_t formatExtensible = 0xFFFE;

// False on any short read, so the end of the file and a read error are handled alike.
bool readExactly(std::FILE *file, void *target, size_t n)
{
    return std::fread(target, 1, n, file) == n;
}

// Little-endian: p[0] is the low byte, so {0x10, 0x00} gives 16.
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A seek past the end of a regular file still succeeds, so a missing chunk shows up at the next
// read.
bool seekTo(std::FILE *file, int64_t offset)
{
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// A chunk identifier as text for messages: printable bytes kept, others as '?'.
std::string idText(const uint8_t *id)
{
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += (id[i] >= 0x20 && id[i] < 0x7F) ? static_cast<char>(id[i]) : '?';
    return text;
}

} // namespace

wavHeader readWavHeader(std::FILE *file)
{
    uint8_t four[4];
    if (!seekTo(file, 0) || !readExactly(file, four, 4))
        throw std::runtime_error("Bad WAV file. No RIFF chunk");
    if (std::memcmp(four, "RIFF", 4) != 0)
        throw std::runtime_error("BAD WAV file. No RIFF chunk");
    if (!readExactly(file, four, 4))
        throw std::runtime_error("BAD WAV file. RIFF chunk has no size");
    if (!readExactly(file, four, 4) || std::memcmp(four, "WAVE", 4) != 0)
        throw std::runtime_error("BAD WAV File. RIFF CHUNK does not have WAVE designator");

    wavHeader header;
    bool haveFmt = false;
    bool haveData = false;
    // The offset of the next chunk header: 12 bytes of "RIFF", the size and "WAVE" come first.
    int64_t position = 12;
    // Other chunks are skipped by their size. A data chunk before fmt is accepted, and a later fmt
    // chunk overwrites an earlier one.
    while (!haveFmt || !haveData) {
        uint8_t id[4];
        if (!readExactly(file, id, 4))
            throw std::runtime_error("BAD WAV File. Missing fmt or data chunk");
        if (!readExactly(file, four, 4))
            throw std::runtime_error("BAD WAV File. Chunk " + idText(id) + " is missing size");
        const uint32_t chunkSize = le32(four);
        const int64_t afterSize = position + 8;
        if (std::memcmp(id, "fmt ", 4) == 0) {
            uint8_t rec[16];
            // Only the first 16 bytes are parsed; the seek below skips the rest of a longer chunk.
            if (chunkSize < 16 || !readExactly(file, rec, 16))
                throw std::runtime_error("BAD WAV File. fmt chunk is too short");
            header.format.formatTag = le16(rec);
            header.format.channels = le16(rec + 2);
            header.format.sampleRate = le32(rec + 4);
            header.format.byteRate = le32(rec + 8);
            header.format.blockAlign = le16(rec + 12);
            header.format.bitsPerSample = le16(rec + 14);
            // The extensible form names its real format in the first two
            // bytes of the sub-format identifier, 24 bytes into the chunk.
            if (header.format.formatTag == formatExtensible && chunkSize >= 40) {
                uint8_t ext[10];
                // If this read falls short, the tag stays extensible and is refused as non-PCM
                // below.
                if (readExactly(file, ext, sizeof ext))
                    header.format.formatTag = le16(ext + 8);
            }
            haveFmt = true;
        } else if (std::memcmp(id, "data", 4) == 0) {
            header.dataOffset = afterSize;
            // The claimed size, which may exceed the file; fileInfo limits only its time estimate
            // by what the file holds.
            header.dataSize = chunkSize;
            haveData = true;
        }
        // Chunks are word-aligned: an odd-sized chunk is followed by a pad byte.
        position = afterSize + chunkSize + (chunkSize & 1u);
        if (!seekTo(file, position))
            throw std::runtime_error("BAD WAV File. Missing fmt or data chunk");
    }

    // The format is checked only after both chunks are found, so a bad format never hides a
    // missing data chunk.
    if (header.format.formatTag != 1)
        throw std::runtime_error("BAD WAV File. Only raw PCM data is supported.");
    if (header.format.bitsPerSample != 16)
        throw std::runtime_error("BAD WAV File. Only 16 bit samples are supported.");
    if (header.format.channels != 1 && header.format.channels != 2)
        throw std::runtime_error("BAD WAV File. Only mono and stereo files are supported.");
    if (!rateCarried(header.format.sampleRate))
        throw std::runtime_error("BAD WAV File. The " + rateRefusalText(header.format.sampleRate) + ".");
    return header;
}

decwav::decwav() : decwav(captureLiveInput()) {}

decwav::decwav(liveInput capture) : abstractDecoder("WAV"), m_block(blockSize), m_capture(std::move(capture)) {}

void decwav::fileInfo(const uniString::utf8 &path, filePtr file, metadata &tags,
                      int64_t &size, double &seconds)
{
    m_path = path;
    // The header walk leaves the file past the data chunk, hence the seek back to dataOffset
    // below.
    const wavHeader header = readWavHeader(file.get());
    // What the file holds behind the start of the data, whatever the chunk
    // claims.
    int64_t held = header.dataSize;
    if (fseeko(file.get(), 0, SEEK_END) == 0) {
        const int64_t end = static_cast<int64_t>(ftello(file.get()));
        if (end >= 0)
            held = std::min<int64_t>(held, std::max<int64_t>(end - header.dataOffset, 0));
    }
    if (!seekTo(file.get(), header.dataOffset))
        throw std::runtime_error("BAD WAV File. Cannot seek to the data chunk");
    m_header = header;
    // Counts from the claimed size; diskDecode ends early when a read returns nothing.
    m_bytesLeft = header.dataSize;
    m_file = std::move(file);  // closes the previous file
    m_atEnd = false;
    m_carry = 0;
    // The shorter of what the header claims (the chunk at its byte rate)
    // and what the file holds at the rate its frames play.
    const double frameBytesPerSecond = 2.0 * header.format.channels * header.format.sampleRate;
    if (header.format.byteRate != 0)
        seconds = std::min(static_cast<double>(header.dataSize) / header.format.byteRate,
                           static_cast<double>(held) / frameBytesPerSecond);
    else
        warnUnknownLength("[WAV DECODE]", path);
    tags.clear();
    size = header.dataSize;
}

decoderOpenResult decwav::open(filePtr file, const uniString::utf8 &path, metadata &tags,
                               decoderOutputFunction sink)
{
    m_sink = std::move(sink);
    decoderOpenResult result;
    fileInfo(path, std::move(file), tags, result.size, result.seconds);
    return result;
}

bool decwav::diskDecode()
{
    if (m_file == nullptr)
        throw std::runtime_error("diskDecode no file is open");
    // 16-bit samples: two bytes per channel in each frame.
    const size_t frame = static_cast<size_t>(m_header.format.channels) * 2u;
    size_t n = 0;
    if (!m_atEnd && m_bytesLeft > 0) {
        // The carried split frame already fills the start of the block.
        size_t want = blockSize - m_carry;
        if (static_cast<int64_t>(want) > m_bytesLeft)
            want = static_cast<size_t>(m_bytesLeft);
        n = std::fread(m_block.data() + m_carry, 1, want, m_file.get());
        m_bytesLeft -= static_cast<int64_t>(n);
    }
    const size_t have = m_carry + n;
    // With a 4-byte frame and 10 bytes on hand, whole is 8 and 2 bytes carry over.
    const size_t whole = have - have % frame;
    // Nothing more came, or only a split frame that can never be completed.
    m_atEnd = n == 0 || (m_bytesLeft == 0 && whole == 0);
    // At the end the sink is still called, with 0 bytes, and any split remainder is dropped.
    const size_t deliver = m_atEnd ? 0 : whole;
    if (m_sink)
        m_sink(static_cast<int>(m_header.format.sampleRate), m_header.format.channels,
               reinterpret_cast<const int16_t *>(m_block.data()), static_cast<int>(deliver));
    m_carry = m_atEnd ? 0 : have - whole;
    if (m_carry > 0)
        std::memmove(m_block.data(), m_block.data() + whole, m_carry);
    return !m_atEnd;
}

void decwav::captureDecode()
{
    requireLiveInput(m_capture, "captureDecode", "capture");
    // When the step read nothing, waitForMore is given the frame size that step used.
    if (captureStep(m_capture) == 0)
        m_capture.waitForMore(m_captureFrame);
}

bool decwav::captureFinalize()
{
    requireLiveInput(m_capture, "captureFinalize", "capture");
    // What the ring held when capture left the air, a block a call; each
    // call that goes on has taken bytes, so it ends. A split frame at its
    // end never completes and is dropped.
    return captureStep(m_drain.input(m_capture)) > 0;
}

size_t decwav::captureStep(const liveInput &in)
{
    int rate = 0;
    int channels = 0;
    // Without a format callback, rate and channels stay 0, and the frame is taken as 4 bytes.
    if (in.format)
        in.format(rate, channels);
    const size_t frame = channels == 1 ? 2u : 4u;
    m_captureFrame = frame;
    size_t want = blockSize - m_carry;
    // Trims the read so that carry plus read can end on a frame boundary: with a 4-byte frame,
    // carry + want becomes the largest multiple of 4 in the block.
    want -= (m_carry + want) % frame;
    const size_t n = in.read(m_block.data() + m_carry, want);
    const size_t have = m_carry + n;
    const size_t whole = have - have % frame;
    // The sink gets whole frames only, and is called even when that is 0 bytes.
    in.sink(rate, channels, reinterpret_cast<const int16_t *>(m_block.data()), static_cast<int>(whole));
    m_carry = have - whole;
    if (m_carry > 0)
        std::memmove(m_block.data(), m_block.data() + whole, m_carry);
    // Answers the bytes read, not the bytes delivered, so captureFinalize goes on while the input
    // still gives bytes.
    return n;
}
