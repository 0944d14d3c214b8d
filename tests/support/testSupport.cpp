#include "support/testSupport.h"

#include "foundation/clock.h"
#include "foundation/socketSystem.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <random>
#include <thread>

namespace testsupport {

namespace {

// Paths of the Windows build take backslashes, as the program's own do.
#ifdef _WIN32
constexpr char separator = '\\';

// Takes the path by value and rewrites it in place, so "a/b" becomes "a\b".
std::string withSeparators(std::string path) {
    for (char &c : path)
        if (c == '/')
            c = separator;
    return path;
}
#else
constexpr char separator = '/';

// On POSIX the path already has the right separator and is returned unchanged.
std::string withSeparators(const std::string &path) { return path; }
#endif

} // namespace

std::string silentMp3(std::size_t bytes) {
    // A 417-byte frame of zeros with a three-byte header; the fourth header byte and the payload
    // stay zero.
    std::string frame(417, '\0');
    frame[0] = '\xff';
    frame[1] = '\xfb';
    frame[2] = '\x90';
    std::string stream;
    // The loop can overshoot by up to one frame before the resize, hence the extra room.
    stream.reserve(bytes + frame.size());
    while (stream.size() < bytes)
        stream += frame;
    // Cuts the last frame short: for 1000 bytes, three frames make 1251 and the third keeps 166
    // bytes. A request of 0 gives an empty string.
    stream.resize(bytes);
    return stream;
}

std::string withLineEnds(const std::string &text) {
    std::string out;
    for (const char c : text)
        out += c == '\n' ? onPlatform("\n", "\r\n") : std::string(1, c);
    return out;
}

TempDir::TempDir() {
    // A new folder of a random name: creating it fails when the name is taken.
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string folder = withSeparators(base && *base ? std::string(base)
                                                      : std::filesystem::temp_directory_path().string());
    // Drops a trailing separator so the joined path below has exactly one.
    if (!folder.empty() && folder.back() == separator)
        folder.pop_back();
    std::random_device seed;
    std::mt19937_64 random(seed() ^ static_cast<uint64_t>(steadyMilliseconds()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The name ends in up to twelve decimal digits, the random number modulo 10^12.
        const std::string path = folder + separator + "orvid-test-" + std::to_string(random() % 1000000000000ULL);
        std::error_code ec;
        // False both when the name exists and on any other error; either way another name is
        // tried, and after 100 failures the constructor throws.
        if (std::filesystem::create_directory(path, ec)) {
            m_path = path;
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder in " + folder);
}

// m_path is always set here, as the constructor throws otherwise; the error_code form keeps the
// destructor from throwing.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// m_old is taken before the change; the throwing current_path overload means a failed change
// leaves no object and no destructor run.
WorkingFolder::WorkingFolder(const std::string &path) : m_old(std::filesystem::current_path()) {
    std::filesystem::current_path(std::filesystem::u8path(path));
}

WorkingFolder::~WorkingFolder() {
    std::error_code ec;
    std::filesystem::current_path(m_old, ec);
}

// Slashes inside name are converted too, so "sub/x" works on Windows.
std::string TempDir::file(const std::string &name) const { return m_path + separator + withSeparators(name); }

std::string TempDir::write(const std::string &name, const std::string &bytes) const {
    const std::string p = file(name);
    // Through a path, so UTF-8 names reach the wide-character calls on Windows.
    std::ofstream out(std::filesystem::u8path(p), std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + p);
    out << bytes;
    return p;
}

void editKeepingTime(const std::string &path, const std::string &bytes)
{
    const std::filesystem::path p = std::filesystem::u8path(path);
    // The time is read before the write, which updates it.
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(p);
    {
        // The inner block closes the stream before the time is restored; a close after the restore
        // would write the data and move the time forward again.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write " + path);
        out << bytes;
    }
    std::filesystem::last_write_time(p, modified);
}

undecodableFlacs makeUndecodableFlacs(const TempDir &dir)
{
    undecodableFlacs files;
    const std::string deep = dir.file("deep.flac");
    // sox and flac run as one shell line joined by &&, with paths single-quoted for spaces; deep
    // stays empty unless both succeed.
    if (runCommand("sox -q -n -r 44100 -b 24 -c 2 '" + dir.file("deep.wav") + "' synth 1 sine 440 gain -6 && "
                   "flac --silent -o '" + deep + "' '" + dir.file("deep.wav") + "'")
            .exitCode == 0)
        files.deep = deep;
    // Always written: the four-byte marker followed by 5000 'g' bytes.
    files.garbage = dir.write("garbage.flac", "fLaC" + std::string(5000, 'g'));
    return files;
}

std::vector<refusedFile> makeRefusedFiles(const TempDir &dir, std::uint64_t limit, const std::string &prefix,
                                          const std::string &suffix) {
    // The same reason text serves the pipe, the device and the folder.
    const std::string notRegular = "is not a regular file (only regular files of up to " + std::to_string(limit) +
                                   " bytes are read)";
    std::vector<refusedFile> files;
#ifndef _WIN32
    const std::string pipe = dir.file(prefix + "pipe" + suffix);
    // Made with mode 0600 and never opened here, so no writer ever appears.
    if (::mkfifo(pipe.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make the pipe " + pipe);
    files.push_back({"pipe", pipe, notRegular});
    files.push_back({"device", "/dev/zero", notRegular});
#endif
    const std::string folder = dir.file(prefix + "folder" + suffix);
    if (!makeFolder(folder))
        throw std::runtime_error("cannot make the folder " + folder);
    files.push_back({"folder", folder, notRegular});
    const std::string large = dir.write(prefix + "large" + suffix, "");
    // Extends the empty file to one byte over the limit: limit 1000 gives 1001 bytes and the
    // reason "is larger than 1000 bytes".
    std::filesystem::resize_file(std::filesystem::u8path(large), limit + 1);
    files.push_back({"over the limit", large, "is larger than " + std::to_string(limit) + " bytes"});
    return files;
}

std::string readFile(const std::string &path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::ostringstream ss;
    // Streams the whole buffer until end of file.
    ss << in.rdbuf();
    return ss.str();
}

std::string readFileOrEmpty(const std::string &path) {
    try {
        // Any std::exception, not only readFile's own, yields an empty string.
        return readFile(path);
    } catch (const std::exception &) {
        return std::string();
    }
}

namespace {

// Binds a socket to 127.0.0.1:port (0: one the system picks) and closes it;
// the port bound, or -1.
int bindAndRelease(int port) {
    // The owned socket closes on every return, which is what releases the port.
    const socketOps::ownedSocket s(socketOps::createTCPSocket());
    if (!s)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    // getsockname reports the port actually bound, which matters when port is 0.
    if (socketOps::bind(s.get(), port, "127.0.0.1") != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    // Converts from network to host byte order.
    return ntohs(addr.sin_port);
}

} // namespace

namespace {

// The lowest port of the range the system takes the local port of every
// outgoing connection (and of every bind to port 0) from.
int firstEphemeralPort() {
#ifdef _WIN32
    return 49152;
#else
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // Reads the first number of the file; an unreadable file or a value of 1024 or less falls back
    // to 32768.
    return (range >> low) && low > 1024 ? low : 32768;
#endif
}

} // namespace

// A port is picked below the ephemeral range: one picked inside it can be
// taken, between the pick and the program's bind, by any connection another
// test opens meanwhile, as the system hands those ports out in turn.
int freeTcpPort() {
    constexpr int lowest = 10000;
    const int highest = firstEphemeralPort() - 1;
    // Random picks only when at least 1000 ports lie in the range; with a range starting at 32768
    // they come from 10000 to 32767.
    if (highest - lowest >= 1000) {
        // thread_local: each thread seeds its own generator once and shares no state with other
        // threads.
        thread_local std::mt19937 pick(static_cast<unsigned>(
            std::random_device{}() ^
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())));
        std::uniform_int_distribution<int> ports(lowest, highest);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const int port = ports(pick);
            // bindAndRelease gives -1 on failure, so equality means the bind succeeded on that
            // exact port.
            if (bindAndRelease(port) == port)
                return port;
        }
    }
    // The fallback lets the system choose, which yields a port inside the ephemeral range.
    const int port = bindAndRelease(0);
    if (port < 0)
        throw std::runtime_error("no free port");
    return port;
}

bool connectedSockets(socketOps::ownedSocket &first, socketOps::ownedSocket &second) {
    // Both are emptied first so any false return leaves nothing held.
    first.reset();
    second.reset();
#ifdef _WIN32
    const socketOps::ownedSocket listener(socketOps::createTCPSocket());
    // Port 0 lets the system choose; getsockname below reads which port it chose.
    if (!listener || socketOps::bind(listener.get(), 0, "127.0.0.1") != 0)
        return false;
    sockaddr_in addr{};
    int len = sizeof(addr);
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        ::listen(listener.get(), 1) != 0)
        return false;
    first.reset(socketOps::createTCPSocket());
    // A failed connect drops the socket made for it.
    if (!first || socketOps::connect(first.get(), "127.0.0.1", ntohs(addr.sin_port)) != 0) {
        first.reset();
        return false;
    }
    std::string host;
    int32_t port = 0;
    // Fills host and port with the peer's address, which is not used; the listener closes on
    // return without affecting the accepted connection.
    second.reset(socketOps::accept(listener.get(), host, port));
    if (!second) {
        first.reset();
        return false;
    }
    return true;
#else
    int fds[2];
    // An AF_UNIX stream pair needs no address or port.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return false;
    first.reset(fds[0]);
    second.reset(fds[1]);
    return true;
#endif
}

std::string mp3OutputLines(int port) {
    // Every key ends in _1, the index of the output.
    return "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(port) +
           "\npassword_1=pw\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n";
}

std::string stationConfigLines(const TempDir &dir, const std::string &playlist) {
    // Writes the empty calendar as a side effect of building the lines.
    dir.write("calendar.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<eventlist>\n</eventlist>\n");
    // dir.file("priority/") keeps the trailing separator; the folders are not created here, and
    // each call picks a fresh admin port.
    return "log=1\nscreenlog=0\nlogfile=" + dir.file("orvid.log") + "\nplaylistfile=" + playlist +
           "\nplaylists=" + dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") +
           "\ncalendarfile=" + dir.file("calendar.xml") +
           "\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" + std::to_string(freeTcpPort()) +
           "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=0\nflashpolicyserverport=0\n";
}

std::string localTimeText(std::time_t t, const char *format) {
    std::tm tm{};
    localCalendarTime(t, tm);
    char text[64];
    // The formatted text must fit in 63 characters plus the terminator.
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

std::string loopbackAddress(int n) {
    return "127.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
}

int freeTcpPortPair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = freeTcpPort();
        // port < 65535 keeps port + 1 valid; both ports are known free only separately, each
        // released after its check.
        if (port < 65535 && bindAndRelease(port + 1) == port + 1)
            return port;
    }
    throw std::runtime_error("no two free ports in a row");
}

CommandResult runCommand(const std::string &commandLine, bool mergeStderr) {
    CommandResult result;
    // The parentheses make 2>&1 apply to the whole line, including lists joined by &&.
    const std::string cmd = mergeStderr ? "(" + commandLine + ") 2>&1" : commandLine;
#ifdef _WIN32
    // Binary mode keeps carriage returns in the captured output.
    FILE *pipe = ::_popen(cmd.c_str(), "rb");
#else
    FILE *pipe = ::popen(cmd.c_str(), "r");
#endif
    if (!pipe)
        return result;
    std::array<char, 4096> chunk{};
    size_t n;
    // Reads until end of file, that is until the command closes its standard output.
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        result.output.append(chunk.data(), n);
#ifdef _WIN32
    // _pclose returns the command's exit code directly.
    result.exitCode = ::_pclose(pipe);
#else
    const int status = ::pclose(pipe);
    // A command killed by a signal, or a failed pclose, gives -1.
    result.exitCode = (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
#endif
    return result;
}

std::string tcpExchange(int port, const std::string &request) {
    const socketOps::ownedSocket s(socketOps::createTCPSocket());
    if (!s)
        return std::string();
    std::string answer;
    // A partial send counts as failure and leaves the answer empty.
    if (socketOps::connect(s.get(), "127.0.0.1", port) == 0 &&
        socketOps::sendBytes(s.get(), request.data(), request.size()) == static_cast<long>(request.size())) {
        for (;;) {
            // Waits up to 10 s (scaled) for the socket to become readable; a timeout or error ends
            // the reading.
            if (socketOps::waitForSocket(s.get(), true, false, static_cast<int>(scaled(std::chrono::seconds(10)).count())) <= 0)
                break;
            char buffer[4096];
            const long n = socketOps::receiveBytes(s.get(), buffer, sizeof buffer);
            // 0 means the peer closed, negative an error.
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    return answer;
}

bool makeFolder(const std::string &path) {
    std::error_code ec;
    // Also false when the folder already exists.
    return std::filesystem::create_directory(std::filesystem::u8path(path), ec);
}

size_t occurrences(const std::string &haystack, const std::string &needle) {
    size_t n = 0;
    // Restarting at at + 1 counts overlaps: "aa" occurs twice in "aaa". An empty needle matches at
    // every position, including the end, so "abc" gives 4.
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

std::string probeStreams(const std::string &file, const std::string &entries) {
    // nw=1 prints bare key=value lines without section wrappers.
    return runCommand("ffprobe -v error -show_entries stream=" + entries + " -of default=nw=1 '" + file + "'")
        .output;
}

std::string mpegAudioFrames(std::size_t bytes) {
    std::string audio(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) {
        // The header repeats every 417 bytes; payload bytes are the absolute index modulo 251, so
        // index 4 holds 4 and index 421 holds 170.
        const std::size_t inFrame = i % 417;
        static const unsigned char header[4] = {0xFF, 0xFB, 0x90, 0x00};
        audio[i] = static_cast<char>(inFrame < 4 ? header[inFrame] : i % 251);
    }
    return audio;
}

namespace {

// Frames of frameBytes, each header then random bytes, for seconds.
std::string framesOverRandomData(const unsigned char *header, std::size_t headerBytes, std::size_t frameBytes,
                                 std::size_t framesPerSecond, int seconds) {
    std::string frames;
    // A fixed seed: the same bytes on every run, each taken from the top byte of a 13/17/5
    // xorshift step.
    uint32_t x = 2463534242u;
    // framesPerSecond × seconds frames in all; zero seconds gives an empty string.
    for (std::size_t i = 0; i < framesPerSecond * static_cast<std::size_t>(seconds); ++i) {
        frames.append(reinterpret_cast<const char *>(header), headerBytes);
        for (std::size_t b = headerBytes; b < frameBytes; ++b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            frames += static_cast<char>(x >> 24);
        }
    }
    return frames;
}

} // namespace

std::string mpegFramesOverRandomData(int seconds) {
    static const unsigned char header[4] = {0xFF, 0xFB, 0x90, 0x00};
    // 38 frames of 417 bytes for each second.
    return framesOverRandomData(header, sizeof header, 417, 38, seconds);
}

std::string adtsFramesOverRandomData(int seconds) {
    const std::size_t length = 372;
    // The 13-bit frame length is split across bytes 3 to 5: for 372, 372 >> 11 = 0 joins 0x80,
    // (372 >> 3) & 0xFF = 46 fills byte 4, and (372 & 7) << 5 = 128, ORed with 0x1F, gives 0x9F.
    const unsigned char header[7] = {0xFF, 0xF1, 0x50, static_cast<unsigned char>(0x80 | (length >> 11)),
                                     static_cast<unsigned char>((length >> 3) & 0xFF),
                                     static_cast<unsigned char>(((length & 7) << 5) | 0x1F), 0xFC};
    // 43 frames of 372 bytes for each second.
    return framesOverRandomData(header, sizeof header, length, 43, seconds);
}

std::string thrownText(const std::function<void()> &f) {
    try {
        f();
    } catch (const std::exception &e) {
        // Exceptions not derived from std::exception propagate to the caller.
        return e.what();
    }
    return "(no error)";
}

int openDescriptors() {
#ifdef _WIN32
    // Every open file holds a system handle.
    DWORD handles = 0;
    // 0 when the count cannot be read.
    return ::GetProcessHandleCount(::GetCurrentProcess(), &handles) ? static_cast<int>(handles) : 0;
#else
    // Linux lists them in /proc.
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++n;
    return n;
#endif
}

#ifndef _WIN32
std::vector<std::string> openFilesOf(int pid) {
    // pid 0 reads this process through /proc/self.
    const std::string folder = "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/fd";
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        const std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkError);
        // Entries that vanish between the listing and the read are skipped.
        if (!linkError)
            names.push_back(target.string());
    }
    return names;
}
#endif

bool haveTool(const std::string &name) {
    // command -v runs inside the shell and prints nothing here; only its exit code counts.
    return runCommand("command -v '" + name + "' >/dev/null 2>&1").exitCode == 0;
}

pinnedZone::pinnedZone(const char *zone) {
    const char *old = std::getenv("TZ");
    // m_had tells an unset TZ from one set to an empty string, so the destructor can restore
    // either.
    m_had = old != nullptr;
    if (old)
        m_old = old;
    setZone(zone);
}

pinnedZone::~pinnedZone() {
    setZone(m_had ? m_old.c_str() : nullptr);
}

void pinnedZone::setZone(const char *zone) {
#ifdef _WIN32
    ::_putenv_s("TZ", zone ? zone : "");
    ::_tzset();
#else
    // tzset makes later local-time conversions use the new value.
    if (zone)
        ::setenv("TZ", zone, 1);
    else
        ::unsetenv("TZ");
    ::tzset();
#endif
}

double timeScale() {
    const char *text = std::getenv("ORVID_TEST_TIME_SCALE");
    // Text strtod cannot parse gives 0, which the clamp turns into 1.
    const double scale = text ? std::strtod(text, nullptr) : 1.0;
    // "4" gives 4; "0.5" gives 1.
    return scale > 1.0 ? scale : 1.0;
}

bool emulated() {
    const char *text = std::getenv("ORVID_TEST_EMULATOR");
    return text && *text;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
    // Truncates to whole milliseconds: 10 s at scale 2.5 gives 25000 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * timeScale()));
}

bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, before the first check.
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
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        n += it->path().filename().string()[0] != '.';
    return n;
}

std::vector<std::string> namesIn(const std::string &folder)
{
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(std::filesystem::u8path(folder), ec), end; !ec && it != end;
         it.increment(ec))
        names.push_back(it->path().filename().u8string());
    // Sorted bytewise, which gives readFilesNamed its order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFilesNamed(const std::string &folder, const std::string &prefix, const std::string &suffix)
{
    std::string bytes;
    for (const std::string &name : namesIn(folder)) {
        // The size check comes first so the suffix offset cannot underflow: prefix "a" and suffix
        // ".log" match "a.log" but not "a".
        if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            bytes += readFileOrEmpty(withSeparators(folder + "/" + name));
    }
    return bytes;
}

} // namespace testsupport
