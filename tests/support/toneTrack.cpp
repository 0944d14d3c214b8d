/*
 * Measures which test tones a recorded stream carries by decoding it with ffmpeg to 16 kHz mono
 * samples, and makes tone MP3s with sox and lame. allToneRuns labels each half second by counting
 * its zero crossings and merges equal neighbours into runs. toneRuns and longestGap then filter or
 * measure those runs. toneSeconds takes a separate path: it compares Goertzel powers in 20 ms
 * windows. Every analysis decodes the file again, and nothing is shared between calls.
 */
#include "support/toneTrack.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/testSupport.h"

namespace testsupport {

namespace {

// Every frequency and window below is relative to this rate, which is also the rate passed to
// ffmpeg, so the two stay in step.
constexpr int sampleRate = 16000;
constexpr int halfSecond = sampleRate / 2;
constexpr int deadBand = 300;  // about -40 dBFS: below it a sample keeps the last sign

// Sign changes in one half second: a tone of f Hz gives about f of them.
int crossings(const int16_t *samples, int count)
{
    int sign = 0, changes = 0;
    for (int i = 0; i < count; ++i) {
        // Inside the dead band a sample keeps the previous sign, so quiet noise around zero adds
        // no changes. A sign of 0 means no loud sample has been seen yet, and the first sign that
        // is set is not counted as a change.
        const int now = samples[i] > deadBand ? 1 : samples[i] < -deadBand ? -1 : sign;
        if (sign != 0 && now != sign)
            ++changes;
        sign = now;
    }
    return changes;
}

// The power of the frequency hz in count samples (Goertzel).
double powerAt(const int16_t *samples, int count, int hz)
{
    // Goertzel coefficient 2cos(2πf/fs). For 1000 Hz at 16 kHz it is 2cos(π/8), about 1.848.
    const double coefficient = 2.0 * std::cos(2.0 * M_PI * hz / sampleRate);
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < count; ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared magnitude of the last filter state, so it grows with both amplitude and window
    // length.
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The file decoded to 16 kHz mono; false when ffmpeg cannot decode it.
bool decodeMono(const std::string &path, std::vector<int16_t> &samples)
{
    const CommandResult decoded = runCommand("ffmpeg -v error -i '" + path + "' -f s16le -ac 1 -ar " +
                                             std::to_string(sampleRate) + " - 2>/dev/null");
    if (decoded.exitCode != 0)
        return false;
    // Each s16le sample is two bytes, so a trailing odd byte is dropped.
    samples.resize(decoded.output.size() / 2);
    std::memcpy(samples.data(), decoded.output.data(), samples.size() * 2);
    return true;
}

} // namespace

double toneSeconds(const std::string &path, int hz, const std::vector<int> &others)
{
    std::vector<int16_t> samples;
    if (!decodeMono(path, samples))
        return -1.0;
    // 320 samples, which is 20 ms.
    constexpr int window = sampleRate / 50;
    // A full-scale sine gives a power of about (32767 * window / 2)^2; a
    // hundredth of its amplitude is the floor.
    const double floor = std::pow(327.0 * window / 2, 2);
    // Counts the windows where hz passes the floor and beats four times the power of every other
    // listed tone. With an empty others only the floor applies.
    int heard = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        const double power = powerAt(samples.data() + at, window, hz);
        bool above = power > floor;
        for (const int other : others)
            above = above && power > 4.0 * powerAt(samples.data() + at, window, other);
        heard += above ? 1 : 0;
    }
    // Each heard window is 0.02 s, so 150 windows give 3.0 seconds. Any trailing partial window is
    // skipped by the loop bound.
    return heard * static_cast<double>(window) / sampleRate;
}

std::vector<toneRun> allToneRuns(const std::string &path, const std::vector<int> &tones)
{
    std::vector<toneRun> runs;
    std::vector<int16_t> samples;
    if (!decodeMono(path, samples))
        return runs;

    // Only whole half seconds are labelled, and a shorter tail is ignored.
    for (std::size_t at = 0; at + halfSecond <= samples.size(); at += halfSecond) {
        const int count = crossings(samples.data() + at, halfSecond);
        // A count within 8 % of a tone picks it. For 1000 Hz, counts from 920 to 1080 pass. If
        // several tones match, the last one in tones wins, and otherwise the half is 0.
        int hz = 0;
        for (const int tone : tones)
            if (std::abs(count - tone) * 100 <= tone * 8)
                hz = tone;
        if (!runs.empty() && runs.back().hz == hz)
            ++runs.back().halves;
        else
            runs.push_back({hz, 1});
    }
    return runs;
}

int longestGap(const std::vector<toneRun> &runs)
{
    // Skips the leading and trailing silence. For {0,2} {440,10} {0,3} {1000,5} {0,7}, first is 1
    // and last is 4, so the result is 3. If no tone occurs at all, first equals size and the
    // result is 0.
    std::size_t first = 0, last = runs.size();
    while (first < runs.size() && runs[first].hz == 0)
        ++first;
    while (last > first && runs[last - 1].hz == 0)
        --last;
    int longest = 0;
    for (std::size_t i = first; i < last; ++i)
        if (runs[i].hz == 0 && runs[i].halves > longest)
            longest = runs[i].halves;
    return longest;
}

std::vector<toneRun> toneRuns(const std::string &path, const std::vector<int> &tones, int minHalves)
{
    std::vector<toneRun> runs;
    for (const toneRun &r : allToneRuns(path, tones)) {
        // Dropping short runs before merging lets a tone briefly broken by a blip rejoin. For
        // example, {440,10} {0,1} {440,4} becomes {440,14}.
        if (r.hz == 0 || r.halves < minHalves)
            continue;
        if (!runs.empty() && runs.back().hz == r.hz)
            runs.back().halves += r.halves;
        else
            runs.push_back(r);
    }
    return runs;
}

std::vector<int> toneOrder(const std::vector<toneRun> &runs)
{
    std::vector<int> order;
    for (const toneRun &r : runs)
        order.push_back(r.hz);
    return order;
}

std::string describe(const std::vector<toneRun> &runs)
{
    std::string text;
    for (const toneRun &r : runs)
        text += std::to_string(r.hz) + " Hz (" + std::to_string(r.halves) + " halves) ";
    return text.empty() ? "(no tone)" : text;
}

bool makeToneMp3(const TempDir &dir, const std::string &name, int hz, int seconds, const std::string &lameTags)
{
    const std::string wav = dir.file(name + ".wav");
    // lame runs only when sox succeeded, because && short-circuits. The WAV file stays in dir next
    // to the MP3.
    return runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + wav + "' synth " + std::to_string(seconds) + " sine " +
                      std::to_string(hz) + " gain -6")
                   .exitCode == 0 &&
           runCommand("lame --quiet -b 128 " + lameTags + " '" + wav + "' '" + dir.file(name + ".mp3") + "'")
                   .exitCode == 0;
}

} // namespace testsupport
