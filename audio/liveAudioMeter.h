#pragma once
// How much playable audio a live source from outside (a DJ, a relay) brings,
// and whether that earns it the air. One rule for every such source:
//
//   - it takes the air once its first audio is decoded and a second of it
//     came at no less than half of real time (within two seconds of that
//     first audio); a start that brings less begins again with the next
//     audio;
//   - on the air it keeps it while it brings at least half of real time in
//     decoded audio over the last 10 s, and while its bytes are frames of
//     its type that decode: a run of bytes that holds no such frame (a
//     stream that changed its type, garbage, valid frame headers over
//     other bytes) gives the air back at once;
//   - given back, it stays off the air for a few seconds at least, then
//     takes it again by the first rule.
//
// Audio is what decodes without error. The rate is decoded audio against
// the monotonic clock (steadyMilliseconds of foundation/clock.h), never
// bytes against an announced bit rate, so a stream of variable bit rate in a
// quiet stretch keeps the air. The meter decodes the bytes itself, with a
// decoder of the stream's type of its own (the decode thread's decoder only
// runs while the source is on the air), and checks their framing beside it:
// a decoder that resynchronises plays whatever looks like a frame in junk,
// so the decoder's word alone cannot tell a stream that changed its type. A
// frame the decoder rejects (AAC), or whose data is not what the decoder can
// decode (MP3: its side information out of range or its main data beyond
// what the stream holds), is junk like bytes that hold no frame, and none of
// its audio counts; a run of good frames ends a run of junk only once
// several come in a row. ID3v2 tags are read past with a bound
// (frameHeaders: maxLiveTagBytes); a header that declares a larger one is
// junk. A frame ends where a tag begins, as where the next frame does.
//
// Used by the source's own thread only; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/decoders/frameHeaders.h"
#include "audio/decoders/liveInput.h"
#include "audio/newestBytes.h"

class abstractDecoder;

class liveAudioMeter {
public:
    // The rule's numbers, in milliseconds.
    static constexpr int64_t primeAudioMs = 1000;     // audio that earns the air
    static constexpr int64_t primeWithinMs = 2000;    // ... within this time of its first audio
    static constexpr int64_t windowMs = 10000;        // on the air: the window measured
    static constexpr int64_t silentStartMs = 10000;   // off the air: no audio for this long is said
    static constexpr int64_t offAfterGiveBackMs = 5000;  // given back: no take for this long

    // What judge() finds.
    enum class change {
        none,      // nothing to do
        take,      // off the air and ready: the owner takes the air and calls tookAir()
        giveBack,  // on the air no longer: the owner gives it back (why() says why)
        noStart,   // off the air, and the start failed (why() says why); the meter begins again
    };

    // streamType: the stream's content type or its type word ("audio/mpeg",
    // "aacp"); a type no live decoder plays decodes nothing. keepPending:
    // hold the bytes of the start under way for pending() (bounded).
    explicit liveAudioMeter(const std::string &streamType, bool keepPending = false);
    ~liveAudioMeter();
    liveAudioMeter(const liveAudioMeter &) = delete;
    liveAudioMeter &operator=(const liveAudioMeter &) = delete;

    // Whether a live decoder plays the stream's type.
    bool playable() const { return m_decoder != nullptr; }

    // Decodes the next bytes of the stream (any number, split anywhere).
    void feed(const char *data, std::size_t count);

    // Judges the source now (call after each feed and at least once a
    // second while nothing comes). A giveBack or noStart answer comes once
    // per event; why() holds its words until the next judge.
    change judge();
    const std::string &why() const { return m_why; }

    // The owner took the air (after a take answer).
    void tookAir();
    bool onAir() const { return m_onAir; }

    // The moment the stream's first audio was decoded: true from the first
    // decoded block on, for the whole connection.
    bool firstAudioDecoded() const { return m_audioMs > 0.0; }
    // Milliseconds of audio decoded so far.
    double audioMs() const { return m_audioMs; }

    // With keepPending: the bytes fed since the start under way began (at
    // most pendingLimit, the newest kept), copied into out, so that the air
    // begins with the audio that earned it. Emptied by tookAir().
    void copyPending(std::vector<char> &out) const { m_pending.copyTo(out); }
    static constexpr std::size_t pendingLimit = 512 * 1024;

    // The stream's type for the log: "MP3" or "AAC" (the type word else).
    const std::string &typeName() const { return m_typeName; }

private:
    void decodeWhatIsHeld();
    void scanFraming(const char *data, std::size_t count);
    // A frame that decodes (its samples when the scan counts them), and
    // bytes that are junk.
    void goodFrame(double ms);
    void junk(std::size_t bytes);
    void restart(int64_t nowMs);
    std::size_t junkLimit() const;

    std::string m_typeName;
    bool m_aac = false;
    bool m_keepPending;
    // The decoder's input: the bytes fed and not yet taken by it.
    std::vector<uint8_t> m_input;
    std::size_t m_inputStart = 0;
    std::unique_ptr<abstractDecoder> m_decoder;
    // Audio: what the decoder gave and (MP3) what the frame scan found
    // decodable; the smaller counts, as the decoder also plays junk.
    double m_decodedMs = 0.0;
    double m_goodMs = 0.0;
    double m_audioMs = 0.0;

    // Framing: bytes not yet scanned, the bytes of an ID3 tag still to pass
    // over, the layer III reservoir, the bytes of junk since the last run of
    // good frames, and the good frames in a row.
    std::vector<uint8_t> m_scan;
    std::size_t m_tagLeft = 0;
    mpegReservoir m_reservoir;
    std::size_t m_junkRun = 0;
    int m_goodInARow = 0;
    // The run of junk under way was said (a giveBack or noStart).
    bool m_junkSaid = false;

    bool m_onAir = false;
    // Off the air: when the start under way had its first audio (-1: none
    // yet), the audio total before it, since when the source is off, and
    // until when it may not take the air (after a give-back).
    int64_t m_startMs = -1;
    double m_startAudioMs = 0.0;
    int64_t m_offSinceMs = 0;
    int64_t m_heldOffUntilMs = 0;
    bool m_silenceSaid = false;
    // On the air: since when, and (steady ms, audio total) samples, oldest first.
    int64_t m_onSinceMs = 0;
    std::deque<std::pair<int64_t, double>> m_samples;

    newestBytes m_pending;
    std::string m_why;
};
