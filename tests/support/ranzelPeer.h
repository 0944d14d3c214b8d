#pragma once
// A Ranzel 1 streaming server for tests, benchmarks and the demo: the server
// side of the source protocol and of its title updates.
//
// Source connections come in on port + 1: the server reads the password
// line, answers "OK2", "icy-caps:11" and an empty line (or "invalid
// password" and closes when the password is wrong), reads the header block
// up to its empty line and then records every audio byte into a file per
// connection ("stream-<n>.mp3", ".aac" or ".bin" after the content type) in
// the record folder, noting when the bytes arrived.
//
// On the port itself it answers HTTP/1.0 requests: "GET /admin.cgi?pass=..
// &mode=updinfo&song=.." gets 200 and is recorded with its arrival time (401
// for a wrong password, also recorded); any other GET is a listener, who is
// sent the audio of the newest live source connection as it arrives ("/" or
// "/listen"), or of connection n ("/listen/<n>").
//
// Listeners that send "Icy-MetaData:1" get "icy-metaint:<n>" and, every n
// audio bytes, a title block "StreamTitle='<title>';" padded with NULs: the
// first block carries the current title (the latest accepted title update,
// else options.servedTitle), later ones are empty (length 0) until it
// changes. With options.servedFile set, that file, looped and paced at
// servedBitRate, is the live stream while no source is connected.
//
// A listener's path picks a misbehaviour, so that one peer serves every
// case of a relay client:
//   /redirect?to=<url>   302 to the url            /redirect-self  302 to itself
//   /redirect-bare       302 without Location      /icy, /http11   "ICY 200 OK", "HTTP/1.1 200 OK"
//   /long-head           a head of more than 10 KiB
//   /silent              the head, then nothing
//   /metaint/<v>         "icy-metaint:<v>" and no title blocks
//   /big-block           title blocks of length byte 255
//   /close/<n>           close after n stream bytes
//   /redirect-upper?to=<url>  302 with "LOCATION: <url>" (the url may be relative)
// Other paths than these, "/", "/listen" and "/listen/<n>" get a 404. The
// query of a listener's path adds to it:
//   type=<content type>  the Content-Type sent ("audio%2Fmpeg%3B%20charset%3Dutf-8")
//   chunked=1            "HTTP/1.1 200 OK", "Transfer-Encoding: chunked" and the
//                        stream in chunks
//   trickle=1            the stream paced at the trickle rate (setTrickle), the
//                        rest kept back
//   hold=<n>             n stream bytes, then nothing with the line held open
//   repeat=1             every title block carries the current title, as some
//                        servers send it
//
// It can misbehave on request (for connections accepted afterwards): close
// without a reply to the password, answer in pieces, never answer, answer an
// endless line, stop reading after the header block, close after a number of
// audio bytes, make its receive buffer a little smaller while it reads on,
// read more slowly than the stream comes.
//
// Plain POSIX and C++: it depends on nothing of the program. One thread runs
// one poll() loop over every socket (the loop of peerServer.h); the
// accessors are thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

enum class ranzelMisbehaviour {
    none,
    refusePassword,  // close at once after the password line, no reply
    replyInPieces,   // send the reply a few bytes at a time with pauses
    neverAnswer,     // read the password line and say nothing, ever
    overlongLine,    // answer a line of 8192 bytes without a line end
    stopReading,     // read the header block, then never read again
    closeMidStream,  // close after closeAfterBytes audio bytes
    shrinkBuffer,    // read all as it comes; after shrinkAfterBytes audio bytes set
                     // the receive buffer to shrunkBufferBytes (a little less than a
                     // socket starts with): the window narrows by a few KiB and stays
    slowReading,     // after the header block read at most slowReadBytes once a second
};

// Parses the names used on the command line ("none", "refuse-password",
// "reply-in-pieces", "never-answer", "overlong-line", "stop-reading",
// "close-mid-stream", "shrink-buffer", "slow-reading"); false for any other text.
bool parseRanzelMisbehaviour(const std::string &text, ranzelMisbehaviour &out);

struct ranzelPeerOptions {
    std::string bindAddress = "127.0.0.1";
    int port = 0;                 // the admin port; sources on port + 1; 0: pick free ports
    std::string password = "changeme";
    std::string recordDir;        // where the audio files go; empty: nothing written
    ranzelMisbehaviour misbehaviour = ranzelMisbehaviour::none;
    uint64_t closeAfterBytes = 65536;  // for closeMidStream
    uint64_t shrinkAfterBytes = 40000; // for shrinkBuffer: 10 s of a 32 kbit/s stream
    static constexpr int shrunkBufferBytes = 60000;
    std::size_t slowReadBytes = 2000;  // for slowReading: half of a 32 kbit/s stream
    // Time stamp of title updates, in microseconds (default: the system's
    // wall clock). A test may pass the program's clock.
    std::function<int64_t()> wallClock;
    // Served to listeners while no source is connected; empty: nothing.
    std::string servedFile;
    std::string servedContentType = "audio/mpeg";
    int servedBitRate = 128;  // kbit/s, the pace of the served file
    int announcedBitRate = 0; // kbit/s in the icy-br header; 0: servedBitRate
    std::string servedTitle;  // before the first title update
    int metaInterval = 16000; // stream bytes between title blocks
    // Title updates while no source streams are refused (400), as a server
    // refuses them for a mount that has no source.
    bool titlesNeedSource = false;
};

// One source connection as the server saw it.
struct ranzelSourceConnection {
    int index = 0;                     // 1, 2, ... in order of acceptance
    int64_t acceptedMicroseconds = 0;  // by options.wallClock
    std::string passwordLine;          // the line received, without its line end
    bool passwordAccepted = false;
    std::string headerBlock;           // the bytes of the header block, "\r\n\r\n" included
    std::vector<std::string> headerLines;  // the block's lines without line ends
    std::string contentType;           // after "content-type:", empty before the header
    std::string audioFile;             // the recording, empty when none is written
    uint64_t audioBytes = 0;
    uint64_t shrunkAtBytes = 0;        // audio bytes when the receive buffer was made smaller; 0: never
    // (steady milliseconds, audio bytes so far) after every read of audio.
    std::vector<std::pair<int64_t, uint64_t>> arrivals;
    bool open = true;
};

// The audio bit rate a connection received between from and to seconds after
// its first audio arrived.
double bitsPerSecond(const ranzelSourceConnection &c, double from, double to);

// One request on the admin port to /admin.cgi.
struct ranzelTitleUpdate {
    int64_t arrivalMicroseconds = 0;   // by options.wallClock
    std::string request;               // the whole request head as received
    std::string pass;                  // decoded
    std::string mode;                  // decoded
    std::string song;                  // decoded: what listeners see
    std::string rawSong;               // as sent, still escaped
    std::string userAgent;
    int status = 0;                    // 200, 401 or 400 (no source) as answered
};

// The updates without those that repeat the song of the update before: the
// program sends the song on air again when a stream comes up, which may
// follow that song's own update closely.
std::vector<ranzelTitleUpdate> withoutRepeats(const std::vector<ranzelTitleUpdate> &titles);

class ranzelPeer {
public:
    // Binds both ports and starts serving; throws std::runtime_error when a
    // port cannot be bound.
    explicit ranzelPeer(const ranzelPeerOptions &options);
    // Stops serving and closes every socket.
    ~ranzelPeer();
    ranzelPeer(const ranzelPeer &) = delete;
    ranzelPeer &operator=(const ranzelPeer &) = delete;

    int port() const { return m_port; }
    int sourcePort() const { return m_port + 1; }

    // For connections accepted from now on.
    void setMisbehaviour(ranzelMisbehaviour m, uint64_t closeAfterBytes = 65536);
    void setPassword(const std::string &password);
    // The rate, in bytes a second, of the listeners that asked to trickle
    // (0: as fast as the stream comes, what was kept back at once), for
    // those connected and those to come.
    void setTrickle(int bytesPerSecond);

    // Closes both listening sockets and every connection (as a server that
    // dies would); the records stay.
    void stop();
    // Listens again on the same ports (as a server that comes back).
    void restart();

    std::vector<ranzelSourceConnection> connections() const;
    std::vector<ranzelTitleUpdate> titles() const;
    // The request heads of listeners (every GET but /admin.cgi), in order.
    std::vector<std::string> listenerRequests() const;
    // Source connections whose header block arrived.
    int streamingConnections() const;

    // Bounded waits (real time, stretched by timeScale()); true when the
    // condition came true.
    bool waitForConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitForAudio(int connectionIndex, uint64_t bytes,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitForTitles(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds limit) const;

    // Called (on the server's thread) after each title update is recorded.
    void onTitle(const std::function<void(const ranzelTitleUpdate &)> &f);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
    int m_port = 0;
};

} // namespace testsupport
