// Memory a playlist costs: orvid running a master playlist of
// ORVID_BENCH_ENTRIES (default 200000) existing files, paths of about 60
// bytes, shuffle on, against the same program running a list of one file.
// Every entry is a hard link to a short WAV file of silence (one file for
// each 50,000 entries: ext4 allows 65,000 links to a file), so the library
// costs little disk space and the program plays as it would on air.
// Each run waits for the list to be loaded and the first song to start,
// then samples the resident memory for a few seconds. Counters:
//   rss_small_mib    resident memory with the one-file list (MiB)
//   rss_big_mib      resident memory with the large list (MiB)
//   peak_big_mib     peak resident memory of the large run (the load included)
//   bytes_per_entry  (rss_big - rss_small) / entries (target: at most 250)
//   load_s           seconds from the start to the large list's first song
//
// Needs build/app/orvid (or $ORVID_BINARY).

#include "bench/benchSupport.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace benchSupport;

// The longest wait for a run's first song.
constexpr int startLimitSeconds = 300;

// Writes a 16-bit stereo 44.1 kHz WAV file of `seconds` seconds of silence.
bool writeSilence(const std::string &path, int seconds)
{
    const uint32_t dataBytes = static_cast<uint32_t>(seconds) * 44100u * 4u;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](uint16_t v) {
        out.put(static_cast<char>(v & 0xFF));
        out.put(static_cast<char>(v >> 8));
    };
    out << "RIFF";
    u32(36 + dataBytes);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    out << "data";
    u32(dataBytes);
    const std::string zeros(dataBytes, '\0');
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    return static_cast<bool>(out);
}

// True once the log file holds both texts; false when the program ended or
// the limit passed.
bool waitForLog(const std::string &log, const std::vector<std::string> &texts, pid_t program)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(startLimitSeconds);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream f(log);
        const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        bool all = true;
        for (const std::string &t : texts)
            all = all && text.find(t) != std::string::npos;
        if (all)
            return true;
        if (::waitpid(program, nullptr, WNOHANG) == program)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

struct runResult {
    bool ok = false;
    double rss = 0;   // MiB, the highest sample after the first song began
    double peak = 0;  // MiB
    double loadSeconds = 0;
};

// Runs orvid on the list until its first song plays and samples its memory.
runResult runList(const std::string &orvid, const std::string &folder, const std::string &list, int adminPort)
{
    const std::string log = folder + "/" + list + ".log";
    const std::string conf = folder + "/" + list + ".conf";
    std::ofstream(conf) << "log=1\nscreenlog=0\nlogfile=" << log << "\nplaylistfile=" << folder << "/" << list
                        << "\nshuffle=1\nplaylists=" << folder << "/priority/\narchive=" << folder
                        << "/priority/archived/\ncalendarfile=" << folder
                        << "/calendar.xml\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" << adminPort
                        << "\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n";
    runResult r;
    const auto start = std::chrono::steady_clock::now();
    child program({orvid, conf}, folder);
    if (!waitForLog(log, {"[PLAYLISTMGR] Load complete", "[DECODE] Next file is"}, program.pid()))
        return r;
    r.loadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r.rss = std::max(r.rss, rssMiB(program.pid()));
    }
    r.peak = peakMiB(program.pid());
    r.ok = r.rss > 0;
    return r;
}

void playlistMemory(benchmark::State &state)
{
    const int entries = std::max(1000, std::atoi(fromEnv("ORVID_BENCH_ENTRIES", "200000").c_str()));
    const std::string orvid = fromEnv("ORVID_BINARY", buildFolder() + "/app/orvid");
    if (!executable(orvid)) {
        state.SkipWithError(("needs " + orvid).c_str());
        return;
    }
    char tmpl[] = "/tmp/orvid-plmem-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("could not make a folder");
        return;
    }
    const std::string folder = tmpl;
    bool ok = ::mkdir((folder + "/lib").c_str(), 0755) == 0;
    std::string song;
    // Paths of about 60 bytes: <folder>/lib/artist-123/album-7/track-000123.wav
    std::ofstream big(folder + "/big.lst");
    std::string firstEntry;
    for (int i = 0; ok && i < entries; ++i) {
        const std::string artist = folder + "/lib/artist-" + std::to_string(i / 1000);
        const std::string album = artist + "/album-" + std::to_string(i / 100 % 10);
        if (i % 50000 == 0) {
            song = folder + "/silence-" + std::to_string(i / 50000) + ".wav";
            ok = ok && writeSilence(song, 30);
        }
        if (i % 1000 == 0)
            ok = ok && ::mkdir(artist.c_str(), 0755) == 0;
        if (i % 100 == 0)
            ok = ok && ::mkdir(album.c_str(), 0755) == 0;
        char name[32];
        std::snprintf(name, sizeof name, "/track-%06d.wav", i);
        const std::string path = album + name;
        ok = ok && ::link(song.c_str(), path.c_str()) == 0;
        big << path << "\n";
        if (i == 0)
            firstEntry = path;
    }
    big.close();
    std::ofstream(folder + "/small.lst") << firstEntry << "\n";
    std::ofstream(folder + "/calendar.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n</eventlist>\n";
    if (!ok) {
        state.SkipWithError("could not make the library");
        run("rm -rf '" + folder + "'");
        return;
    }
    int adminPort = 20000 + static_cast<int>(::getpid() % 20000);
    while (adminPort < 65000 && !portFree(adminPort))
        ++adminPort;

    for (auto _ : state) {
        const runResult small = runList(orvid, folder, "small.lst", adminPort);
        const runResult large = runList(orvid, folder, "big.lst", adminPort);
        if (!small.ok || !large.ok) {
            state.SkipWithError("the program did not start playing");
            break;
        }
        const double perEntry = (large.rss - small.rss) * 1024.0 * 1024.0 / entries;
        state.counters["rss_small_mib"] = small.rss;
        state.counters["rss_big_mib"] = large.rss;
        state.counters["peak_big_mib"] = large.peak;
        state.counters["bytes_per_entry"] = perEntry;
        state.counters["load_s"] = large.loadSeconds;
        std::printf("playlistMemory: %d entries: %.1f MiB against %.1f MiB with one (peak %.1f MiB), "
                    "%.0f bytes an entry, first song after %.1f s\n",
                    entries, large.rss, small.rss, large.peak, perEntry, large.loadSeconds);
    }
    run("rm -rf '" + folder + "'");
}

} // namespace

BENCHMARK(playlistMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
