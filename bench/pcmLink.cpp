// Cost of the PCM road: one decoded block fanned out by the decoder-encoder
// link to 1, 8 and 32 encoders of mixed formats with cross-fading on.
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

void linkFanOut(benchmark::State &state) {
    const int encoders = static_cast<int>(state.range(0));
    const std::uint64_t before = allocatedBytes.load();
    std::atomic<double> shift{0.0};
    decoderEncoderLink link(shift);
    link.setCrossfade(true);  // every slot fades over the default 1 second
    std::vector<int> tags(static_cast<std::size_t>(encoders));
    std::vector<const encoderBase *> ids;
    for (int i = 0; i < encoders; ++i) {
        ids.push_back(reinterpret_cast<const encoderBase *>(&tags[static_cast<std::size_t>(i)]));
        const format &f = formats[i % (sizeof formats / sizeof formats[0])];
        link.registerEncoder(ids.back(), f.rate, f.channels);
    }
    const std::uint64_t setup = allocatedBytes.load() - before;

    // One decoder frame of a 440 Hz tone, 44100 Hz stereo: 1152 frames.
    const int frames = 1152;
    std::vector<std::int16_t> block(frames * 2);
    for (int i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * 3.14159265 * 440 * i / 44100.0));
        block[2 * i] = v;
        block[2 * i + 1] = v;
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

} // namespace

BENCHMARK(linkFanOut)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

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
