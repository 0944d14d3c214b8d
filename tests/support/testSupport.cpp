#include "support/testSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvid-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed for " + tmpl);
    m_path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::file(const std::string &name) const { return m_path + "/" + name; }

std::string TempDir::write(const std::string &name, const std::string &bytes) const {
    const std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + p);
    out << bytes;
    return p;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string readFileOrEmpty(const std::string &path) {
    try {
        return readFile(path);
    } catch (const std::exception &) {
        return std::string();
    }
}

namespace {

// Binds a socket to 127.0.0.1:port (0: one the system picks) and closes it;
// the port bound, or -1.
int bindAndRelease(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof(addr);
    int bound = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        bound = ntohs(addr.sin_port);
    ::close(fd);
    return bound;
}

} // namespace

int freeTcpPort() {
    const int port = bindAndRelease(0);
    if (port < 0)
        throw std::runtime_error("no free port");
    return port;
}

std::string stationConfigLines(const TempDir &dir, const std::string &playlist) {
    dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n</eventlist>\n");
    return "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + playlist +
           "\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
           "\ncalendarfile=" + dir.file("calendar.xml") +
           "\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" + std::to_string(freeTcpPort()) +
           "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n";
}

std::string localTimeText(std::time_t t, const char *format) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

int freeTcpPortPair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = freeTcpPort();
        if (port < 65535 && bindAndRelease(port + 1) == port + 1)
            return port;
    }
    throw std::runtime_error("no two free ports in a row");
}

CommandResult runCommand(const std::string &commandLine, bool mergeStderr) {
    CommandResult result;
    const std::string cmd = mergeStderr ? "(" + commandLine + ") 2>&1" : commandLine;
    FILE *pipe = ::popen(cmd.c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> chunk{};
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        result.output.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    result.exitCode = (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string tcpExchange(int port, const std::string &request) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return std::string();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        for (;;) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(scaled(std::chrono::seconds(10)).count())) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(s);
    return answer;
}

size_t occurrences(const std::string &haystack, const std::string &needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

std::string probeStreams(const std::string &file, const std::string &entries) {
    return runCommand("ffprobe -v error -show_entries stream=" + entries + " -of default=nw=1 '" + file + "'")
        .output;
}

std::string thrownText(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "(no error)";
}

int openDescriptors() {
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

bool haveTool(const std::string &name) {
    return runCommand("command -v '" + name + "' >/dev/null 2>&1").exitCode == 0;
}

pinnedZone::pinnedZone(const char *zone) {
    const char *old = std::getenv("TZ");
    m_had = old != nullptr;
    if (old)
        m_old = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
}

pinnedZone::~pinnedZone() {
    if (m_had)
        ::setenv("TZ", m_old.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

double timeScale() {
    const char *text = std::getenv("ORVID_TEST_TIME_SCALE");
    const double scale = text ? std::strtod(text, nullptr) : 1.0;
    return scale > 1.0 ? scale : 1.0;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * timeScale()));
}

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int entriesIn(const std::string &folder)
{
    int n = 0;
    if (DIR *d = ::opendir(folder.c_str())) {
        while (const dirent *e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

} // namespace testsupport
