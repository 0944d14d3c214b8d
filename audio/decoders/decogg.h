#pragma once
// Decoder of Ogg Vorbis files from playlists (disk only; DJ, relay and
// capture are refused). Decoding is done by vorbisfile, which reads the
// decoder's FILE through callbacks; the decoder closes it, after vorbisfile
// has let go of it.
//
// fileInfo reads the comments of the current stream (metadata/
// vorbisComments.h), the total time and the total PCM samples (the size).
// open also decodes the first block, which the first diskDecode hands on.
// Blocks are at most 4,096 bytes of 16-bit PCM and carry the rate and
// channels of the logical stream they came from, so a chained file may
// change format from one block to the next. Streams of more than two
// channels are refused: the pipeline carries mono and stereo only.

#include "audio/decoders/abstractDecoder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct OggVorbis_File;

class decogg : public abstractDecoder {
public:
    decogg();
    ~decogg() override;

    // fileInfo, then the first block of PCM is decoded ("OGG read error: " and
    // the library's text when that fails).
    decoderOpenResult open(filePtr file, const uniString::utf8 &path, metadata &tags,
                           decoderOutputFunction sink) override;
    // Hands on the pending block or decodes the next one; false at the end
    // of the file. Throws "OGG read error: " and the library's text, "Could
    // not get OGG Vorbis stream info", or "Bad OGG channel count (<n>)" for a
    // stream that is neither mono nor stereo. A damaged or lost page after
    // the headers is no error: the file plays on from the next good page,
    // with one warning "[OGG DECODE] Damaged data in <path> (<vorbisfile's
    // text>): the damaged part is skipped" once per file (see
    // firstWarningForFile). Only more than maxDamagedInARow such pages in a
    // row without audio between them end the file with "OGG read error: ".
    bool diskDecode() override;
    // Opens the file from its start through vorbisfile (an open failure
    // throws oggErrorText of the code) and reads the tags, seconds (0 with
    // the warning "[OGG DECODE] Could not calculate file length of <path>",
    // once per file (see warnUnknownLength), when vorbisfile cannot tell) and size (total PCM samples per channel). Every
    // logical stream must have one or two channels and a rate the station
    // carries (audio/carriedRates.h), else "Bad OGG channel count (<n>)" or
    // "Bad OGG sample rate (<n>): the sample rate of <n> Hz is outside ...".
    void fileInfo(const uniString::utf8 &path, filePtr file, metadata &tags, int64_t &size,
                  double &seconds) override;

    static constexpr int maxDamagedInARow = 100;

private:
    static constexpr int blockSize = 4096;

    void close();
    // Decodes up to one block into m_block, reading past damaged pages; 0 at
    // the end of the file.
    int readBlock();
    // The once-per-file warning about damaged data (vorbisfile's code).
    void reportDamage(int code);

    filePtr m_stream;  // the file vorbisfile reads; outlives its use in m_file
    std::unique_ptr<OggVorbis_File> m_file;
    bool m_opened = false;
    std::vector<char> m_block;
    int m_pending = 0;
    int m_currentBitstream = -10;  // -10 until the first read
    int m_channels = 0;
    int m_rate = 0;
    uniString::utf8 m_path;  // the file being read, for the damage warning
    bool m_damageReported = false;
    decoderOutputFunction m_sink;
};
