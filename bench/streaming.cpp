// Streaming cost of the whole program: orvid plays one playlist of MP3 files
// and streams it to 1 and to 8 MP3 128 kbit/s endpoints on the Ranzel test
// server, side by side with the encoding floor: ffmpeg decoding the same
// playlist once in real time (-re) and encoding it with libmp3lame at
// 128 kbit/s into 1 and 8 discarded outputs. The 8-endpoint run also streams
// to 8 Zarnoph 2.1 MP3 128 kbit/s endpoints on the Zarnoph test server and
// compares them with the Ranzel row (target: 1.1 or less for both ratios).
// Two more rows stream to 8 HE-AAC v2 (32 kbit/s) and to 8 HE-AAC
// (64 kbit/s) endpoints through fdk-aac; their floor is ffmpeg's own AAC
// encoder (AAC-LC: Debian's ffmpeg has no HE-AAC encoder) at the same bit
// rate into 8 discarded outputs. Two rows stream to 1 and 8 MP3 64 kbit/s
// endpoints at 22,050 Hz, so every endpoint converts the 44.1 kHz songs to
// its rate; their floor resamples with ffmpeg's own resampler.
//
// Each run lasts ORVID_BENCH_SECONDS (default 30) seconds; the files last
// ORVID_BENCH_TRACK_SECONDS (default 15) seconds (with songs longer than a
// run the title updaters have nothing queued most of the time). CPU (user +
// sys) is measured over the steady window after the first third, peak
// memory is the process's high-water mark. Counters:
//   orvid_cpu_pct, floor_cpu_pct   CPU time over the window / window length
//   cpu_ratio                      orvid / floor (target: at most 0.6 at 1
//                                  endpoint, 0.9 at 8)
//   orvid_peak_MiB, floor_peak_MiB, mem_ratio (target: at most 40 MiB at 8)
//   orvid_wakeups_per_s            voluntary context switches a second
//   zarnoph_cpu_pct, zarnoph_peak_MiB              (8 endpoints)
//   zarnoph_cpu_vs_ranzel, zarnoph_mem_vs_ranzel   Zarnoph / Ranzel
// and a line with orvid's CPU per thread kind.
//
// The run "dj" streams to one endpoint while a DJ is on the air: a calendar
// DJ event enables the account, a DJ client logs in on the DJ port + 1 and
// sends the playlist's MP3 files at their bit rate; it reports orvid's CPU,
// peak memory and wake-ups a second (no floor).
//
// Needs build/app/orvid (or $ORVID_BINARY), build/peers/ranzelPeer (or
// $RANZEL_PEER), build/peers/zarnophPeer (or $ZARNOPH_PEER), sox, lame and
// ffmpeg on the PATH.

#include "bench/benchSupport.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchSupport;

// The playlist: three MP3 files of two tones and noise, made once, each
// ORVID_BENCH_TRACK_SECONDS (default 15) long.
struct fixture {
    std::string folder;
    std::string playlist;   // orvid's list
    std::string concat;     // ffmpeg's concat list
    bool ok = false;

    fixture() {
        char tmpl[] = "/tmp/orvid-bench-XXXXXX";
        if (!::mkdtemp(tmpl))
            return;
        folder = tmpl;
        std::string list, concatList;
        const std::string trackSeconds =
            std::to_string(std::max(5, std::atoi(fromEnv("ORVID_BENCH_TRACK_SECONDS", "15").c_str())));
        ok = true;
        for (int i = 0; i < 3; ++i) {
            const std::string wav = folder + "/t" + std::to_string(i) + ".wav";
            const std::string mp3 = folder + "/t" + std::to_string(i) + ".mp3";
            ok = ok &&
                 run("sox -q -n -r 44100 -b 16 -c 2 " + wav + " synth " + trackSeconds + " sine " +
                     std::to_string(300 + 110 * i) +
                     " sine 2500 whitenoise remix 1,2,3 1,2,3 gain -12") &&
                 run("lame --quiet -b 192 --tt 'Track " + std::to_string(i) + "' " + wav + " " + mp3);
            list += mp3 + "\n";
            concatList += "file '" + mp3 + "'\n";
        }
        playlist = folder + "/list.lst";
        concat = folder + "/concat.txt";
        std::ofstream(playlist) << list;
        std::ofstream(concat) << concatList;
    }
    ~fixture() {
        if (!folder.empty())
            run("rm -rf '" + folder + "'");
    }
};

fixture &media() {
    static fixture f;
    return f;
}

// Three neighbouring free ports: the test server's port, its source port
// (+1) and orvid's admin port (+2).
int freePort() {
    for (int port = 20000 + static_cast<int>(::getpid() % 20000); port < 65000; port += 3) {
        if (portFree(port) && portFree(port + 1) && portFree(port + 2))
            return port;
    }
    return 20000;
}

// Two neighbouring free ports (the DJ port and the one above it) apart from
// the three from `taken` on.
int freePortPair(int taken) {
    for (int port = taken + 3; port < 65000; port += 2) {
        if (portFree(port) && portFree(port + 1))
            return port;
    }
    return taken + 3;
}

// What every endpoint of a run encodes: orvid's encoder type, bit rate and
// sample rate, and the ffmpeg encoder of the floor.
struct codec {
    const char *name;
    const char *type;
    int bitRate;
    const char *floorEncoder;
    int sampleRate;
};
const codec codecs[] = {
    {"MP3 128 kbit/s", "mp3", 128000, "libmp3lame", 44100},
    {"HE-AAC v2 32 kbit/s", "aacp", 32000, "aac", 44100},
    {"HE-AAC 64 kbit/s", "aacp", 64000, "aac", 44100},
    {"MP3 64 kbit/s at 22.05 kHz", "mp3", 64000, "libmp3lame", 22050},
};

// Protocol 1 (Ranzel 1) or 3 (Zarnoph 2.1) for every endpoint; with djPort
// set, the DJ servers listen there and the account "ann" is on the air from
// a few seconds after the start.
std::string orvidConfig(const fixture &f, const codec &k, int endpoints, int serverPort, int protocol,
                        int djPort = 0) {
    std::string c = "log=1\nscreenlog=0\nlogfile=" + f.folder + "/orvid.log\nplaylistfile=" + f.playlist +
                    "\nplaylists=" + f.folder + "/priority/\narchive=" + f.folder +
                    "/priority/archived/\ncalendarfile=" + f.folder +
                    "/calendar.xml\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" +
                    std::to_string(serverPort + 2) + "\nflashpolicyserverport=0\n";
    if (djPort == 0) {
        std::ofstream(f.folder + "/calendar.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n</eventlist>\n";
        c += "djport=0\ndjport2=0\n";
    } else {
        const std::time_t start = std::time(nullptr) + 2;
        std::tm local{};
        ::localtime_r(&start, &local);
        char date[32], time[32];
        std::strftime(date, sizeof date, "%Y/%m/%d", &local);
        std::strftime(time, sizeof time, "%H:%M:%S", &local);
        std::ofstream(f.folder + "/calendar.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n<event type=\"dj\"><dj>ann</dj>"
               "<calendar startdate=\"" << date << "\" starttime=\"" << time
            << "\" duration=\"01:00:00\"/></event>\n</eventlist>\n";
        c += "djport=" + std::to_string(djPort) + "\ndjport2=0\ndjlogin_1=ann\ndjpassword_1=djpass\n";
    }
    for (int i = 1; i <= endpoints; ++i) {
        const std::string n = std::to_string(i);
        c += "outprotocol_" + n + "=" + std::to_string(protocol) + "\nserverip_" + n + "=127.0.0.1\nserverport_" +
             n + "=" + std::to_string(serverPort) + "\nstreamid_" + n + "=1\nzarnuserid_" + n +
             "=source\npassword_" + n + "=changeme\nencoder_" + n + "=" + k.type + "\nbitrate_" + n + "=" +
             std::to_string(k.bitRate) + "\nsamplerate_" + n + "=" + std::to_string(k.sampleRate) + "\nchannels_" + n +
             "=2\n";
    }
    return c;
}

// A DJ client: logs in as "ann" on port (retrying while the calendar has
// not enabled the account yet) and sends the playlist's MP3 files in a loop
// at their 192 kbit/s until done is set. True when it was on the air.
bool streamAsDj(const fixture &f, int port, const std::atomic<bool> &done) {
    std::string audio;
    for (int i = 0; i < 3; ++i) {
        std::ifstream file(f.folder + "/t" + std::to_string(i) + ".mp3", std::ios::binary);
        audio.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    bool onAir = false;
    while (!done && !onAir) {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval patience{2, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        const std::string login = "ann:djpass\r\n";
        char reply[64] = {};
        if (::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            ::send(s, login.data(), login.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(login.size()) &&
            ::recv(s, reply, sizeof reply - 1, 0) > 0 && std::string(reply).rfind("OK2", 0) == 0) {
            const std::string headers = "icy-name:Bench live\r\ncontent-type:audio/mpeg\r\nicy-br:192\r\n\r\n";
            onAir = ::send(s, headers.data(), headers.size(), MSG_NOSIGNAL) > 0;
            // 192 kbit/s in 100 ms pieces.
            const std::size_t piece = 192000 / 8 / 10;
            auto due = std::chrono::steady_clock::now();
            for (std::size_t at = 0; onAir && !done; at = (at + piece) % audio.size()) {
                const std::size_t n = std::min(piece, audio.size() - at);
                onAir = ::send(s, audio.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
                due += std::chrono::milliseconds(100);
                std::this_thread::sleep_until(due);
            }
        }
        ::close(s);
        if (!onAir && !done)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return onAir;
}

// The program streaming to `endpoints` endpoints of one protocol on a test
// server; false (with the reason) when its endpoints did not start.
bool measureProgram(const fixture &f, const codec &k, const std::string &orvid,
                    const std::vector<std::string> &serverArgv, int port, int protocol, int endpoints, int seconds,
                    measurement &out, std::string &error, int djPort = 0) {
    std::vector<std::string> argv = serverArgv;
    for (const char *a : {"--port", "", "--password", "changeme", "--quiet"})
        argv.push_back(a);
    argv[argv.size() - 4] = std::to_string(port);
    child server(argv, f.folder);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string config = f.folder + "/bench.conf";
    std::ofstream(config) << orvidConfig(f, k, endpoints, port, protocol, djPort);
    child program({orvid, config}, f.folder);
    std::atomic<bool> djOnAir{false}, djDone{false};
    std::thread dj;
    if (djPort != 0)
        dj = std::thread([&] { djOnAir = streamAsDj(f, djPort + 1, djDone); });
    out = measure(program.pid(), seconds);
    djDone = true;
    if (dj.joinable())
        dj.join();
    if (djPort != 0) {
        if (!djOnAir) {
            error = "the DJ did not get on the air (see orvid's log)";
            return false;
        }
    }

    std::ifstream logFile(f.folder + "/orvid.log");
    const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    if (log.find("[SOURCEANDENDPOINTMANAGER] Encoder thread " + std::to_string(endpoints) + " starting") ==
        std::string::npos) {
        error = "orvid did not start its endpoints (see its log)";
        return false;
    }
    if (protocol == 3) {
        int streamingLines = 0;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("[ZARN2]") != std::string::npos && line.find(" Streaming") != std::string::npos)
                ++streamingLines;
        }
        if (streamingLines < endpoints) {
            error = "orvid's Zarnoph endpoints did not all stream (see its log)";
            return false;
        }
    }
    return true;
}

void streaming(benchmark::State &state) {
    const int endpoints = static_cast<int>(state.range(0));
    const codec &k = codecs[state.range(1)];
    state.SetLabel(k.name);
    const int seconds = std::max(6, std::atoi(fromEnv("ORVID_BENCH_SECONDS", "30").c_str()));
    const std::string orvid = fromEnv("ORVID_BINARY", buildFolder() + "/app/orvid");
    const std::string peer = fromEnv("RANZEL_PEER", buildFolder() + "/peers/ranzelPeer");
    const std::string zarnophPeer = fromEnv("ZARNOPH_PEER", buildFolder() + "/peers/zarnophPeer");
    if (!haveAll(state, {orvid, peer, zarnophPeer}, {"sox", "lame", "ffmpeg"}))
        return;
    fixture &f = media();
    if (!f.ok) {
        state.SkipWithError("could not make the playlist");
        return;
    }

    for (auto _ : state) {
        // The floor: one real-time decode, `endpoints` encodes.
        measurement floor;
        {
            std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                                          "-f", "concat", "-safe", "0", "-i", f.concat};
            for (int i = 0; i < endpoints; ++i) {
                for (const std::string &a : {std::string("-map"), std::string("0:a"), std::string("-c:a"),
                                             std::string(k.floorEncoder), std::string("-b:a"),
                                             std::to_string(k.bitRate), std::string("-ar"),
                                             std::to_string(k.sampleRate), std::string("-f"), std::string("null"),
                                             std::string("-")})
                    argv.push_back(a);
            }
            child ffmpeg(argv, f.folder);
            floor = measure(ffmpeg.pid(), seconds);
        }

        // The program, streaming to the Ranzel test server.
        measurement own;
        std::string error;
        if (!measureProgram(f, k, orvid, {peer}, freePort(), 1, endpoints, seconds, own, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        // And as many Zarnoph 2.1 endpoints, against the Ranzel row.
        measurement zarn;
        if (endpoints == 8 && &k == &codecs[0]) {
            if (!measureProgram(f, k, orvid, {zarnophPeer, "--stream-id", "1", "--user", "source"}, freePort(), 3,
                                endpoints, seconds, zarn, error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            state.counters["zarnoph_cpu_pct"] = zarn.cpuPercent;
            state.counters["zarnoph_peak_MiB"] = zarn.peak;
            state.counters["zarnoph_cpu_vs_ranzel"] = own.cpuPercent > 0 ? zarn.cpuPercent / own.cpuPercent : 0;
            state.counters["zarnoph_mem_vs_ranzel"] = own.peak > 0 ? zarn.peak / own.peak : 0;
            std::printf("%d Zarnoph 2.1 endpoint(s): orvid %.1f%% CPU, %.1f MiB peak; against Ranzel 1: "
                        "CPU %.2f, memory %.2f (target 1.10 or less)\n",
                        endpoints, zarn.cpuPercent, zarn.peak, state.counters["zarnoph_cpu_vs_ranzel"].value,
                        state.counters["zarnoph_mem_vs_ranzel"].value);
        }

        state.counters["orvid_cpu_pct"] = own.cpuPercent;
        state.counters["floor_cpu_pct"] = floor.cpuPercent;
        state.counters["cpu_ratio"] = floor.cpuPercent > 0 ? own.cpuPercent / floor.cpuPercent : 0;
        state.counters["orvid_peak_MiB"] = own.peak;
        state.counters["floor_peak_MiB"] = floor.peak;
        state.counters["mem_ratio"] = floor.peak > 0 ? own.peak / floor.peak : 0;
        state.counters["orvid_wakeups_per_s"] = own.wakeupsPerSecond;
        std::printf("%d %s endpoint(s): orvid %.1f%% CPU, %.1f MiB peak; floor %.1f%% CPU, %.1f MiB peak; "
                    "ratios CPU %.2f, memory %.2f\n",
                    endpoints, k.name, own.cpuPercent, own.peak, floor.cpuPercent, floor.peak,
                    state.counters["cpu_ratio"].value, state.counters["mem_ratio"].value);
        std::printf("  orvid %.0f wake-ups/s; CPU by thread: %s\n  wake-ups/s by thread: %s\n",
                    own.wakeupsPerSecond, threadCpuText(own).c_str(), threadWakeupsText(own).c_str());
    }
}

// One endpoint while a DJ is on the air.
void dj(benchmark::State &state) {
    const int seconds = std::max(6, std::atoi(fromEnv("ORVID_BENCH_SECONDS", "30").c_str()));
    const std::string orvid = fromEnv("ORVID_BINARY", buildFolder() + "/app/orvid");
    const std::string peer = fromEnv("RANZEL_PEER", buildFolder() + "/peers/ranzelPeer");
    if (!haveAll(state, {orvid, peer}, {"sox", "lame"}))
        return;
    fixture &f = media();
    if (!f.ok) {
        state.SkipWithError("could not make the playlist");
        return;
    }
    for (auto _ : state) {
        measurement own;
        std::string error;
        const int port = freePort();
        if (!measureProgram(f, codecs[0], orvid, {peer}, port, 1, 1, seconds, own, error, freePortPair(port))) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.counters["orvid_cpu_pct"] = own.cpuPercent;
        state.counters["orvid_peak_MiB"] = own.peak;
        state.counters["orvid_wakeups_per_s"] = own.wakeupsPerSecond;
        std::printf("1 endpoint, DJ on the air: orvid %.1f%% CPU, %.1f MiB peak, %.0f wake-ups/s\n  CPU by thread: "
                    "%s\n  wake-ups/s by thread: %s\n",
                    own.cpuPercent, own.peak, own.wakeupsPerSecond, threadCpuText(own).c_str(),
                    threadWakeupsText(own).c_str());
    }
}

} // namespace

BENCHMARK(dj)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Arguments: endpoints, index into codecs.
BENCHMARK(streaming)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({8, 2})
    ->Args({1, 3})
    ->Args({8, 3})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
