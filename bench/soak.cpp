// Soak: orvid streams a playlist of 10-second files (MP3, FLAC, Ogg Vorbis
// and WAV mixed) to 8 MP3 128 kbit/s endpoints, each on a Ranzel test server
// of its own, with `timemultiplier` set so that ORVID_SOAK_SECONDS (default
// 600) of wall time cover one hour of programme. After a warm-up of a tenth
// of the run it samples the program's resident memory (VmRSS) and its open
// descriptors (/proc/<pid>/fd) every 10 s, and it kills the first server
// (SIGKILL) and starts it again three times during the run.
//
// Counters:
//   tracks            title updates the second server received (one a track;
//                     titles due close together are sent as the latest one,
//                     so this may count fewer than the tracks played)
//   rss_start_MiB, rss_end_MiB
//   programme_hours   the programme played: the audio the second server
//                     recorded, at 128 kbit/s
//   rss_growth_MiB    least-squares slope of VmRSS, per hour of programme
//                     (the samples spread over the programme played, which
//                     the multiplier speeds only as far as the decoding
//                     keeps up)
//   fd_start, fd_end  open descriptors held over the first and the last
//                     three samples (the least count of each three, so a
//                     title update's short connection caught by one sample
//                     does not count)
//   reconnects        source logins of the killed server's endpoint beyond
//                     its first (3 expected)
//   lost_connections  the same for the 7 others, added up (0 expected)
// Targets: rss_growth_MiB < 1, fd_end = fd_start, lost_connections 0.
//
// Needs build/app/orvid (or $ORVID_BINARY), build/peers/ranzelPeer (or
// $RANZEL_PEER), sox, lame, flac and oggenc on the PATH.

#include "bench/benchSupport.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchSupport;

constexpr int endpointCount = 8;
constexpr int restarts = 3;
constexpr int sampleSeconds = 10;

// Calls fn with the name of each entry of a folder that starts with prefix;
// false when the folder cannot be read.
template <typename Fn> bool forEachEntry(const std::string &folder, const std::string &prefix, Fn fn) {
    DIR *d = ::opendir(folder.c_str());
    if (d == nullptr)
        return false;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
            fn(name);
    }
    ::closedir(d);
    return true;
}

// Entries of a folder whose names start with prefix (-1 when it cannot be read).
int countEntries(const std::string &folder, const std::string &prefix) {
    int n = 0;
    return forEachEntry(folder, prefix, [&n](const std::string &) { ++n; }) ? n : -1;
}

// Bytes in the files of a folder whose names start with prefix.
double folderBytes(const std::string &folder, const std::string &prefix) {
    double bytes = 0.0;
    forEachEntry(folder, prefix, [&](const std::string &name) {
        struct stat st {};
        if (::stat((folder + "/" + name).c_str(), &st) == 0)
            bytes += static_cast<double>(st.st_size);
    });
    return bytes;
}

int countLines(const std::string &path) {
    std::ifstream f(path);
    int n = 0;
    for (std::string line; std::getline(f, line);)
        ++n;
    return n;
}

// Slope of y over x by least squares.
double slope(const std::vector<double> &x, const std::vector<double> &y) {
    const double n = static_cast<double>(x.size());
    if (x.size() < 2)
        return 0.0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0.0 : (n * sxy - sx * sy) / d;
}

// The playlist: eight 10 s files in four formats, each with its own title.
struct soakMedia {
    std::string folder;
    std::string playlist;
    bool ok = false;

    soakMedia() {
        char tmpl[] = "/tmp/orvid-soak-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        folder = tmpl;
        ok = true;
        std::string list;
        const char *const kinds[] = {"mp3", "flac", "ogg", "wav"};
        for (int i = 0; i < 8 && ok; ++i) {
            const std::string title = "Soak " + std::to_string(i);
            const std::string base = folder + "/t" + std::to_string(i);
            const std::string wav = base + "-src.wav";
            const std::string kind = kinds[i % 4];
            const std::string file = base + "." + kind;
            ok = run("sox -q -n -r 44100 -b 16 -c 2 " + wav + " synth 10 sine " + std::to_string(220 + 55 * i) +
                     " gain -12");
            if (kind == "mp3")
                ok = ok && run("lame --quiet -b 128 --tt '" + title + "' " + wav + " " + file);
            else if (kind == "flac")
                ok = ok && run("flac --silent -T 'TITLE=" + title + "' -o " + file + " " + wav);
            else if (kind == "ogg")
                ok = ok && run("oggenc --quiet -t '" + title + "' -o " + file + " " + wav);
            else
                ok = ok && run("cp " + wav + " " + file);
            list += file + "\n";
        }
        playlist = folder + "/list.lst";
        std::ofstream(playlist) << list;
        std::ofstream(folder + "/calendar.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n</eventlist>\n";
    }
    ~soakMedia() {
        if (!folder.empty())
            run("rm -rf '" + folder + "'");
    }
};

// The test servers' ports (each uses port and port + 1), then orvid's admin
// port, all free now.
std::vector<int> freePorts() {
    std::vector<int> ports;
    for (int port = 21000 + static_cast<int>(::getpid() % 15000); port < 64000 && ports.size() <= endpointCount;
         port += 2) {
        if (portFree(port) && portFree(port + 1))
            ports.push_back(port);
    }
    return ports;
}

std::string soakConfig(const soakMedia &m, const std::vector<int> &ports, int multiplier) {
    std::string c = "log=1\nscreenlog=0\nlogfile=" + m.folder + "/orvid.log\nplaylistfile=" + m.playlist +
                    "\nplaylists=" + m.folder + "/priority/\narchive=" + m.folder +
                    "/priority/archived/\ncalendarfile=" + m.folder +
                    "/calendar.xml\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" +
                    std::to_string(ports[endpointCount]) + "\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n" +
                    "timemultiplier=" + std::to_string(multiplier) + "\n";
    for (int i = 1; i <= endpointCount; ++i) {
        const std::string n = std::to_string(i);
        c += "outprotocol_" + n + "=1\nserverip_" + n + "=127.0.0.1\nserverport_" + n + "=" +
             std::to_string(ports[i - 1]) + "\npassword_" + n + "=changeme\nencoder_" + n + "=mp3\nbitrate_" + n +
             "=128000\nsamplerate_" + n + "=44100\nchannels_" + n + "=2\n";
    }
    return c;
}

void soak(benchmark::State &state) {
    const int seconds = std::max(60, std::atoi(fromEnv("ORVID_SOAK_SECONDS", "600").c_str()));
    const int multiplier = std::max(1, 3600 / seconds);
    const std::string orvid = fromEnv("ORVID_BINARY", buildFolder() + "/app/orvid");
    const std::string peer = fromEnv("RANZEL_PEER", buildFolder() + "/peers/ranzelPeer");
    if (!haveAll(state, {orvid, peer}, {"sox", "lame", "flac", "oggenc"}))
        return;
    soakMedia media;
    if (!media.ok) {
        state.SkipWithError("could not make the playlist");
        return;
    }
    const std::vector<int> ports = freePorts();
    if (ports.size() <= endpointCount) {
        state.SkipWithError("no free ports");
        return;
    }

    for (auto _ : state) {
        // Server i records into <folder>/peer<i>-<run>, one folder per start.
        auto startPeer = [&](int i, int runNumber) {
            const std::string dir = media.folder + "/peer" + std::to_string(i) + "-" + std::to_string(runNumber);
            return std::make_unique<child>(std::vector<std::string>{peer, "--port", std::to_string(ports[i]),
                                                                    "--password", "changeme", "--record-dir",
                                                                    dir, "--quiet"},
                                           media.folder);
        };
        std::vector<std::unique_ptr<child>> peers;
        for (int i = 0; i < endpointCount; ++i)
            peers.push_back(startPeer(i, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string config = media.folder + "/soak.conf";
        std::ofstream(config) << soakConfig(media, ports, multiplier);
        child program({orvid, config}, media.folder);

        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        const double warmup = seconds / 10.0;
        std::vector<double> wall, rss;
        std::vector<int> fds;
        int killed = 0;
        double nextSample = warmup;
        while (elapsed() < seconds) {
            // The restarts fall at 30 %, 55 % and 80 % of the run.
            if (killed < restarts && elapsed() >= seconds * (0.30 + 0.25 * killed)) {
                peers[0]->killNow();
                ++killed;
                std::this_thread::sleep_for(std::chrono::seconds(1));
                peers[0] = startPeer(0, killed);
            }
            if (elapsed() >= nextSample) {
                wall.push_back(elapsed());
                rss.push_back(rssMiB(program.pid()));
                fds.push_back(countEntries("/proc/" + std::to_string(program.pid()) + "/fd", ""));
                nextSample += sampleSeconds;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (rss.empty() || rss.back() == 0.0) {
            state.SkipWithError("orvid stopped during the run (see its log)");
            return;
        }

        // Logins per endpoint: one recorded stream file per source connection.
        int reconnects = -1;
        for (int r = 0; r <= killed; ++r)
            reconnects += std::max(0, countEntries(media.folder + "/peer0-" + std::to_string(r), "stream-"));
        int lost = 0;
        for (int i = 1; i < endpointCount; ++i)
            lost += std::max(0, countEntries(media.folder + "/peer" + std::to_string(i) + "-0", "stream-") - 1);
        const int tracks = countLines(media.folder + "/peer1-0/titles.log");
        const double programmeHours = folderBytes(media.folder + "/peer1-0", "stream-") / (128000.0 / 8) / 3600.0;
        std::vector<double> hours;
        for (const double w : wall)
            hours.push_back(w / seconds * programmeHours);

        state.counters["tracks"] = tracks;
        state.counters["programme_hours"] = programmeHours;
        state.counters["rss_start_MiB"] = rss.front();
        state.counters["rss_end_MiB"] = rss.back();
        state.counters["rss_growth_MiB"] = slope(hours, rss);
        const std::size_t window = std::min<std::size_t>(3, fds.size());
        const int fdStart = *std::min_element(fds.begin(), fds.begin() + window);
        const int fdEnd = *std::min_element(fds.end() - window, fds.end());
        state.counters["fd_start"] = fdStart;
        state.counters["fd_end"] = fdEnd;
        state.counters["reconnects"] = reconnects;
        state.counters["lost_connections"] = lost;
        std::printf("soak: %d s at x%d (%.2f h of programme), %d tracks, RSS %.1f -> %.1f MiB (%.2f MiB/h), "
                    "fds %d -> %d, reconnects %d, lost connections %d\n",
                    seconds, multiplier, programmeHours, tracks, rss.front(), rss.back(),
                    state.counters["rss_growth_MiB"].value, fdStart, fdEnd, reconnects, lost);
    }
}

} // namespace

BENCHMARK(soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
