#pragma once
// Decoder of MPEG audio (MP3): files from playlists (disk) and the MP3 streams
// that live DJs send and relays pull (DJ and relay). Refuses capture. The
// decoding itself is done by the MP3 decoder kit (platform/mp3DecoderKit.h).
//
// Disk: fileInfo reads the tags (ID3v2 at the start or ID3v1 at the end),
// steps over them and works out the playing time from the first frame header
// and the audio length (constant bit rate assumed). The file's audio is read
// in windows of 2,048,000 bytes (no larger than the audio) and fed to the kit
// at most 131,072 bytes per step. A read that delivers nothing ends the file.
//
// Live: the ring's bytes go to the kit without their ID3v2 tags
// (liveTagFilter), so a tag's header never makes the kit hold the tag.

#include "audio/decoders/abstractDecoder.h"
#include "audio/decoders/liveInput.h"
#include "audio/decoders/liveTagFilter.h"
#include "platform/mp3DecoderKit.h"

#include <memory>
#include <string>
#include <vector>

class decmp3 : public abstractDecoder {
public:
    // The process-wide DJ and relay routes. Throws "Error opening mp3 decoder
    // instance" when the kit cannot be opened.
    decmp3();
    decmp3(liveInput dj, liveInput relay);
    ~decmp3() override;

    decoderOpenResult open(filePtr file, const uniString::utf8 &path, metadata &tags,
                           decoderOutputFunction sink) override;
    bool diskDecode() override;
    void djDecode() override;
    // Plays out what the source left: the bytes its input held when it
    // left the air (no more, without waiting), then what the kit holds, a
    // block a call; false once nothing is left.
    bool djFinalize() override;
    void relayDecode() override;
    bool relayFinalize() override;
    // Size = file length less the tag's length.
    void fileInfo(const uniString::utf8 &path, filePtr file, metadata &tags, int64_t &size,
                  double &seconds) override;

    // The log prefix of this instance: "[MP3 DECODE] " and a number.
    const std::string &name() const { return m_name; }

private:
    static constexpr size_t feedBufferSize = 131072;
    static constexpr size_t pcmBufferSize = 131072;
    static constexpr size_t fileBufferSize = 2048000;

    // Copies up to want bytes of the file's audio into the feed buffer,
    // refilling the window as needed; answers the count.
    size_t copyFromFile(size_t want);
    // Moves what the kit has room for from in into it; answers the bytes read.
    size_t fillFrom(const liveInput &in);
    // Decodes up to one block of what the kit holds into in's sink; answers
    // its bytes.
    int32_t deliverTo(const liveInput &in);
    void feedDecode(liveInput &in);
    bool feedFinalize(liveInput &in);

    std::string m_name;
    mp3DecoderKit::decoder m_kit;
    // Written before they are read, so left unset: a new decoder touches
    // only the pages its first file really uses.
    std::unique_ptr<uint8_t[]> m_feed;
    std::unique_ptr<uint8_t[]> m_pcm;
    std::vector<uint8_t> m_fileBuffer;
    size_t m_windowCount = 0;
    size_t m_windowPosition = 0;
    int64_t m_audioLeft = 0;
    bool m_inputEnded = true;
    decoderOutputFunction m_sink;
    filePtr m_file;  // the file being read; null when none is ready
    uniString::utf8 m_path;
    // Live input: its ID3v2 tags left out, and the bytes left.
    liveTagFilter m_tags;
    std::vector<uint8_t> m_untagged;
    liveInput m_dj;
    liveInput m_relay;
    liveDrain m_drain;  // the input's rest once the source has left
};
