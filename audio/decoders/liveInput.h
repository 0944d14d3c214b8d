#pragma once
// Where a live decoder (DJ, relay or capture) takes its input from and where
// its PCM goes: a byte ring read through three calls, and the sink that the
// PCM of that source kind is handed to.
//
// The decoders made by the factory use the process-wide routes (the DJ,
// relay and capture input rings, each into the DSP manager's chain of that
// kind and on to the decoder-encoder link); tests and other users give their
// own. A route is copied into the decoder when it is made.

#include "audio/decoders/abstractDecoder.h"
#include "foundation/stopFlag.h"

#include <cstddef>
#include <cstdint>
#include <functional>

struct liveInput {
    // Copies and removes up to n bytes; answers the count.
    std::function<size_t(uint8_t *target, size_t n)> read;
    // Copies up to n bytes from the read position without removing them.
    std::function<size_t(uint8_t *target, size_t n)> peek;
    // Bytes held.
    std::function<size_t()> stored;
    // Receiver of the decoded PCM.
    decoderOutputFunction sink;
    // Capture only: the format the raw PCM is announced with (rate, channels),
    // asked before every block.
    std::function<void(int &sampleRate, int &channels)> format;
    // Waits until at least n bytes are held, the stop flag is set or ms
    // milliseconds passed, waking when the ring is written (an input that
    // only its reader's own thread fills returns at once).
    std::function<void(size_t n, int ms)> waitForBytes;
    // Optional: told of each frame of the stream whose data the decoder
    // rejected (its bytes, header included), which gives no audio.
    std::function<void(size_t bytes)> rejected;

    bool usable() const { return read && peek && stored && sink && waitForBytes; }

    // The pause of a live decoder that found too little input (less than
    // `more` bytes beyond what is held): at most 10 ms, cut short when the
    // input grows by that much or the stop flag is set. The limit lets the
    // decode thread see a change of the source on air, which does not wake
    // the ring.
    void waitForMore(size_t more = 1) const;

    // A route over any ring with read(char*, n), peek(char*, n) and stored().
    // The ring must outlive the route.
    template <class RING>
    static liveInput fromRing(RING &ring, decoderOutputFunction sink)
    {
        liveInput in;
        in.read = [&ring](uint8_t *t, size_t n) {
            return static_cast<size_t>(ring.read(reinterpret_cast<char *>(t), n));
        };
        in.peek = [&ring](uint8_t *t, size_t n) {
            return static_cast<size_t>(ring.peek(reinterpret_cast<char *>(t), n));
        };
        in.stored = [&ring]() { return static_cast<size_t>(ring.stored()); };
        in.waitForBytes = [&ring](size_t n, int ms) {
            ring.waitFor([&ring, n] { return stopFlag() || ring.stored() >= n; }, ms);
        };
        in.sink = std::move(sink);
        return in;
    }
};

// What a live decoder plays of its input once its source has left the air
// (its connection closed, its audio stopped, another source took over): the
// bytes the input held at that moment and no more, read without waiting, so
// a source that goes on writing, or sends nothing more, never holds the air.
// The first call of input() fixes the bound.
class liveDrain {
public:
    liveDrain() = default;
    liveDrain(const liveDrain &) = delete;
    liveDrain &operator=(const liveDrain &) = delete;

    // The input cut to the bytes it held at the first call; the copy refers
    // to this object, which must outlive its use.
    const liveInput &input(const liveInput &in);
    // Bytes of the bound not read yet.
    size_t left() const { return m_left; }

private:
    bool m_begun = false;
    size_t m_left = 0;
    liveInput m_bounded;
};

template <typename T, typename LOCK>
class circularBuffer;
namespace ZEV_namespace {
class mutex;
}
class dspMgr;
class decoderEncoderLink;

typedef circularBuffer<char, ZEV_namespace::mutex> inputRing;

// The three process-wide routes the factory-made decoders use.
struct processLiveRoutes {
    liveInput dj;
    liveInput relay;
    liveInput capture;
};

// The routes of the running program: the DJ ring into the DSP manager's DJ
// chain, the relay ring into the relay chain, the capture ring into the
// capture chain (announced with the capturesamplerate and capturechannels
// options), each chain ending in the link's setDecodedData. The rings, the
// manager and the link must outlive every decoder made while the routes are
// installed.
processLiveRoutes makeProcessLiveRoutes(inputRing &djRing, inputRing &relayRing, inputRing &captureRing,
                                        dspMgr &dsp, decoderEncoderLink &link);

// The run method installs the routes once it has made the rings, the DSP
// manager and the link, and clears them before it deletes those. Decoders
// made while none are installed refuse live work with
// "<operation> no <kind> input available".
void setProcessLiveRoutes(const processLiveRoutes &routes);
void clearProcessLiveRoutes();

// Copies of the installed routes (empty routes when none are installed).
liveInput djLiveInput();
liveInput relayLiveInput();
liveInput captureLiveInput();

// Throws std::runtime_error "<operation> no <kind> input available" when the
// route cannot be used.
void requireLiveInput(const liveInput &in, const char *operation, const char *kind);
