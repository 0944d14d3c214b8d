// Restarts: orvid streams a playlist of two 5-second MP3 files to one Ranzel
// test server and is asked 40 times for a restart through the admin route
// /restart. Each restart is complete when the server has a new source
// connection with audio on it; the program's resident memory (VmRSS) is
// read 3 s after the first and after the last.
//
// Counters:
//   rss_after_1_MiB, rss_after_40_MiB
//   growth_percent    (rss_after_40 / rss_after_1 - 1) x 100
// Target: growth_percent <= 10 (the run is marked as an error otherwise).
//
// Needs build/app/orvid (or $ORVID_BINARY), build/peers/ranzelPeer (or
// $RANZEL_PEER), sox, lame and curl on the PATH.

#include "bench/benchSupport.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace benchSupport;

constexpr int restarts = 40;
// The longest wait for one restart to stream again.
constexpr int restartLimitSeconds = 120;

// Size of the server's recording of source connection n (1, 2, ...); -1
// when there is none yet.
long long recordingBytes(const std::string &folder, int n) {
    struct stat st {};
    if (::stat((folder + "/stream-" + std::to_string(n) + ".mp3").c_str(), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

// Waits until source connection n carries audio; false when the program
// ended or the limit passed.
bool waitForStream(const std::string &folder, int n, pid_t program) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(restartLimitSeconds);
    while (std::chrono::steady_clock::now() < end) {
        if (recordingBytes(folder, n) > 0)
            return true;
        if (::waitpid(program, nullptr, WNOHANG) == program)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

struct restartMedia {
    std::string folder;
    bool ok = false;

    restartMedia() {
        char tmpl[] = "/tmp/orvid-restarts-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        folder = tmpl;
        ok = true;
        std::string list;
        for (int i = 0; i < 2 && ok; ++i) {
            const std::string base = folder + "/t" + std::to_string(i);
            ok = run("sox -q -n -r 44100 -b 16 -c 2 " + base + ".wav synth 5 sine " + std::to_string(330 + 110 * i) +
                     " gain -12") &&
                 run("lame --quiet -b 128 --tt 'Restart " + std::to_string(i) + "' " + base + ".wav " + base + ".mp3");
            list += base + ".mp3\n";
        }
        std::ofstream(folder + "/list.lst") << list;
        std::ofstream(folder + "/calendar.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n</eventlist>\n";
    }
    ~restartMedia() {
        if (!folder.empty())
            run("rm -rf '" + folder + "'");
    }
};

void restartMemory(benchmark::State &state) {
    const std::string orvid = fromEnv("ORVID_BINARY", buildFolder() + "/app/orvid");
    const std::string peer = fromEnv("RANZEL_PEER", buildFolder() + "/peers/ranzelPeer");
    if (!haveAll(state, {orvid, peer}, {"sox", "lame", "curl"}))
        return;
    restartMedia media;
    if (!media.ok) {
        state.SkipWithError("could not make the playlist");
        return;
    }
    int serverPort = 0;
    for (int port = 23000 + static_cast<int>(::getpid() % 15000); port < 64000 && serverPort == 0; port += 2) {
        if (portFree(port) && portFree(port + 1) && portFree(port + 2))
            serverPort = port;
    }
    if (serverPort == 0) {
        state.SkipWithError("no free ports");
        return;
    }
    const int adminPort = serverPort + 2;
    const std::string records = media.folder + "/server";

    for (auto _ : state) {
        child server({peer, "--port", std::to_string(serverPort), "--password", "changeme", "--record-dir", records,
                      "--quiet"},
                     media.folder);
        const std::string config = media.folder + "/restarts.conf";
        std::ofstream(config) << "log=1\nscreenlog=0\nlogfile=" << media.folder << "/orvid.log\nplaylistfile="
                              << media.folder << "/list.lst\nplaylists=" << media.folder
                              << "/priority/\narchive=" << media.folder << "/priority/archived/\ncalendarfile="
                              << media.folder << "/calendar.xml\ncalendarrewrite=0\nconfigrewrite=0\n"
                              << "adminport=" << adminPort << "\nadminuser=bench\nadminpassword=bench-restarts\n"
                              << "djport=0\ndjport2=0\nflashpolicyserverport=0\noutprotocol_1=1\n"
                              << "serverip_1=127.0.0.1\nserverport_1=" << serverPort
                              << "\npassword_1=changeme\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\n"
                              << "channels_1=2\n";
        child program({orvid, config}, media.folder);
        if (!waitForStream(records, 1, program.pid())) {
            state.SkipWithError("orvid did not stream (see its log)");
            return;
        }
        const std::string restart = "curl -s -f -o /dev/null -u bench:bench-restarts http://127.0.0.1:" +
                                    std::to_string(adminPort) + "/restart";
        double rssAfterFirst = 0.0;
        for (int i = 1; i <= restarts; ++i) {
            // The admin server of the new run may not listen yet.
            bool asked = false;
            for (int attempt = 0; attempt < 600 && !asked; ++attempt) {
                asked = run(restart);
                if (!asked)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!asked || !waitForStream(records, i + 1, program.pid())) {
                state.SkipWithError(("restart " + std::to_string(i) + " did not stream again").c_str());
                return;
            }
            if (i == 1 || i == restarts) {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                if (i == 1)
                    rssAfterFirst = rssMiB(program.pid());
            }
        }
        const double rssAfterLast = rssMiB(program.pid());
        const double growth = rssAfterFirst > 0 ? (rssAfterLast / rssAfterFirst - 1.0) * 100.0 : 0.0;
        state.counters["rss_after_1_MiB"] = rssAfterFirst;
        state.counters["rss_after_40_MiB"] = rssAfterLast;
        state.counters["growth_percent"] = growth;
        std::printf("restarts: RSS %.1f MiB after the first, %.1f MiB after the %dth (%+.1f %%, target <= 10 %%)\n",
                    rssAfterFirst, rssAfterLast, restarts, growth);
        if (growth > 10.0)
            state.SkipWithError("RSS grew by more than 10 % over the restarts");
    }
}

} // namespace

BENCHMARK(restartMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
