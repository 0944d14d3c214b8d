#pragma once
// The equal-loudness filter coefficients of the replay-gain analysis: one row
// per supported sample rate, with that rate's block size (50 ms of samples,
// rounded to the nearest sample). Constant data, safe from any thread.

namespace loudness {

constexpr int yuleOrder = 10;
constexpr int butterOrder = 2;
constexpr int rowCount = 12;

struct filterRow {
    int sampleRate;
    int blockSize;
    float yuleB[yuleOrder + 1];   // feed-forward b0..b10
    float yuleA[yuleOrder];       // feedback a1..a10
    float butterB[butterOrder + 1];
    float butterA[butterOrder];
};

// In the order 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
// 16000, 12000, 11025, 8000 Hz.
extern const filterRow filterRows[rowCount];

} // namespace loudness
