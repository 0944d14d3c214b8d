// Cost of measuring replay gain, one run each on a 5-minute 44.1 kHz stereo
// noise file made at run time:
//   (a) our decoder alone into a null sink (the floor),
//   (b) decoding plus the loudness analysis (analyzeFile, no pacing sleeps,
//       nothing written),
//   (c) metaflac --add-replay-gain on a copy of the FLAC file,
// and (a), (b) for an MP3 of the same audio. CPU seconds of this process
// (the FLAC decoder's worker thread included) or of the child. The last
// entry reports b/a, b/c and how many times real time the analysis alone
// (b - a) runs.

#include "audio/decoders/abstractDecoder.h"
#include "audio/decoders/decoderFactory.h"
#include "audio/playlistSource.h"
#include "audio/replayGainCalculator.h"
#include "config/config.h"
#include "metadata/metadata.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Length of the generated audio in seconds; it sets the sox synth length and is the audio time
// that BM_Ratios divides by.
constexpr double kSeconds = 300;

struct files {
    std::string flac, mp3;
};

const files &testFiles()
{
    // The lambda runs once, on the first call from any benchmark, so every benchmark reads the
    // same two files; a failure throws out of that first call.
    static const files made = [] {
        char dir[] = "/tmp/orvid-bench-rg-XXXXXX";
        if (!::mkdtemp(dir))
            throw std::runtime_error("mkdtemp failed");
        files f{std::string(dir) + "/noise.flac", std::string(dir) + "/noise.mp3"};
        const std::string wav = std::string(dir) + "/noise.wav";
        // The steps are joined with &&, so a failure at any step gives a nonzero status; the WAV
        // is removed only when every step before it succeeded.
        const std::string cmd = "sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth " + std::to_string(kSeconds) +
                                " pinknoise vol 0.4 tremolo 0.2 60 && flac -s -f -o " + f.flac + " " + wav +
                                " && lame --quiet " + wav + " " + f.mp3 + " && rm " + wav;
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("sox/flac/lame failed");
        return f;
    }();
    return made;
}

// Sums user and system time; RUSAGE_CHILDREN counts only children already waited for, which
// std::system does before it returns.
double cpuSeconds(int who)
{
    struct rusage u;
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Shared by all the benchmarks: each stores its CPU seconds under a key such as "b_flac", and
// BM_Ratios reads them afterwards; a key never stored reads as 0 through operator[].
std::map<std::string, double> &results()
{
    static std::map<std::string, double> r;
    return r;
}

// A playlist source that yields no next song and no replay-gain file and never waits, so the
// calculator works only on the file handed to analyzeFile.
struct noPlaylist : playlistSource {
    nextSongSet nextSong() override { return nextSongSet(); }
    songFile nextReplayGainFile() override { return songFile(); }
    void headStartDone() override {}
    bool waitForHeadStart(int) override { return true; }
};

void decodeOnly(const std::string &path, const char *type)
{
    std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(type);
    filePtr f = openFile(uniString::utf8(path), "rb");
    if (!decoder || !f)
        throw std::runtime_error("cannot decode " + path);
    metadata tags;
    // The sample callback discards its data, so this run costs only the decoding (the floor, case
    // a).
    decoder->open(std::move(f), path, tags, [](int, int, const int16_t *, int) {});
    while (decoder->diskDecode()) {
    }
}

void analyze(const std::string &path, const char *type)
{
    // Set on every call so the analysis leaves the file unchanged; the copy in
    // BM_MetaflacAddReplayGain is the only file written.
    gConfig.findOption("replaygaindontwrite")->assign(0, uniString::utf8("1"));
    noPlaylist none;
    replayGainCalculator calculator(none, false);
    calculator.analyzeFile(uniString::utf8(path), uniString::utf8(type));
}

// Takes the CPU time of `who` before and after `work`; with one iteration the counter holds that
// single difference.
void measure(benchmark::State &state, const std::string &key, int who, const std::function<void()> &work)
{
    for (auto _ : state) {
        const double before = cpuSeconds(who);
        work();
        results()[key] = cpuSeconds(who) - before;
    }
    state.counters["cpu_s"] = results()[key];
}

void BM_FlacDecodeOnly(benchmark::State &state)
{
    measure(state, "a_flac", RUSAGE_SELF, [] { decodeOnly(testFiles().flac, "flac"); });
}
void BM_FlacDecodeAndAnalyze(benchmark::State &state)
{
    measure(state, "b_flac", RUSAGE_SELF, [] { analyze(testFiles().flac, "flac"); });
}
void BM_MetaflacAddReplayGain(benchmark::State &state)
{
    const std::string copy = testFiles().flac + ".copy.flac";
    // Each run copies the file first so metaflac tags the copy and the shared FLAC stays untagged;
    // the child time includes the shell and cp as well as metaflac.
    measure(state, "c_flac", RUSAGE_CHILDREN, [&] {
        if (std::system(("cp " + testFiles().flac + " " + copy + " && metaflac --add-replay-gain " + copy).c_str()) != 0)
            state.SkipWithError("metaflac failed");
    });
}
void BM_Mp3DecodeOnly(benchmark::State &state)
{
    measure(state, "a_mp3", RUSAGE_SELF, [] { decodeOnly(testFiles().mp3, "mp3"); });
}
void BM_Mp3DecodeAndAnalyze(benchmark::State &state)
{
    measure(state, "b_mp3", RUSAGE_SELF, [] { analyze(testFiles().mp3, "mp3"); });
}

void BM_Ratios(benchmark::State &state)
{
    for (auto _ : state) {
    }
    auto &r = results();
    // Example: with a_flac = 2 s and b_flac = 6 s, flac_b_over_a is 3 and analysis_x_realtime is
    // 300 / (6 - 2) = 75.
    state.counters["flac_b_over_a"] = r["b_flac"] / r["a_flac"];
    state.counters["flac_b_over_c"] = r["b_flac"] / r["c_flac"];
    state.counters["analysis_x_realtime"] = kSeconds / (r["b_flac"] - r["a_flac"]);
    state.counters["mp3_b_over_a"] = r["b_mp3"] / r["a_mp3"];
    state.counters["mp3_analysis_x_realtime"] = kSeconds / (r["b_mp3"] - r["a_mp3"]);
    // Deletes the temporary folder by cutting the file name off the FLAC path; the paths cached by
    // testFiles are stale after this, so this has to be the last benchmark.
    const std::string &flac = testFiles().flac;
    (void)std::system(("rm -rf " + flac.substr(0, flac.rfind('/'))).c_str());
}

// Google Benchmark runs these in the order they are registered, which puts BM_Ratios after every
// result it reads.
BENCHMARK(BM_FlacDecodeOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlacDecodeAndAnalyze)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetaflacAddReplayGain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3DecodeOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mp3DecodeAndAnalyze)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratios)->Iterations(1);

} // namespace
