// Cost of the PCM road: one decoded block fanned out by the decoder-encoder
// link to 1, 8 and 32 encoders of mixed formats with cross-fading on
// (linkFanOut), and to 1 and 8 encoders of 22,050 Hz stereo, each converting
// the 44.1 kHz stereo songs to its rate (linkTo22050); and what the start
// of 1 and 8 such encoders costs: the link made, the encoders registered
// (each with its resampler's filter) and the first block delivered
// (linkStartTo22050, one start per iteration).
//
// Reported per run:
//   realtime_x           seconds of audio delivered per second of CPU time
//   core_per_endpoint    fraction of one core each endpoint costs in real time
//   alloc_bytes/block    heap bytes allocated per delivered block (steady state)
//   setup_alloc_bytes    heap bytes allocated to create the link and its slots
//                        (the slot buffers are not touched until audio arrives)

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

#include "audio/decoderEncoderLink.h"

namespace {

std::atomic<std::uint64_t> allocatedBytes{0};

struct format {
    int rate, channels;
};
const format formats[] = {{44100, 2}, {48000, 2}, {22050, 1}, {32000, 2}, {44100, 1}, {24000, 1}};

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Delivers one decoder frame of music-like audio (two tones and noise,
// 44100 Hz stereo) per iteration to `encoders` slots of the given formats,
// each share consumed at once, and reports the counters above.
void runLink(benchmark::State &state, int encoders, bool crossfade, const format *slotFormats, std::size_t formatCount) {
    const std::uint64_t before = allocatedBytes.load();
    std::atomic<double> shift{0.0};
    decoderEncoderLink link(shift);
    link.setCrossfade(crossfade);  // every slot fades over the default 1 second
    std::vector<int> tags(static_cast<std::size_t>(encoders));
    std::vector<const encoderBase *> ids;
    for (int i = 0; i < encoders; ++i) {
        ids.push_back(reinterpret_cast<const encoderBase *>(&tags[static_cast<std::size_t>(i)]));
        const format &f = slotFormats[static_cast<std::size_t>(i) % formatCount];
        link.registerEncoder(ids.back(), f.rate, f.channels);
    }
    const std::uint64_t setup = allocatedBytes.load() - before;

    // One decoder frame of 44100 Hz stereo: 1152 frames.
    const int frames = 1152;
    std::vector<std::int16_t> block(frames * 2);
    std::uint32_t noise = 1;
    for (int i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double t = i / 44100.0;
        const double v = 8000 * std::sin(2 * 3.14159265 * 440 * t) + 4000 * std::sin(2 * 3.14159265 * 9000 * t) +
                         static_cast<double>(noise >> 20) - 2048;
        block[2 * i] = static_cast<std::int16_t>(v);
        block[2 * i + 1] = static_cast<std::int16_t>(-v);
    }
    const double blockSeconds = frames / 44100.0;

    std::uint64_t blocks = 0;
    std::uint64_t steadyAlloc = 0;
    const double cpuStart = cpuSeconds();
    for (auto _ : state) {
        const std::uint64_t a = allocatedBytes.load();
        link.setDecodedData(44100, 2, block.data(), static_cast<std::uint32_t>(block.size() * 2));
        for (const encoderBase *e : ids) {
            benchmark::DoNotOptimize(link.encoderDataPtr(e));
            link.encoderDataConsumed(e, link.encoderDataAvailable(e));
        }
        steadyAlloc += allocatedBytes.load() - a;
        ++blocks;
    }
    const double cpu = cpuSeconds() - cpuStart;
    const double audio = blocks * blockSeconds;
    state.counters["realtime_x"] = cpu > 0 ? audio / cpu : 0;
    state.counters["core_per_endpoint"] = audio > 0 ? cpu / audio / encoders : 0;
    state.counters["alloc_bytes/block"] = blocks ? static_cast<double>(steadyAlloc) / blocks : 0;
    state.counters["setup_alloc_bytes"] = static_cast<double>(setup);
}

void linkFanOut(benchmark::State &state) {
    runLink(state, static_cast<int>(state.range(0)), true, formats, sizeof formats / sizeof formats[0]);
}

void linkTo22050(benchmark::State &state) {
    const format stereo22050 = {22050, 2};
    runLink(state, static_cast<int>(state.range(0)), false, &stereo22050, 1);
}

// One start per iteration: a link with `encoders` slots of 22,050 Hz stereo
// from 44.1 kHz stereo, its first decoder frame delivered and consumed.
void linkStartTo22050(benchmark::State &state) {
    const int encoders = static_cast<int>(state.range(0));
    std::vector<std::int16_t> block(1152 * 2, 1000);
    std::vector<int> tags(static_cast<std::size_t>(encoders));
    const double cpuStart = cpuSeconds();
    for (auto _ : state) {
        std::atomic<double> shift{0.0};
        decoderEncoderLink link(shift);
        for (int &tag : tags) link.registerEncoder(reinterpret_cast<const encoderBase *>(&tag), 22050, 2);
        link.setDecodedData(44100, 2, block.data(), static_cast<std::uint32_t>(block.size() * 2));
        for (int &tag : tags) {
            const auto *e = reinterpret_cast<const encoderBase *>(&tag);
            link.encoderDataConsumed(e, link.encoderDataAvailable(e));
        }
    }
    const double cpu = cpuSeconds() - cpuStart;
    state.counters["cpu_us_per_start"] =
        state.iterations() > 0 ? cpu * 1e6 / static_cast<double>(state.iterations()) : 0;
}

} // namespace

BENCHMARK(linkFanOut)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);
BENCHMARK(linkTo22050)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(linkStartTo22050)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

// Counts every heap allocation of the process. The replacements pair malloc
// with free themselves, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
    allocatedBytes += size;
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
