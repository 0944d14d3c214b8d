/*
 * Turns blocks of 16-bit samples into logarithmic meter levels and passes them to one listener
 * kept in an atomic pointer, which any thread may replace while blocks are published.
 */
#include "audio/vuLevels.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

namespace {

// 0.9 of full scale reads as level 100.
constexpr double referenceMean = 29491.2;

int levelOfMean(std::uint64_t mean) {
    const double x = static_cast<double>(mean) / referenceMean;
    if (x <= 0.0) return 0;
    // Ten times the natural log of mean/reference, plus 40, times 2.5: mean 29491 gives x≈1 and
    // 100; 32767 gives 41.05×2.5 and 102; 540 gives about −0.008, clamped to 0.
    const int level = static_cast<int>((10.0 * std::log(x) + 40.0) * 100.0 / 40.0);
    return level < 0 ? 0 : level;
}

std::atomic<vuLevelsListener> installedListener{nullptr};

} // namespace

void calcVULevels(int channels, const std::int16_t *samples, std::uint32_t sampleCount,
                  int &left, int &right) {
    left = 0;
    right = 0;
    if (sampleCount == 0 || samples == nullptr) return;
    if (channels == 1) {
        std::uint64_t sum = 0;
        for (std::uint32_t i = 0; i < sampleCount; ++i) sum += std::abs(int(samples[i]));
        left = levelOfMean(sum / sampleCount);
        return;
    }
    std::uint64_t sums[2] = {0, 0};
    // Any channel count but 1 is summed as two interleaved channels: even indices to left, odd to
    // right.
    for (std::uint32_t i = 0; i < sampleCount; ++i) sums[i & 1] += std::abs(int(samples[i]));
    // A lone sample has no partner: its block is too short to measure.
    const std::uint32_t half = sampleCount / 2;
    if (half == 0) return;
    left = levelOfMean(sums[0] / half);
    right = levelOfMean(sums[1] / half);
}

void setVULevelsListener(vuLevelsListener listener) { installedListener = listener; }

void publishVULevels(int channels, const std::int16_t *samples, std::uint32_t sampleCount) {
    // Loaded once, so the null check and the call use the same pointer.
    const vuLevelsListener listener = installedListener.load();
    if (listener == nullptr) return;
    int left = 0;
    int right = 0;
    calcVULevels(channels, samples, sampleCount, left, right);
    listener(left, right, channels);
}
