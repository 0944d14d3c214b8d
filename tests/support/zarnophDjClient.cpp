/*
 * Builds and reads the byte frames a DJ client exchanges with the server. The static helpers make
 * frames, enciphered credentials and metadata fragments as plain strings, which sendRaw or dripRaw
 * then send. readReply collects incoming bytes in m_pending and cuts whole frames from the front,
 * keeping any surplus for the next call. login and request combine sending one text frame with
 * reading one reply, and streamAudio paces frames against a fixed start time.
 */
#include "support/zarnophDjClient.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace testsupport {

namespace {

// Writes the value big-endian, high byte first, as every header number on the wire is written.
void put16(std::string &out, uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

uint32_t get32(const std::string &bytes, std::size_t at)
{
    uint32_t v = 0;
    // Reads four bytes at at big-endian. The caller must ensure at + 4 is within bytes.
    for (std::size_t i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

} // namespace

std::string zarnophDjClient::frame(uint16_t type, const std::string &payload)
{
    return frame(type, payload, static_cast<uint16_t>(payload.size()));
}

std::string zarnophDjClient::frame(uint16_t type, const std::string &payload, uint16_t length)
{
    // The sync byte and then the reserved zero byte. With the three-argument form, length may
    // differ from the real payload size, which is how malformed headers are produced.
    std::string out("\x5A", 1);
    out += '\0';
    put16(out, type);
    put16(out, length);
    return out + payload + std::string(1, '\0');
}

std::string zarnophDjClient::encipher(const std::string &text, const std::string &key)
{
    // The key is cut or zero-padded to exactly 16 bytes, giving four big-endian words.
    std::string k = key.substr(0, 16);
    k.resize(16, '\0');
    const uint32_t words[4] = {get32(k, 0), get32(k, 4), get32(k, 8), get32(k, 12)};
    std::string data = text;
    // The text is zero-padded to whole 8-byte blocks. A 5-byte user becomes one block and 16 hex
    // digits, while an empty text gives an empty string.
    data.resize((data.size() + 7) / 8 * 8, '\0');
    std::string hex;
    // This holds 16 hex digits plus the terminating NUL.
    char digits[20];
    for (std::size_t at = 0; at < data.size(); at += 8) {
        uint32_t y = get32(data, at), z = get32(data, at + 4), sum = 0;
        for (int round = 0; round < 32; ++round) {
            y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + words[sum & 3]);
            sum += 0x9E3779B9u;
            z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + words[(sum >> 11) & 3]);
        }
        std::snprintf(digits, sizeof digits, "%08x%08x", y, z);
        hex += digits;
    }
    return hex;
}

std::string zarnophDjClient::fragment(uint16_t id, uint16_t span, uint16_t index, const std::string &piece)
{
    std::string out;
    put16(out, id);
    put16(out, span);
    put16(out, index);
    return out + piece;
}

std::vector<std::string> zarnophDjClient::fragments(uint16_t id, const std::string &xml, uint16_t span)
{
    std::vector<std::string> out;
    // Each piece is the size rounded up. For 10 bytes and span 3 the pieces are 4, 4 and 2 bytes.
    // For 2 bytes and span 3 they are 1, 1 and empty, so exactly span fragments are always
    // produced.
    const std::size_t piece = (xml.size() + span - 1) / span;
    for (uint16_t i = 0; i < span; ++i)
        out.push_back(fragment(id, span, static_cast<uint16_t>(i + 1),
                               i * piece < xml.size() ? xml.substr(i * piece, piece) : std::string()));
    return out;
}

zarnophDjClient::reply zarnophDjClient::readReply(std::chrono::milliseconds wait)
{
    // One deadline covers all the reads, so several partial reads cannot stretch the total wait
    // beyond the wait given.
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (m_pending.size() >= 6) {
            // The length is bytes 4–5 of the header, and a whole frame is 6 header bytes, the
            // payload and 1 terminator byte.
            const std::size_t length = (static_cast<unsigned char>(m_pending[4]) << 8) |
                                       static_cast<unsigned char>(m_pending[5]);
            if (m_pending.size() >= length + 7) {
                reply r;
                r.type = static_cast<uint16_t>((static_cast<unsigned char>(m_pending[2]) << 8) |
                                               static_cast<unsigned char>(m_pending[3]));
                r.text = m_pending.substr(6, length);
                // When the payload is all zeros, find_last_not_of gives npos and npos + 1 wraps to
                // 0, so the text becomes empty.
                r.text.erase(r.text.find_last_not_of('\0') + 1);
                // Only this frame is removed, and later bytes stay pending for the next call.
                m_pending.erase(0, length + 7);
                return r;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return reply();
        const std::string more = m_link.readAtLeast(1, left);
        // A read that brings nothing ends the wait early with an empty reply whose type is 0.
        if (more.empty())
            return reply();
        m_pending += more;
    }
}

std::string zarnophDjClient::request(uint16_t type, const std::string &text)
{
    if (!sendText(type, text))
        return std::string();
    return readReply().text;
}

std::string zarnophDjClient::login(const std::string &user, const std::string &password, bool ciphered)
{
    std::string name = user, secret = password;
    if (ciphered) {
        // The key request is answered as "ACK:<key>". Any other answer, including "" on timeout,
        // is returned as the login's result without logging in.
        const std::string answer = request(0x1009, "2.1");
        if (answer.rfind("ACK:", 0) != 0)
            return answer;
        const std::string key = answer.substr(4);
        name = encipher(user, key);
        secret = encipher(password, key);
    }
    // Sends version 2.1 with stream ID 1, followed by the plain or hex-enciphered user and
    // password.
    return request(0x1001, "2.1:1:" + name + ":" + secret);
}

bool zarnophDjClient::streamAudio(const std::string &bytes, int bitsPerSecond, uint16_t type, std::size_t frameBytes)
{
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += frameBytes) {
        const std::size_t n = std::min(frameBytes, bytes.size() - at);
        if (!sendRaw(frame(type, bytes.substr(at, n))))
            return false;
        // Sleeps until the time at which the bytes sent so far are due from start, so late sends
        // do not pile up delay. At 128000 bit/s, each 4096-byte frame is due 256 ms after the
        // previous one.
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(
                                                  (at + n) * 8 * 1000000.0 / bitsPerSecond)));
    }
    return true;
}

} // namespace testsupport
