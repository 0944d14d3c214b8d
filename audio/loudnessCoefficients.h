#pragma once
// The equal-loudness filter coefficients of the replay-gain analysis: one row
// per filtered sample rate, with that rate's block size (50 ms of samples,
// rounded to the nearest sample). 64000, 88200 and 96000 Hz have no row of
// their own: they are filtered at half their rate (see loudnessAnalyzer.h).
// Constant data, safe from any thread.

namespace loudness {

constexpr int yuleOrder = 10;
constexpr int butterOrder = 2;
constexpr int rowCount = 9;

struct filterRow {
    int sampleRate;
    int blockSize;
    float yuleB[yuleOrder + 1];   // feed-forward b0..b10
    float yuleA[yuleOrder];       // feedback a1..a10
    float butterB[butterOrder + 1];
    float butterA[butterOrder];
};

// In the order 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
// 8000 Hz.
extern const filterRow filterRows[rowCount];

} // namespace loudness
