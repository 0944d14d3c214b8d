// Encoder CPU per endpoint: one second of music-like PCM per iteration
// through demand_process on one thread. The "x_realtime" counter is seconds
// of audio encoded per second of CPU time (how many such endpoints one core
// carries).

#include "audio/encoders/encoderFactory.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Two tones with a slow vibrato plus some noise, so the encoders have real
// work to do in every band.
std::vector<int16_t> programme(int rate, int channels, double seconds)
{
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<int16_t> out(frames * channels);
    uint32_t noise = 12345;
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double vibrato = 1.0 + 0.01 * std::sin(2 * M_PI * 5 * t);
        for (int c = 0; c < channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double n = (static_cast<int32_t>(noise >> 16) - 32768) / 32768.0;
            const double v = 0.3 * std::sin(2 * M_PI * 440 * vibrato * t + c) +
                             0.2 * std::sin(2 * M_PI * 3520 * t) + 0.05 * n;
            out[i * channels + c] = static_cast<int16_t>(v * 32767);
        }
    }
    return out;
}

void encodeEndpoint(benchmark::State &state, const char *type, int32_t bitRate, int32_t quality)
{
    constexpr int rate = 44100, channels = 2;
    const auto pcm = programme(rate, channels, 1.0);
    encoderInfo info;
    info.type = type;
    info.samplerate = rate;
    info.channels = channels;
    info.bitrate = bitRate;
    info.quality = quality;
    auto encoder = encoderFactory::make(info);
    encoder->setup();
    std::vector<uint8_t> area(176400);
    for (auto _ : state) {
        const int n = encoder->demand_process(pcm.data(), static_cast<uint32_t>(pcm.size() * 2),
                                              area.data(), static_cast<uint32_t>(area.size()));
        benchmark::DoNotOptimize(n);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK_CAPTURE(encodeEndpoint, mp3_128k_fast, "mp3", 128000, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeEndpoint, mp3_128k_high_quality, "mp3", 128000, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeEndpoint, aac_64k, "aacp", 64000, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodeEndpoint, aac_128k, "aac", 128000, 0)->Unit(benchmark::kMillisecond);
