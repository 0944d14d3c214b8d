#pragma once
// Decoder of uncompressed 16-bit PCM: WAV files from playlists (disk) and the
// raw PCM that sound-card capture writes into the capture input ring
// (capture). Refuses DJ and relay sources. Reads the RIFF structure itself.

#include "audio/decoders/abstractDecoder.h"
#include "audio/decoders/liveInput.h"

#include <cstdint>
#include <cstdio>
#include <vector>

// The first 16 bytes of the "fmt " chunk.
struct wavFormatRecord {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint32_t byteRate = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
};

struct wavHeader {
    wavFormatRecord format;
    int64_t dataOffset = 0;   // file position of the first "data" byte
    uint32_t dataSize = 0;    // declared size of the "data" chunk
};

// Walks the RIFF chunks from offset 0 until both "fmt " and "data" were seen
// (in either order; other chunks and the pad byte behind an odd-sized chunk
// are skipped) and checks that the data is 16-bit PCM (plain, or the
// extensible format with the PCM sub-format) with one or two
// channels at a rate the station carries (audio/carriedRates.h). Throws std::runtime_error with a "Bad WAV
// file."/"BAD WAV ..." text for anything else. Leaves the file anywhere.
wavHeader readWavHeader(std::FILE *file);

class decwav : public abstractDecoder {
public:
    // The capture route defaults to the process-wide capture ring and the DSP
    // manager's capture chain, announced with the capture options' format.
    decwav();
    explicit decwav(liveInput capture);

    decoderOpenResult open(filePtr file, const uniString::utf8 &path, metadata &tags,
                           decoderOutputFunction sink) override;
    // One block of at most 4,096 bytes, whole sample frames only; the step in
    // which nothing more can be read hands the sink 0 bytes and answers false.
    bool diskDecode() override;
    // Up to 4,096 bytes from the capture ring (whole frames; a split frame
    // waits for the next call); an empty ring costs a 10 ms pause and a
    // 0-byte block.
    void captureDecode() override;
    // Once capture has left the air: what the ring held at the first call,
    // a block a call, without waiting; false once that is all played.
    bool captureFinalize() override;
    // size is the "data" chunk's claim; seconds the shorter of that claim at
    // the header's byte rate and what the file holds behind the chunk's start
    // at the rate its frames play (0 with a warning when the byte rate is 0).
    void fileInfo(const uniString::utf8 &path, filePtr file, metadata &tags, int64_t &size,
                  double &seconds) override;

private:
    static constexpr size_t blockSize = 4096;

    // Reads one block of at most blockSize bytes from in and hands its
    // whole frames to in's sink (a split frame waits at the front of the
    // block); the bytes read.
    size_t captureStep(const liveInput &in);

    std::vector<uint8_t> m_block;
    size_t m_carry = 0;           // bytes of a split sample frame kept at the front
    uniString::utf8 m_path;
    filePtr m_file;  // the open file; null before the first
    wavHeader m_header;
    int64_t m_bytesLeft = 0;
    bool m_atEnd = true;
    decoderOutputFunction m_sink;
    liveInput m_capture;
    size_t m_captureFrame = 4;  // bytes of a capture frame, as last announced
    liveDrain m_drain;          // the capture ring's rest once capture has left
};
