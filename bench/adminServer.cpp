// The admin HTTP server under load, side by side with lighttpd serving the
// same file: wrk on /crossdomain.xml (the file route) for both, wrk with an
// authorized POST /api (a queued route, answered by the main thread), and
// 500 idle connections held open by adminClients.py.
//
// Counters:
//   file_rps, floor_rps, file_ratio   requests/s on the file, orvid / lighttpd (target >= 0.2)
//   api_rps                           /api replies per second (target >= 1000)
//   errors                            socket errors and non-2xx replies of all wrk runs (target 0)
//   KiB_per_held, fds_per_held        RSS and descriptors per held connection (targets < 64 and 1)
//
// Run by hand: apt-get install wrk lighttpd, build everything, then
// build/bench/bench_adminServer (ORVID_BENCH_SECONDS sets wrk's -d, default 10).

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The benchmark's own environment, passed on to each spawned process by posix_spawnp.
extern char **environ;

namespace {

// Two folders above the executable's path; readlink's byte count is used because it writes no
// terminator, and on failure the placeholder "./bench/x" yields ".".
std::string buildFolder()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "./bench/x";
    const std::string bench = path.substr(0, path.rfind('/'));
    return bench.substr(0, bench.rfind('/'));
}

// The whole file as text; empty when it cannot be opened.
std::string readAll(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// A process started with its output in a file; terminated when the object goes.
class process {
public:
    // The words are copied so argv points at writable characters that outlive the spawn; the child
    // reads /dev/null and writes stdout and stderr to outFile (truncated, mode 0600), and a failed
    // spawn leaves m_pid at -1 so the destructor does nothing.
    process(const std::vector<std::string> &words, const std::string &outFile)
    {
        std::vector<char *> argv;
        std::vector<std::string> copy = words;
        for (std::string &w : copy)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~process()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        // After SIGTERM, polls for exit up to 200 times 50 ms, about 10 s; SIGKILL and one
        // non-blocking reap follow.
        for (int i = 0; i < 200 && ::waitpid(m_pid, nullptr, WNOHANG) != m_pid; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, WNOHANG);
    }
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// Waits (at most 60 s) until the file holds the pattern; its first group.
std::string waitFor(const std::string &file, const std::regex &pattern)
{
    // Rereads the whole file every 100 ms, 600 times; returns the first capture group when the
    // pattern has one, else the whole match, and an empty string on timeout, which callers treat
    // as failure.
    for (int i = 0; i < 600; ++i) {
        std::smatch m;
        const std::string text = readAll(file);
        if (std::regex_search(text, m, pattern))
            return m.size() > 1 ? m[1].str() : m[0].str();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::string();
}

double rssKiB(pid_t pid)
{
    std::smatch m;
    const std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
    // VmRSS in KiB; 0 when the status file or the line is missing.
    return std::regex_search(status, m, std::regex("VmRSS:\\s+(\\d+)")) ? std::stod(m[1]) : 0;
}

int descriptors(pid_t pid)
{
    int n = 0;
    // Counts every entry of /proc/<pid>/fd, "." and ".." too, so the count is two above the open
    // descriptors; differences cancel this.
    if (DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

struct wrkResult {
    double rps = 0;
    long errors = 0;
};

wrkResult runWrk(const std::string &options, const std::string &url, const std::string &folder)
{
    const std::string out = folder + "/wrk.txt";
    const std::string seconds = std::getenv("ORVID_BENCH_SECONDS") ? std::getenv("ORVID_BENCH_SECONDS") : "10";
    // Two threads, 64 connections, duration from ORVID_BENCH_SECONDS; output goes to wrk.txt in
    // the folder, overwritten by each run, so each result is parsed before the next run starts.
    const std::string command = "wrk -t2 -c64 -d" + seconds + "s " + options + " " + url + " >" + out + " 2>&1";
    wrkResult r;
    // A failing wrk or shell leaves rps and errors at 0.
    if (std::system(command.c_str()) != 0)
        return r;
    const std::string text = readAll(out);
    std::smatch m;
    if (std::regex_search(text, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
        r.rps = std::stod(m[1]);
    if (std::regex_search(text, m, std::regex("Non-2xx or 3xx responses: (\\d+)")))
        r.errors += std::stol(m[1]);
    // The four counts of wrk's socket-error line are added to the non-2xx count, so errors totals
    // both kinds.
    if (std::regex_search(text, m, std::regex("connect (\\d+), read (\\d+), write (\\d+), timeout (\\d+)")))
        for (int i = 1; i <= 4; ++i)
            r.errors += std::stol(m[i]);
    return r;
}

void adminServer(benchmark::State &state)
{
    const std::string build = buildFolder();
    // ORVID_BINARY replaces the built program's path.
    const std::string orvid = std::getenv("ORVID_BINARY") ? std::getenv("ORVID_BINARY") : build + "/app/orvid";
    if (std::system("command -v wrk >/dev/null && command -v lighttpd >/dev/null && command -v python3 >/dev/null") !=
        0) {
        state.SkipWithError("needs wrk, lighttpd and python3 (apt-get install wrk lighttpd)");
        return;
    }
    // mkdtemp replaces the six X's in place, so the array must be writable.
    char scratch[] = "/tmp/orvid-bench-admin-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = scratch;
    const std::string policy =
        "<?xml version=\"1.0\"?>\n<cross-domain-policy>\n  <allow-access-from domain=\"*\" to-ports=\"*\"/>\n"
        "</cross-domain-policy>\n";
    writeFile(dir + "/crossdomain.xml", policy);
    writeFile(dir + "/calendar.xml", "");
    // Every path in the configuration points into the scratch folder; the admin port is not fixed
    // here but read from the program's output below.
    writeFile(dir + "/orvid.conf", "logfile=" + dir + "/orvid.log\ncalendarfile=" + dir + "/calendar.xml\nplaylists=" +
                                       dir + "/priority/\narchive=" + dir + "/archived/\nadminport=0\nadminuser=op\n"
                                       "adminpassword=benchPw\nflashpolicyfile=" + dir + "/crossdomain.xml\n");
    // "op:benchPw" in Base64.
    writeFile(dir + "/post.lua", "wrk.method = \"POST\"\nwrk.body = \"op=nothing&seq=1\"\n"
                                 "wrk.headers[\"Authorization\"] = \"Basic b3A6YmVuY2hQdw==\"\n"
                                 "wrk.headers[\"Content-Type\"] = \"application/x-www-form-urlencoded\"\n");
    // A port from 20000 to 39999 chosen by process id; nothing here checks that it is free.
    const int floorPort = 20000 + static_cast<int>(::getpid() % 20000);
    writeFile(dir + "/lighttpd.conf", "server.document-root = \"" + dir + "\"\nserver.bind = \"127.0.0.1\"\n"
                                      "server.port = " + std::to_string(floorPort) +
                                      "\nmimetype.assign = (\".xml\" => \"text/xml\")\n");

    // Runs once (see the registration); at the end of the body the holder, lighttpd and the
    // program are destroyed in reverse order, each terminated by its destructor.
    for (auto _ : state) {
        process program({orvid, dir + "/orvid.conf"}, dir + "/orvid.out");
        process floor({"lighttpd", "-D", "-f", dir + "/lighttpd.conf"}, dir + "/lighttpd.out");
        // The port is the number the program prints once its admin server listens, waited for up
        // to 60 s.
        const std::string port = waitFor(dir + "/orvid.out", std::regex("Admin server listening on port (\\d+)"));
        if (port.empty()) {
            state.SkipWithError("orvid did not start its admin server (see its output)");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // lighttpd's start

        // The three runs are sequential, never overlapping, since they share wrk.txt.
        const wrkResult file = runWrk("", "http://127.0.0.1:" + port + "/crossdomain.xml", dir);
        const wrkResult floorFile =
            runWrk("", "http://127.0.0.1:" + std::to_string(floorPort) + "/crossdomain.xml", dir);
        const wrkResult api = runWrk("-s " + dir + "/post.lua", "http://127.0.0.1:" + port + "/api", dir);

        // Baselines are taken after the wrk runs and before the holder connects, so the
        // differences below measure what the held connections add.
        const double rssBefore = rssKiB(program.pid());
        const int fdsBefore = descriptors(program.pid());
        process holder({"python3", std::string(ORVID_SOURCE_DIR) + "/tests/support/adminClients.py", "hold", port,
                        "500", "8"},
                       dir + "/hold.out");
        // Measured once the holder reports all 500 held; otherwise held is false.
        const bool held = !waitFor(dir + "/hold.out", std::regex("held 500")).empty();
        const double rssHeld = rssKiB(program.pid());
        const int fdsHeld = descriptors(program.pid());

        state.counters["file_rps"] = file.rps;
        state.counters["floor_rps"] = floorFile.rps;
        // 0 when lighttpd reported no rate, avoiding a division by zero.
        state.counters["file_ratio"] = floorFile.rps > 0 ? file.rps / floorFile.rps : 0;
        state.counters["api_rps"] = api.rps;
        // Counts orvid's file and /api runs; lighttpd's errors are left out.
        state.counters["errors"] = static_cast<double>(file.errors + api.errors);
        // Spread over 500 connections, e.g. 16000 KiB more gives 32 KiB; -1 marks a holder that
        // never reported, as for fds_per_held.
        state.counters["KiB_per_held"] = held ? (rssHeld - rssBefore) / 500 : -1;
        state.counters["fds_per_held"] = held ? (fdsHeld - fdsBefore) / 500.0 : -1;
        std::printf("file %.0f req/s vs lighttpd %.0f (ratio %.2f, target >= 0.2); /api %.0f replies/s (target >= "
                    "1000); errors %ld (target 0); per held connection %.1f KiB and %.2f descriptors (targets < 64 "
                    "and 1)\n",
                    file.rps, floorFile.rps, state.counters["file_ratio"].value, api.rps, file.errors + api.errors,
                    state.counters["KiB_per_held"].value, state.counters["fds_per_held"].value);
    }
    // Removes the scratch folder and everything the runs wrote into it.
    std::system(("rm -rf " + dir).c_str());
}

} // namespace

// One iteration, reported in seconds of wall-clock time.
BENCHMARK(adminServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
