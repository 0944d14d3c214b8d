// Cost of the program doing nothing: orvid running with an empty playlist
// (so playback waits) and no endpoint, for ORVID_BENCH_SECONDS (default 30)
// seconds, measured over the window after the first third. Counters:
//   orvid_cpu_pct        CPU time over the window / window length (target:
//                        below 0.1)
//   orvid_wakeups_per_s  voluntary context switches a second (target: below
//                        50)
// and a line with the CPU and wake-ups per thread kind.
//
// Needs build/app/orvid (or $ORVID_BINARY).

#include "bench/benchSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace benchSupport;

void idle(benchmark::State &state)
{
    const int seconds = std::max(6, std::atoi(fromEnv("ORVID_BENCH_SECONDS", "30").c_str()));
    const std::string orvid = fromEnv("ORVID_BINARY", buildFolder() + "/app/orvid");
    if (!executable(orvid)) {
        state.SkipWithError(("needs " + orvid).c_str());
        return;
    }
    char tmpl[] = "/tmp/orvid-idle-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        state.SkipWithError("could not make a folder");
        return;
    }
    const std::string folder = tmpl;
    int adminPort = 20000 + static_cast<int>(::getpid() % 20000);
    while (adminPort < 65000 && !portFree(adminPort)) ++adminPort;
    std::ofstream(folder + "/empty.lst") << "";
    std::ofstream(folder + "/calendar.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n</eventlist>\n";
    std::ofstream(folder + "/idle.conf") << "log=1\nscreenlog=0\nlogfile=" << folder
                                         << "/orvid.log\nplaylistfile=" << folder << "/empty.lst\nplaylists=" << folder
                                         << "/priority/\narchive=" << folder
                                         << "/priority/archived/\ncalendarfile=" << folder
                                         << "/calendar.xml\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" << adminPort
                                         << "\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n";

    for (auto _ : state) {
        child program({orvid, folder + "/idle.conf"}, folder);
        const measurement m = measure(program.pid(), seconds);
        state.counters["orvid_cpu_pct"] = m.cpuPercent;
        state.counters["orvid_wakeups_per_s"] = m.wakeupsPerSecond;
        std::printf("idle: orvid %.3f%% CPU, %.1f wake-ups/s, %.1f MiB peak\n  CPU by thread: %s\n"
                    "  wake-ups/s by thread: %s\n",
                    m.cpuPercent, m.wakeupsPerSecond, m.peak, threadCpuText(m).c_str(), threadWakeupsText(m).c_str());
    }
    run("rm -rf '" + folder + "'");
}

} // namespace

BENCHMARK(idle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
