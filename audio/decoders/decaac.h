#pragma once
// Decoder of AAC and HE-AAC streams in ADTS framing, as live DJs send them and
// relays pull them. Refuses disk and capture sources. Cuts the input ring
// into ADTS frames itself and hands each frame's payload to the AAC decoder
// kit (platform/aacDecoderKit.h).
//
// A step never throws: a bad frame is lost quietly (and told to the input's
// rejected hook), junk in front of a frame is skipped up to the next
// syncword, and an ID3v2 tag between frames is read past (up to
// maxLiveTagBytes; a header that declares more is junk), never handed to the
// kit. The PCM is announced with the rate and
// channel count the kit really produced (twice the header's rate with
// spectral band replication, two channels for parametric stereo), and the
// kit is made anew when a header changes profile, rate or channels.

#include "audio/decoders/abstractDecoder.h"
#include "audio/decoders/frameHeaders.h"
#include "audio/decoders/liveInput.h"
#include "platform/aacDecoderKit.h"

#include <memory>
#include <vector>

class decaac : public abstractDecoder {
public:
    // The process-wide DJ and relay routes.
    decaac();
    decaac(liveInput dj, liveInput relay);
    ~decaac() override;

    // Returns size 0 and 0 seconds and keeps nothing (the file is closed).
    decoderOpenResult open(filePtr file, const uniString::utf8 &path, metadata &tags,
                           decoderOutputFunction sink) override;
    // One frame from the DJ ring; with no whole frame there, a 10 ms pause.
    void djDecode() override;
    // Plays out what the source left: the whole frames of what its input
    // held when it left the air, one a call, without waiting; false once
    // none is left.
    bool djFinalize() override;
    void relayDecode() override;
    bool relayFinalize() override;
    // Does nothing but close the file.
    void fileInfo(const uniString::utf8 &path, filePtr file, metadata &tags, int64_t &size,
                  double &seconds) override;

private:
    // Room for one frame (at most 8,191 bytes) and the header behind it.
    static constexpr size_t frameBufferSize = 8192 + 8;
    static constexpr size_t pcmBufferSize = 131072;

    void step(const liveInput &in);
    bool drain(const liveInput &in);
    bool ensureKit(const adtsHeader &header);
    void deliver(const liveInput &in);

    std::unique_ptr<aacDecoderKit::decoder> m_kit;
    aacDecoderKit::accessUnit m_accessUnit;
    aacDecoderKit::compositionUnit m_compositionUnit;
    std::vector<uint8_t> m_frame;
    std::unique_ptr<uint8_t[]> m_pcm;  // written before it is read, so left unset
    bool m_warnedChannels = false;
    bool m_warnedRate = false;
    // True while the ring is read frame after frame; false at the start and
    // after junk, when a frame must be confirmed by the header behind it.
    bool m_inStep = false;
    // Bytes of an ID3v2 tag still to read past.
    size_t m_tagLeft = 0;
    liveInput m_dj;
    liveInput m_relay;
    liveDrain m_drain;  // the input's rest once the source has left
};
