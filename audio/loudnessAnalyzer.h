#pragma once
// The replay-gain track-gain analysis of one file: an equal-loudness filter
// (10th-order Yule-Walker IIR, then a 2nd-order Butterworth high-pass) per
// channel, the mean square of both channels per 50 ms block, a histogram of
// block levels in 0.01 dB steps, and the gain 64.82 dB minus the level that
// 5 % of the blocks reach or exceed.
//
// 64000, 88200 and 96000 Hz are measured as metaflac measures them: every
// second frame (the first of each pair) is filtered with the row of half the
// rate, so the gain at every rate agrees with metaflac's.
//
// Differences from the published reference: 11025 Hz uses 551-sample blocks,
// both filters add 1e-10 to every output, channels past the second are
// ignored, and no complete block gives 0 dB instead of an error value.
//
// One object per file, made for one sample rate; used by one thread. Feeding
// allocates nothing.

#include <cstdint>
#include <memory>
#include <vector>

namespace loudness {
struct filterRow;
}

class loudnessAnalyzer {
public:
    static constexpr int histogramSize = 12000;

    // A new state for the sample rate; null for a rate outside the twelve
    // supported ones (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100,
    // 48000, 64000, 88200 and 96000 Hz).
    static std::unique_ptr<loudnessAnalyzer> create(int sampleRate);

    // Feeds interleaved samples on the 16-bit scale (-32768..32767, not
    // normalised). One channel feeds both sides; channels past two are
    // ignored. A block that is not complete waits for the next call.
    void addFrames(const float *samples, int channels, std::size_t frames);

    // The track gain in dB from the blocks counted so far.
    float gain() const;

    // Frames of input per channel in one block (50 ms).
    int blockSize() const { return m_blockSize * m_step; }

    // Blocks counted per histogram step (for tests and diagnostics).
    const std::vector<uint32_t> &histogram() const { return m_histogram; }

private:
    // One channel's two filters and their histories (newest first).
    struct channelFilter {
        float yuleIn[10] = {};
        float yuleOut[10] = {};
        float butterIn[2] = {};
        float butterOut[2] = {};
        float run(const loudness::filterRow &row, float x);
    };

    loudnessAnalyzer(const loudness::filterRow &row, int step);
    void finishBlock();

    const loudness::filterRow &m_row;
    int m_blockSize;  // filtered samples per block
    int m_step;       // input frames per filtered sample: 1, or 2 above 48 kHz
    int m_skip = 0;   // input frames still to pass over before the next one taken
    int m_filled = 0;
    std::vector<float> m_left;
    std::vector<float> m_right;
    channelFilter m_filters[2];
    std::vector<uint32_t> m_histogram;
};
