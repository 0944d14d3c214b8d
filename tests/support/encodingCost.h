#pragma once
// Whether this machine encodes fast enough for a stream to leave at its bit
// rate. Senders can only pace what their encoders have made: where encoding
// one second of audio takes more than a second of processor time (the 32-bit
// build run through an emulator, whose floating point is slow), a stream
// falls below its bit rate however well it is paced. Pace tests check that
// audio never leaves faster than the bit rate everywhere, and that it keeps
// the bit rate only where the encoders can. For test binaries that link the
// audio folder.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "audio/encoders/encoderFactory.h"
#include "support/ranzelPeer.h"

namespace testsupport {

// Seconds of this thread's processor time the encoders of these types and bit
// rates (44100 Hz stereo) need together for one second of audio, measured by
// encoding a quarter of a second of a tone with each.
inline double encodingCost(const std::vector<std::pair<std::string, int32_t>> &encoders) {
    constexpr int rate = 44100, channels = 2;
    constexpr double seconds = 0.25;
    std::vector<int16_t> pcm(static_cast<size_t>(rate * seconds) * channels);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>((i / channels) % 100 * 300 - 15000);
    const auto cpuSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    double total = 0;
    std::vector<uint8_t> out(1 << 20);
    for (const auto &[type, bitRate] : encoders) {
        encoderInfo info;
        info.type = type;
        info.bitrate = bitRate;
        info.samplerate = rate;
        info.channels = channels;
        auto encoder = encoderFactory::make(info);
        encoder->setup();
        const double start = cpuSeconds();
        encoder->demand_process(pcm.data(), static_cast<uint32_t>(pcm.size() * 2), out.data(),
                                static_cast<uint32_t>(out.size()));
        total += (cpuSeconds() - start) / seconds;
    }
    return total;
}

// True when these encoders together need at most a third of a processor to
// keep up with real time, leaving room for decoding and sending.
inline bool encodersKeepPace(const std::vector<std::pair<std::string, int32_t>> &encoders) {
    return encodingCost(encoders) <= 1.0 / 3;
}

// Seconds the threads of process pid have spent runnable but waiting for a
// processor (the second field of each thread's schedstat); 0 where the
// kernel keeps no such count.
inline double runQueueSeconds(pid_t pid) {
    double total = 0;
    std::error_code error;
    const std::filesystem::directory_iterator end;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error);
         !error && it != end; it.increment(error)) {
        std::ifstream in(it->path() / "schedstat");
        unsigned long long running = 0, waiting = 0;
        if (in >> running >> waiting)
            total += static_cast<double>(waiting) / 1e9;
    }
    return total;
}

// Whether a loaded machine kept a process from running while it was watched:
// its threads together waited for a processor for more than a fifth of the
// time. Its streams then fall behind their bit rate however well they are
// paced, so checks of pace from below do not hold there.
class starvationWatch {
public:
    explicit starvationWatch(pid_t pid) : m_pid(pid), m_waited(runQueueSeconds(pid)) {}
    bool starved() const {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        const double waited = runQueueSeconds(m_pid) - m_waited;
        if (waited <= wall / 5)
            return false;
        std::cout << "the machine kept the program waiting for a processor " << waited << " s in " << wall
                  << " s: its pace is checked from above only\n";
        return true;
    }

private:
    pid_t m_pid;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    double m_waited;
};

// Expects the audio c received between from and to seconds after its first
// audio to have left at bitRate within tolerance (a fraction of it); where
// the encoders or the machine cannot keep up, only no faster than that.
inline void expectPace(const ranzelSourceConnection &c, double from, double to, double bitRate,
                       double tolerance, bool encodersKeepUp) {
    const double measured = bitsPerSecond(c, from, to);
    if (encodersKeepUp) {
        EXPECT_NEAR(measured, bitRate, bitRate * tolerance);
        return;
    }
    EXPECT_LE(measured, bitRate * (1 + tolerance));
    std::cout << "encoders or processors cannot keep real time here: " << measured << " bit/s of " << bitRate
              << " checked as an upper bound only\n";
}

} // namespace testsupport
