#pragma once
// A Zarnoph 2.0/2.1 streaming server for tests, benchmarks and the demo: the
// server side of the framed source protocol.
//
// Frames: 0x5A 0x00 <type:2> <length:2> <payload> 0x00, big-endian, payload
// at most 16377 bytes. The peer answers every control request with a frame of
// the same type:
//   0x1009 "2.1"                         -> "ACK:<cipher key>"
//   0x1001 "2.1:<sid>:<hex>:<hex>" (2.1) or "2:<sid>:<user>:<password>" (2.0)
//          -> "ACK:<version>:Allowed", or "NAK:<version>:<reason>" when the
//             stream id, user or password is wrong (2.1 credentials are
//             deciphered with the peer's key)
//   0x1003 "<KB>:0"                      -> "ACK:<KB>"
//   0x1008 "<size>:0"                    -> "ACK:<grant>" (the size asked, or
//                                           the scripted grant)
//   0x1040, 0x1002, 0x1100-0x1103, 0x1006, 0x1004, 0x1050 -> "ACK"
// and takes 0x1051 (file data), 0x3901/0x3902 (title fragments) and audio
// (0x7000, 0x8000, 0x8003, 0x8004) without a reply.
//
// Per connection it records every frame with its arrival time, the audio in
// a file ("zarnoph-<n>.mp3" or ".aac" in the record folder), each title
// reassembled from its fragments, each upload, and the faults it saw: a bad
// sync byte, a reserved byte that is not 0, a length above 16377, a missing
// terminator (each closes the connection, as a server must), and audio
// before the standby reply.
//
// A connection whose first byte is not the sync byte 0x5A is a listener: an
// HTTP GET answered with "content-type: misc/zarnoph" and the zarnoph-*
// headers, then the audio and title frames of the newest streaming source
// connection, or, while there is none and options.servedFile is set, that
// file looped, paced at servedBitRate and cut into frames of
// servedAudioType, with a one-fragment 0x3902 frame of servedTitleXml first
// and after every 16 audio frames. Its path picks a misbehaviour:
//   /junk          junk bytes before the first frame
//   /huge-frame    a frame header of length 65535 and more bytes than any
//                  reader's buffer, before the stream
//   /span/<n>      a title fragment of span n (and index 1) before the stream
//   /index-above   a title fragment whose index is above its span
//   /short-fragment  a title frame shorter than a fragment header
//   /unknown-type  a frame of type 0x1234 before the stream
//   /max-msg/<v>   "zarnoph-max-msg: <v>" (else 16377)
//   /class/<hex>   "zarnoph-class-type: <hex>" (else after servedAudioType)
//
// It replies from a script (for connections accepted afterwards): ACK by
// default, or per message type a NAK, a reply of the wrong type, no reply,
// or garbage; replies whole or in pieces; a chosen payload grant; a close
// after a number of audio bytes, or no more reading after a number.
//
// Plain POSIX and C++ with its own few lines of frame code and XTEA: it
// depends on nothing of the program, so a fault in the program's wire code
// cannot hide on both sides. One thread runs one poll() loop (peerServer.h);
// the accessors are thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

enum class zarnophReply {
    ack,        // the normal answer
    nak,        // "NAK:<reason>" ("NAK:<version>:<reason>" to a login)
    wrongType,  // the normal answer with message type + 1
    silent,     // no answer at all
    garbage,    // bytes that are not a frame
    bareAck,    // "ACK" alone, also where more fields belong
};

// "ack", "nak", "wrong-type", "silent", "garbage", "bare-ack"; false for
// other texts.
bool parseZarnophReply(const std::string &text, zarnophReply &out);

struct zarnophScript {
    std::map<uint16_t, zarnophReply> replies;  // per request type; missing: ack
    std::string nakReason = "Refused by script";
    std::string grant;                // answer to 0x1008; empty: the size asked
    bool replyInPieces = false;       // replies a few bytes at a time, with pauses
    uint64_t closeAfterBytes = 0;     // close after this many audio bytes; 0: never
    uint64_t stopReadingAfterBytes = 0;  // read nothing more after this many; 0: never
    uint64_t closeAfterUploadBytes = 0;  // close after this many file data bytes; 0: never
};

struct zarnophPeerOptions {
    std::string bindAddress = "127.0.0.1";
    int port = 0;  // 0: a free port
    int streamId = 1;
    std::string userId = "source";
    std::string password = "changeme";
    std::string cipherKey = "peerCipherKey123";
    std::string recordDir;  // where the audio goes; empty: nothing written
    zarnophScript script;
    // Served to listeners while no source streams; empty: nothing.
    std::string servedFile;
    uint16_t servedAudioType = 0x7000;  // or 0x8003
    int servedBitRate = 128;            // kbit/s
    std::string servedTitleXml;         // empty: no title frames
};

struct zarnophFrameRecord {
    int64_t steadyMs = 0;
    int64_t wallMicroseconds = 0;
    uint16_t type = 0;
    std::size_t length = 0;
    std::string payload;  // empty for audio and file data
};

struct zarnophTitle {
    int64_t wallMicroseconds = 0;  // when the last fragment arrived
    uint16_t type = 0;             // 0x3901 or 0x3902
    std::string text;
    std::vector<std::size_t> fragmentSizes;  // data bytes per fragment
};

struct zarnophUpload {
    std::string kind;     // "intro" or "backup"
    uint64_t length = 0;  // as announced; 0 clears the file
    std::string data;
    bool refused = false;  // the announcement got a NAK
    bool complete = false;
};

struct zarnophConnection {
    int index = 0;  // 1, 2, ... in order of acceptance
    int64_t acceptedSteadyMs = 0;
    std::string version;     // "2.0" or "2.1", from the login
    std::string loginText;   // the 0x1001 payload as received
    std::string userId, password;  // as the server read them (2.1: deciphered)
    int streamId = 0;
    bool loggedIn = false;
    std::string mimeType;    // 0x1040, without its zero
    bool streaming = false;  // the standby request was answered with ACK
    uint16_t audioType = 0;
    std::string audioFile;
    uint64_t audioBytes = 0;
    std::size_t largestAudioFrame = 0;
    // (steady milliseconds, audio bytes so far) after every audio frame.
    std::vector<std::pair<int64_t, uint64_t>> arrivals;
    std::vector<zarnophFrameRecord> frames;
    std::vector<zarnophTitle> titles;
    std::vector<zarnophUpload> uploads;
    uint64_t uploadBytes = 0;  // file data received in all
    std::vector<std::string> faults;
    bool open = true;
    std::string listenerRequest;  // the request head when a listener connected
};

class zarnophPeer {
public:
    // Binds and starts serving; throws std::runtime_error when the port
    // cannot be bound.
    explicit zarnophPeer(const zarnophPeerOptions &options);
    ~zarnophPeer();
    zarnophPeer(const zarnophPeer &) = delete;
    zarnophPeer &operator=(const zarnophPeer &) = delete;

    int port() const { return m_port; }

    // For connections accepted from now on.
    void setScript(const zarnophScript &script);

    // Closes the listening socket and every connection (a server that dies);
    // the records stay. restart() listens again on the same port.
    void stop();
    void restart();

    std::vector<zarnophConnection> connections() const;

    // Bounded waits (real time, stretched by timeScale()); true when the
    // condition came true.
    bool waitFor(const std::function<bool(const std::vector<zarnophConnection> &)> &pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    bool waitForConnections(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    bool waitForAudio(int connectionIndex, uint64_t bytes,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // Called on the server's thread after each title is reassembled.
    void onTitle(const std::function<void(int connection, const zarnophTitle &)> &f);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
    int m_port = 0;
};

// Whether the server got a frame-form (0x3902) title document holding text.
bool zarnophGotFrameTitle(const zarnophPeer &server, const std::string &text);

} // namespace testsupport
