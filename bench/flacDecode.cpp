// Decoding speed of FLAC files with small blocks (576 samples): every block
// crosses from libFLAC's worker thread to the decode thread, so this measures
// that hand-off. Reported as a real-time factor (seconds of audio decoded per
// second of wall time); a hand-off paced by sleeps would fall below 1.

#include "audio/decoders/decflac.h"
#include "metadata/metadata.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

constexpr double kSeconds = 10;

// A 10 s stereo 44.1 kHz sweep encoded with 576-sample blocks, made once.
const std::string &smallBlockFile() {
    static const std::string path = [] {
        char dir[] = "/tmp/orvid-bench-XXXXXX";
        if (!::mkdtemp(dir))
            throw std::runtime_error("mkdtemp failed");
        const std::string wav = std::string(dir) + "/small.wav";
        const std::string flac = std::string(dir) + "/small.flac";
        const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth " +
                                std::to_string(kSeconds) + " sine 100-8000 && flac --silent -b 576 -o " +
                                flac + " " + wav;
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("sox/flac failed");
        return flac;
    }();
    return path;
}

void BM_FlacSmallBlocks(benchmark::State &state) {
    const std::string &path = smallBlockFile();
    int64_t samples = 0;
    for (auto _ : state) {
        filePtr f = openFile(uniString::utf8(path), "rb");
        if (!f) {
            state.SkipWithError("cannot open the FLAC file");
            return;
        }
        decflac decoder;
        metadata tags;
        decoder.open(std::move(f), path, tags, [&samples](int, int, const int16_t *, int n) { samples += n; });
        while (decoder.diskDecode()) {
        }
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_FlacSmallBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
