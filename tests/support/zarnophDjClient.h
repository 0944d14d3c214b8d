#pragma once
// The DJ's side of the Zarnoph DJ protocol for tests and benchmarks: frames
// "5A 00 type length payload 00" (numbers big-endian) sent to
// 127.0.0.1:<port>, text requests with their trailing zero byte, the login
// plain or enciphered with the key the server hands out (XTEA, 32 rounds,
// the key zero-padded to 16 bytes, each 8-byte block as 16 hex digits),
// metadata cut into fragments sent in any order, and a file streamed in
// audio frames at its bit rate. Anything else goes out raw (junk, bad
// terminators, unknown types, oversize lengths), at once or one byte per
// send; replies are read only when asked for.
//
// Plain POSIX and C++ over the ICY-style DJ client's connection: it depends
// on nothing of the program, so its cipher is its own. Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/djClientPeer.h"

namespace testsupport {

class zarnophDjClient {
public:
    // Connects at once; with fromAddress (a 127.x address) from that address.
    explicit zarnophDjClient(int port, const std::string &fromAddress = std::string())
        : m_link(port, 0, fromAddress)
    {
    }

    bool connected() const { return m_link.connected(); }
    void close() { m_link.close(); }

    // One frame as it goes on the wire; length is the payload's size unless given.
    static std::string frame(uint16_t type, const std::string &payload);
    static std::string frame(uint16_t type, const std::string &payload, uint16_t length);
    // The credential as an enciphering encoder sends it.
    static std::string encipher(const std::string &text, const std::string &key);
    // The payloads of a metadata message cut into span fragments (id, span,
    // index 1..span, then the piece).
    static std::vector<std::string> fragments(uint16_t id, const std::string &xml, uint16_t span);
    // One fragment payload with any header values.
    static std::string fragment(uint16_t id, uint16_t span, uint16_t index, const std::string &piece);

    bool sendRaw(const std::string &bytes) { return m_link.send(bytes); }
    bool dripRaw(const std::string &bytes, std::chrono::milliseconds pause = std::chrono::milliseconds(1))
    {
        return m_link.drip(bytes, pause);
    }
    // A frame whose payload is text + one zero byte.
    bool sendText(uint16_t type, const std::string &text) { return sendRaw(frame(type, text + std::string(1, '\0'))); }

    struct reply {
        uint16_t type = 0;  // 0 when no whole frame came
        std::string text;   // the payload without its trailing zero bytes
    };
    // Reads one reply frame within the wait.
    reply readReply(std::chrono::milliseconds wait = std::chrono::seconds(20));
    // sendText, then the reply's text ("" when none came).
    std::string request(uint16_t type, const std::string &text);

    // Logs in with version 2.1: with ciphered, asks for the key first and
    // enciphers user and password with it. The login's reply text.
    std::string login(const std::string &user, const std::string &password, bool ciphered);
    // Sends a file in audio frames of type, paced to bitsPerSecond.
    bool streamAudio(const std::string &bytes, int bitsPerSecond, uint16_t type = 0x7000,
                     std::size_t frameBytes = 4096);

    bool closedByServer(std::chrono::milliseconds wait = std::chrono::seconds(20))
    {
        return m_link.closedByServer(wait);
    }

private:
    DjClient m_link;
    std::string m_pending;  // bytes read after the last reply
};

} // namespace testsupport
