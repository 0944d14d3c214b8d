#pragma once
// The Zarnoph 2.0/2.1 wire format, shared by every side that speaks it (the
// broadcaster to a server, a relay reading a Zarnoph-framed source, the
// program's own Zarnoph DJ server): frames, replies, metadata fragments and
// the XTEA cipher that hides the 2.1 login.
//
// Frame (numbers big-endian):
//   0x5A 0x00 <type: 2 bytes> <payload length n: 2 bytes> <n bytes> 0x00
// so a frame is n + 7 bytes and at most 16384; n is at most 16377. A payload
// "with zero" ends with a 0x00 that is counted in n, before the terminator.
//
// A reply's payload is a text of ':'-separated fields, the first "ACK" or
// "NAK"; see parseReply for the exact split.
//
// Everything here is free of shared state and safe from any thread; a
// frameReader belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/buffer.h"
#include "foundation/circularBuffer.h"

namespace zarnoph {

constexpr uint8_t syncByte = 0x5A;
constexpr std::size_t headerSize = 6;
constexpr std::size_t frameOverhead = 7;      // header and terminator
constexpr std::size_t maxFrameSize = 16384;   // one receive buffer
constexpr int32_t maxPayload = 16377;
constexpr std::size_t fragmentHeaderSize = 6;

// Message types.
enum messageType : uint16_t {
    authenticate = 0x1001,
    broadcastSetup = 0x1002,
    bufferSize = 0x1003,
    standby = 0x1004,
    terminate = 0x1005,             // a DJ ends the session
    flushMetadata = 0x1006,
    listenerAuthentication = 0x1007,  // a DJ's listener check, answered but not acted on
    payloadSize = 0x1008,
    cipherKey = 0x1009,
    mimeType = 0x1040,
    specialFileAnnounce = 0x1050,
    specialFileData = 0x1051,
    icyName = 0x1100,
    icyGenre = 0x1101,
    icyUrl = 0x1102,
    icyPub = 0x1103,
    songMetadata = 0x3901,   // song-form XML, in fragments
    frameMetadata = 0x3902,  // frame-form XML, in fragments
    audioMpeg = 0x7000,
    audioVlb = 0x8000,
    audioAacOther = 0x8001,  // an AAC class some servers announce; relayed as AAC
    audioAac = 0x8003,
    audioOgg = 0x8004,
};

// Every type above this one is audio of some class, whatever the class.
constexpr uint16_t lastNonAudioType = 0x6FFF;

// The 6 header bytes of a frame with a payload of length bytes.
std::string frameHeader(uint16_t type, std::size_t length);

// A whole frame: header, payload, terminator.
std::string frame(uint16_t type, const std::string &payload);

// The 6-byte sub-header of one metadata fragment.
std::string fragmentHeader(uint16_t id, uint16_t span, uint16_t index);

// The fields of a fragment sub-header read from its 6 bytes at p.
struct fragmentFields {
    uint16_t id = 0;
    uint16_t span = 0;   // fragments in the whole message
    uint16_t index = 0;  // this fragment's place, counted from 1
};
fragmentFields readFragmentHeader(const char *p);

// One metadata message being collected from its fragments: a fragment that
// does not continue it (another id or span, or an index already filled)
// starts it anew. The fragments stay after the message is complete, so a
// repeat of one of them starts the next message.
class fragmentAssembly {
public:
    enum result {
        spanOutOfRange,   // span not 1 to 32: ignored
        indexOutOfRange,  // index not 1 to 32: ignored
        indexOverSpan,    // index greater than span: ignored
        incomplete,       // stored; fragments still missing
        complete,         // stored; text holds the message, joined in index order
    };

    // Takes one fragment (its 6-byte sub-header read into f, then its text,
    // whose trailing zero bytes are dropped).
    result add(const fragmentFields &f, const char *data, std::size_t length, std::string &text);

    // At most this many fragments make one message.
    static constexpr uint16_t maxFragments = 32;

private:
    int32_t m_id = -1;
    std::vector<std::string> m_slots;
    std::vector<bool> m_filled;
};

// The big-endian 16-bit number at p (frame type and length fields).
uint16_t readWord16(const char *p);

// Appends one frame to out; throws the buffer's overflow error (nothing
// written) when it does not fit. The payload length is not checked against a
// negotiated maximum: callers cut their payloads.
template <typename LOCK>
void writeFrame(buffer<char, LOCK> &out, uint16_t type, const char *payload, std::size_t length) {
    std::string f = frameHeader(type, length);
    f.append(payload, length);
    f += '\0';
    out.writeTHROW(f.data(), f.size());
}

// Appends one frame whose payload is the next length bytes of ring, moved
// straight out of it. Throws std::runtime_error logPrefix + "Could not fully
// load data from circular buffer. Internal error." when the ring gives fewer
// (the buffer then holds a broken frame: clear it), and the buffer's
// overflow error when the frame does not fit.
template <typename LOCK, typename RLOCK>
void writeFrameFromRing(buffer<char, LOCK> &out, uint16_t type, circularBuffer<char, RLOCK> &ring,
                        std::size_t length, const std::string &logPrefix) {
    if (length + frameOverhead > out.capacity() - out.stored())
        throw std::runtime_error(std::string("writeTHROW") + " overflow error.");
    const std::string header = frameHeader(type, length);
    out.writeTHROW(header.data(), header.size());
    if (out.appendFromRing(ring, length) != length)
        throw std::runtime_error(logPrefix + "Could not fully load data from circular buffer. Internal error.");
    out.writeTHROW("", 1);
}

// Collects one frame from a stream of bytes: a header, then the payload and
// the terminator. Throws std::runtime_error with:
//   "Bad packet. no sync byte"               first byte not 0x5A
//   "Payload is larger than allowed maximum" length field above 16377, before
//                                            any payload byte is taken
//   "Packet is not null terminated"          last byte not 0x00
// and, from a socket, "Server went away" (orderly close) or "Socket read
// error". The reserved byte is not checked. A failure leaves the reader
// empty.
class frameReader {
public:
    frameReader() = default;
    frameReader(const frameReader &) = delete;
    frameReader &operator=(const frameReader &) = delete;

    // Forgets what was collected (before each expected frame).
    void reset() { m_count = 0; }

    // Bytes still wanted to finish the current step (the header, or the rest
    // of the frame); 0 once the frame is complete.
    std::size_t wanted() const;
    bool complete() const { return m_count >= headerSize && wanted() == 0; }

    // Takes up to wanted() bytes of data; returns how many it took. Feed
    // again until complete(). Checks as bytes arrive.
    std::size_t feed(const char *data, std::size_t length);

    // One receive from a non-blocking socket of at most wanted() bytes,
    // without waiting: with nothing there it returns false at once (the
    // caller waits for the socket). True once the frame is complete.
    bool readStep(int socket);
    // The system's text for the receive error that made readStep throw
    // "Socket read error"; empty after any other end.
    const std::string &socketError() const { return m_socketError; }

    // The frame so far.
    const char *data() const { return m_data; }
    std::size_t size() const { return m_count; }

private:
    void took(std::size_t n);

    char m_data[maxFrameSize];
    std::size_t m_count = 0;
    std::string m_socketError;  // see socketError()
};

// Splits a complete reply frame into its fields; type receives the message
// type whenever the header is there, even when a later check fails. The text
// is the payload up to its first zero byte, split at every ':' (k colons give
// k + 1 fields); a text that is not empty and does not end with ':' gets one
// more empty field. So "ACK" gives {"ACK", ""}, "ACK:16377" gives {"ACK",
// "16377", ""} and "" gives {""}. Throws std::runtime_error "Zarnoph
// response message is too short", "... is shorter than header indicates" or
// "... is not null terminated".
std::vector<std::string> parseReply(const char *data, std::size_t length, uint16_t &type);

// The big-endian 32-bit number at p, and its inverse (most significant byte
// first).
uint32_t readBE32(const unsigned char *p);
void writeBE32(uint32_t v, unsigned char *p);

// XTEA on one 64-bit block v (two words) with a 128-bit key k (four words):
// delta 0x9E3779B9, all arithmetic on unsigned 32-bit words.
void xteaEncipher(uint32_t v[2], const uint32_t k[4], unsigned rounds);
// The inverse, running the rounds backwards from sum = delta * rounds.
void xteaDecipherBlock(uint32_t v[2], const uint32_t k[4], unsigned rounds);

// The 2.1 login form of a credential: the key zero-padded or cut to 16 bytes
// and read as four big-endian words; the data zero-padded to a multiple of 8;
// each 8-byte block (two big-endian words) enciphered with 32 rounds and
// written as 16 lowercase hex digits. Empty data gives "".
std::string xteaEncipherToHex(const std::string &data, const std::string &key);

// The receiving side's inverse, as a DJ login field is read: the text is
// padded with "0" to a multiple of 16 characters; each group of 8 is one
// word, read as hex digits (either case) up to the first other character (a
// group starting with another character reads as 0); each block is
// deciphered with the same key, and of each deciphered word the bytes before
// its first zero byte are kept. Empty text gives "".
std::string xteaDecipherHex(const std::string &hex, const std::string &key);

} // namespace zarnoph
