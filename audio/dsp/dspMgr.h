#pragma once
// The DSP manager: one chain of stages per kind of source (playlist files, DJ
// streams, sound-card capture, relays, special files), each holding one gain
// stage through which replay gain is applied, and a pool of scratch buffers
// lent to the chains so that blocks are not allocated anew.
//
// Thread safety: every operation takes the manager's mutex for its whole
// duration, the sink of a process operation included (the decode thread's
// sink is the decoder-encoder link, which may wait for the encoders, so a
// gain change from another thread can wait that long). Lock order: the
// manager's mutex before the link's.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/dsp/dspInterface.h"
#include "foundation/syncObjects.h"

// What is known of a song's level as it starts: its track gain and its
// peak, each where found (in its tags, or measured by this program).
struct songLevel {
    bool gainFound = false;
    double gainDb = 0.0;    // NaN: the tag holds no decimal number
    bool peakFound = false;
    double peak = 0.0;      // the largest sample, 1.0 being full scale; NaN: no number
    std::string song;       // how the log names the song
};

class dspMgr {
public:
    // Where a processed block goes: (sample rate, channels, samples, bytes).
    typedef std::function<void(int, int, const std::int16_t *, std::uint32_t)> sink;
    // A lent scratch buffer and its size in bytes.
    typedef std::pair<std::size_t, std::unique_ptr<char[]>> scratchBuffer;

    static constexpr std::size_t seedBufferBytes = 100000;
    static constexpr std::size_t maxPooledBuffers = 10;

    // Empty chains; the pool holds two buffers of 100,000 bytes.
    dspMgr();
    ~dspMgr();
    dspMgr(const dspMgr &) = delete;
    dspMgr &operator=(const dspMgr &) = delete;

    // Appends one new gain stage (off, 0 dB) to every chain.
    void init();

    // Run the block through that source's chain, then hand the result to the
    // sink. A chain without an active stage hands the block on uncopied.
    // Exceptions of the stages and of the sink pass out.
    void processFile(int sampleRate, int channels, const std::int16_t *samples, std::uint32_t bytes,
                     const sink &out);
    void processDJ(int sampleRate, int channels, const std::int16_t *samples, std::uint32_t bytes,
                   const sink &out);
    void processCapture(int sampleRate, int channels, const std::int16_t *samples,
                        std::uint32_t bytes, const sink &out);
    void processRelay(int sampleRate, int channels, const std::int16_t *samples, std::uint32_t bytes,
                      const sink &out);
    void processSpecialFile(int sampleRate, int channels, const std::int16_t *samples,
                            std::uint32_t bytes, const sink &out);

    // Sets the file (special-file) chain's gain from a track's tags: with a
    // gain found and "applyreplaygain" on, the track gain plus
    // "enhancereplaygain"; otherwise "defaultreplaygain" when it is not 0;
    // a gain outside replayGainRange (or not finite) counts as none, with
    // the warning "[REPLAYGAIN] Track gain <dB> dB in the tags refused:
    // outside +-30 dB", or for NaN (a tag that holds no decimal number)
    // "[REPLAYGAIN] Track gain in the tags refused: not a decimal number of
    // dB" (once per call, that is once per file played);
    // otherwise no gain adjust. With "gaindebug" on, logs which rule applied
    // ("[REPLAYGAIN] found in file. Set to <dB>", "[REPLAYGAIN] using default
    // value of <dB>", "[REPLAYGAIN] no gain adjust"). Before init() throws
    // std::logic_error "replayGain gain dsp does not exist".
    //
    // A gain that raises the level never drives the song past full scale:
    // with a peak known it is limited to the gain that brings the peak to
    // full scale (0 dB at the least), said in one line "[REPLAYGAIN] Gain
    // of <song> limited from <dB> dB to <dB> dB by its peak of <peak>"; a
    // peak that is not a positive number is refused with a warning and
    // counts as unknown. Whatever the peak, the stage's ceiling (see
    // dsp_gain.h) lowers the gain for the rest of the song where a block
    // would still pass full scale.
    void fileReplayGain(const songLevel &level);
    void specialFileReplayGain(const songLevel &level);
    void fileReplayGain(bool found, double trackGainDb);
    void specialFileReplayGain(bool found, double trackGainDb);

    // The DJ (capture) chain's gain: 0 switches the stage off, any other value
    // switches it on with that gain. Before init() throws std::logic_error
    // "djReplayGain DJ gain dsp does not exist" ("captureReplayGain capture
    // gain dsp does not exist").
    void djReplayGain(double gainDb);
    void captureReplayGain(double gainDb);

    // Lends the smallest pooled buffer of at least size bytes, or a new one of
    // exactly that size.
    scratchBuffer getScratchBuffer(std::size_t size);
    // Takes a buffer back into the pool.
    void returnScratchBuffer(scratchBuffer buffer);
    // Frees pooled buffers, smallest first, until at most 10 remain.
    void trimScratchBuffers();
    // The sizes of the pooled buffers, smallest first.
    std::vector<std::size_t> scratchBufferSizes() const;

private:
    typedef std::vector<std::unique_ptr<dspInterface>> chain;
    class lentBuffers;

    void run(chain &stages, int sampleRate, int channels, const std::int16_t *samples,
             std::uint32_t bytes, const sink &out);
    void replayGain(chain &stages, bool use, double gainDb, double defaultDb);
    void trackGain(chain &stages, const songLevel &level);
    scratchBuffer _take(std::size_t size);
    void _trim();

    mutable ZEV_namespace::mutex m_lock;  // guards the chains and the pool
    chain m_file;
    chain m_dj;
    chain m_capture;
    chain m_relay;
    chain m_specialFile;
    std::multimap<std::size_t, std::unique_ptr<char[]>> m_pool;  // by size
};
