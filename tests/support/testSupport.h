#pragma once
// Small helpers shared by every test binary: temporary folders, free ports on
// 127.0.0.1, running external tools, and bounded waits.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/socketOps.h"

namespace testsupport {

// Tag bytes: a 32-bit number big-endian, and as an ID3v2 syncsafe number
// (seven bits a byte).
inline std::string be32(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}
inline std::string syncsafe(uint32_t v)
{
    return std::string{static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
                       static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

#ifdef _WIN32
constexpr bool windowsBuild = true;
#else
constexpr bool windowsBuild = false;
#endif

// bytes of an MP3 stream of digital silence (MPEG-1 Layer III, 44.1 kHz,
// 128 kbit/s, frames of 417 bytes, the last one cut at the end): audio that
// decodes, made without any tool, about 26 ms a frame.
std::string silentMp3(std::size_t bytes);

// The text with every "\n" the line end of the files the program writes
// ("\r\n" on Windows).
std::string withLineEnds(const std::string &text);

// What the build expects where the Windows build differs by design (its
// defaults, path separators and line end): `windows` there, `posix` here.
constexpr const char *onPlatform(const char *posix, const char *windows) {
#ifdef _WIN32
    (void)posix;
    return windows;
#else
    (void)windows;
    return posix;
#endif
}

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return m_path; }
    // path() + "/" + name (on Windows every slash a backslash)
    std::string file(const std::string &name) const;
    // Writes bytes to file(name) and returns that path.
    std::string write(const std::string &name, const std::string &bytes) const;

private:
    std::string m_path;
};

// Writes bytes over the file's content in place and sets its modification
// time back to what it was, as an editor's save within the same second of
// the last change leaves it.
void editKeepingTime(const std::string &path, const std::string &bytes);

// Makes a folder (a UTF-8 path) the process's working folder for as long as
// it lives, then returns to the one before; throws when it cannot change.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::string &path);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder &) = delete;
    WorkingFolder &operator=(const WorkingFolder &) = delete;

private:
    std::filesystem::path m_old;
};

// A file no bounded reader takes, for the tables of the readers' tests: a
// pipe no one writes (it would block a plain open) and a device that never
// ends (both not on Windows), a folder, and a file of limit + 1 bytes (sparse:
// it costs no disk space). why is how the reason for the refusal begins.
struct refusedFile {
    std::string label;
    std::string path;
    std::string why;
};
// Makes them in dir under names that begin with prefix and end with suffix.
std::vector<refusedFile> makeRefusedFiles(const TempDir &dir, std::uint64_t limit, const std::string &prefix,
                                          const std::string &suffix);

// Two FLAC files the FLAC decoder refuses, made in dir with sox and flac: one
// of 24 bits a sample and one of garbage behind the FLAC marker. Empty paths
// when sox or flac failed.
struct undecodableFlacs {
    std::string deep;
    std::string garbage;
};
undecodableFlacs makeUndecodableFlacs(const TempDir &dir);

// Makes a folder of that path (UTF-8; its parent must exist); false when it
// cannot.
bool makeFolder(const std::string &path);

// Reads a whole file; throws std::runtime_error when it cannot be opened.
std::string readFile(const std::string &path);
// Reads a whole file; empty when it cannot be opened (not written yet).
std::string readFileOrEmpty(const std::string &path);

// How many entries a folder holds, not counting those whose names begin with
// "." (0 when it cannot be read): to show that nothing was left behind.
int entriesIn(const std::string &folder);

// The names of a folder's entries, hidden ones too, sorted (none when it
// cannot be read).
std::vector<std::string> namesIn(const std::string &folder);

// The contents of the files in folder whose names begin with prefix and end
// with suffix, one after the other in name order.
std::string readFilesNamed(const std::string &folder, const std::string &prefix, const std::string &suffix);

// A TCP port on 127.0.0.1 that was free when asked (bound and closed), below
// the range the system hands out to outgoing connections.
int freeTcpPort();
// The n-th loopback address other than 127.0.0.1 (0: 127.0.0.2, 1:
// 127.0.0.3, ...), for tests that connect from many addresses, as servers
// limit the connections of one address.
std::string loopbackAddress(int n);
// A TCP port on 127.0.0.1 that was free, with the next one free too (for
// servers that listen on a port and the one after it).
int freeTcpPortPair();

// A connected pair of blocking stream sockets: a socket pair on POSIX; on
// Windows, whose sockets come in no pairs, the two ends of one connection
// over 127.0.0.1. False (nothing held) when the system refuses.
bool connectedSockets(socketOps::ownedSocket &first, socketOps::ownedSocket &second);

struct CommandResult {
    int exitCode = -1;   // exit status, or -1 when the command could not run
    std::string output;  // standard output (standard error too when mergeStderr)
};

// Runs a shell command line and captures its output.
CommandResult runCommand(const std::string &commandLine, bool mergeStderr = false);

// The text of the exception f throws, or "(no error)" when it returns.
std::string thrownText(const std::function<void()> &f);

// How many descriptors this process has open (from /proc/self/fd; on
// Windows its handles), to show that nothing leaks one.
int openDescriptors();

#ifndef _WIN32
// What the open descriptors of process pid (0: this one) name, as
// /proc/<pid>/fd shows them (a removed file with " (deleted)" after it).
std::vector<std::string> openFilesOf(int pid = 0);
#endif

// How many times needle occurs in haystack (overlapping occurrences counted).
size_t occurrences(const std::string &haystack, const std::string &needle);

// What ffprobe says of the streams in file: one "key=value" line per entry
// asked for (comma-separated ffprobe stream entries).
std::string probeStreams(const std::string &file,
                         const std::string &entries = "codec_name,sample_rate,channels");

// MPEG-1 layer III frames (128 kbit/s, 44.1 kHz, stereo, 417 bytes each)
// making up bytes bytes (the last one cut short), their payloads counting
// up byte by byte: a stream a DJ's recording takes as audio from its first
// byte.
std::string mpegAudioFrames(std::size_t bytes);

// Seconds of frames whose headers are valid and whose data is random (a
// fixed seed): MPEG-1 layer III at 128 kbit/s, 44.1 kHz, stereo (417 bytes
// each), or AAC-LC in ADTS at 44.1 kHz, stereo (372 bytes each, about
// 128 kbit/s). Junk that only looks like a stream.
std::string mpegFramesOverRandomData(int seconds);
std::string adtsFramesOverRandomData(int seconds);

// True when an executable of that name is on the PATH.
bool haveTool(const std::string &name);

// Connects to 127.0.0.1:port, sends request whole and returns everything the
// peer answers until it closes (or stays silent for 10 s). Empty when the
// connection or the send fails.
std::string tcpExchange(int port, const std::string &request);

// The first lines of a configuration for one orvid run in dir: the log in
// dir/orvid.log only, the playlist file given, priority and archive folders
// and an empty calendar (written here) in dir, an admin port of its own, and
// no DJ or policy servers. The outputs and the rest follow it.
std::string stationConfigLines(const TempDir &dir, const std::string &playlist);

// The lines of output 1: 128 kbit/s MP3 over Ranzel 1 to a test server on
// 127.0.0.1 at port, whose password is "pw".
std::string mp3OutputLines(int port);

// The local time t in strftime's format (such as a calendar file's
// "%Y/%m/%d" and "%H:%M:%S").
std::string localTimeText(std::time_t t, const char *format);

// Sets TZ for the lifetime of the object, then puts the old value back.
class pinnedZone {
public:
    explicit pinnedZone(const char *zone);
    ~pinnedZone();
    pinnedZone(const pinnedZone &) = delete;
    pinnedZone &operator=(const pinnedZone &) = delete;

private:
    // Sets TZ to zone (nullptr: removes it) and lets the C library read it.
    static void setZone(const char *zone);

    bool m_had = false;
    std::string m_old;
};

// How many times longer than usual deadlines in tests may be: the
// ORVID_TEST_TIME_SCALE environment variable (1 when unset or below 1). The
// 32-bit x86 leg sets it, as its programs may run under an emulator.
double timeScale();

// True when the tests run through a user-mode emulator: the
// ORVID_TEST_EMULATOR environment variable is set (not empty), as the 32-bit
// x86 leg sets it where the kernel runs no 32-bit programs. Such an
// emulator hands a system call's answer on only as far as it translates it:
// qemu answers TCP_INFO with its first four bytes, so a program run there
// is not told a server's receive window.
bool emulated();

// How long a test waits for a program or peer to reach a state it must
// reach (before timeScale()): generous, as the machine may be loaded.
constexpr std::chrono::seconds patience{60};

// d stretched by timeScale().
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

// Polls pred every few milliseconds until it holds or scaled(timeout) runs
// out; returns its last value.
bool waitUntil(const std::function<bool()> &pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace testsupport
