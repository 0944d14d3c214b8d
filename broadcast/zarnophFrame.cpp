#include "broadcast/zarnophFrame.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/socketOps.h"
#include "foundation/urlCoding.h"

namespace zarnoph {

namespace {

constexpr uint32_t delta = 0x9E3779B9u;

void putWord16(std::string &out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xFF);
}

uint32_t word32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void putWord32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void keyWords(const std::string &key, uint32_t k[4]) {
    unsigned char bytes[16] = {};
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 16));
    for (int i = 0; i < 4; ++i)
        k[i] = word32(bytes + 4 * i);
}

} // namespace

std::string frameHeader(uint16_t type, std::size_t length) {
    std::string h;
    h += static_cast<char>(syncByte);
    h += '\0';
    putWord16(h, type);
    putWord16(h, static_cast<uint16_t>(length));
    return h;
}

std::string frame(uint16_t type, const std::string &payload) {
    return frameHeader(type, payload.size()) + payload + std::string(1, '\0');
}

std::string fragmentHeader(uint16_t id, uint16_t span, uint16_t index) {
    std::string h;
    putWord16(h, id);
    putWord16(h, span);
    putWord16(h, index);
    return h;
}

fragmentFields readFragmentHeader(const char *p) {
    fragmentFields f;
    f.id = readWord16(p);
    f.span = readWord16(p + 2);
    f.index = readWord16(p + 4);
    return f;
}

uint16_t readWord16(const char *p) {
    return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

std::size_t frameReader::wanted() const {
    if (m_count < headerSize)
        return headerSize - m_count;
    return readWord16(m_data + 4) + frameOverhead - m_count;
}

std::size_t frameReader::feed(const char *data, std::size_t length) {
    const std::size_t n = std::min(length, wanted());
    std::memcpy(m_data + m_count, data, n);
    took(n);
    return n;
}

void frameReader::took(std::size_t n) {
    const bool hadHeader = m_count >= headerSize;
    m_count += n;
    // A failure leaves the reader empty, so it never indexes by a bad header.
    const char *failure = nullptr;
    if (!hadHeader && m_count >= headerSize) {
        if (static_cast<uint8_t>(m_data[0]) != syncByte)
            failure = "Bad packet. no sync byte";
        else if (readWord16(m_data + 4) > maxPayload)
            failure = "Payload is larger than allowed maximum";
    }
    if (failure == nullptr && complete() && m_data[m_count - 1] != '\0')
        failure = "Packet is not null terminated";
    if (failure != nullptr) {
        m_count = 0;
        throw std::runtime_error(failure);
    }
}

bool frameReader::readStep(int socket) {
    if (complete())
        return true;
    const ssize_t n = ::recv(socket, m_data + m_count, wanted(), 0);
    if (n == 0)
        throw std::runtime_error("Server went away");
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            socketOps::waitForSocket(socket, true, false, 10);
            return false;
        }
        throw std::runtime_error("Socket read error");
    }
    took(static_cast<std::size_t>(n));
    return complete();
}

std::vector<std::string> parseReply(const char *data, std::size_t length, uint16_t &type) {
    if (length < headerSize)
        throw std::runtime_error("Zarnoph response message is too short");
    type = readWord16(data + 2);
    const std::size_t n = readWord16(data + 4);
    if (length < n + frameOverhead)
        throw std::runtime_error("Zarnoph response message is shorter than header indicates");
    if (data[headerSize + n] != '\0')
        throw std::runtime_error("Zarnoph response message is not null terminated");
    const char *text = data + headerSize;
    const std::string reply(text, std::find(text, text + n, '\0'));

    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = reply.find(':', start);
        if (colon == std::string::npos) {
            fields.push_back(reply.substr(start));
            break;
        }
        fields.push_back(reply.substr(start, colon - start));
        start = colon + 1;
    }
    if (!reply.empty() && reply.back() != ':')
        fields.emplace_back();
    return fields;
}

void xteaEncipher(uint32_t v[2], const uint32_t k[4], unsigned rounds) {
    uint32_t y = v[0], z = v[1], sum = 0;
    for (unsigned i = 0; i < rounds; ++i) {
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + k[sum & 3]);
        sum += delta;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + k[(sum >> 11) & 3]);
    }
    v[0] = y;
    v[1] = z;
}

void xteaDecipher(uint32_t v[2], const uint32_t k[4], unsigned rounds) {
    uint32_t y = v[0], z = v[1], sum = delta * rounds;
    for (unsigned i = 0; i < rounds; ++i) {
        z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + k[(sum >> 11) & 3]);
        sum -= delta;
        y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + k[sum & 3]);
    }
    v[0] = y;
    v[1] = z;
}

std::string xteaEncipherToHex(const std::string &data, const std::string &key) {
    uint32_t k[4];
    keyWords(key, k);
    std::string padded = data;
    padded.append((8 - padded.size() % 8) % 8, '\0');
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(padded.size() * 2);
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        const auto *p = reinterpret_cast<const unsigned char *>(padded.data() + i);
        uint32_t v[2] = {word32(p), word32(p + 4)};
        xteaEncipher(v, k, 32);
        unsigned char block[8];
        putWord32(block, v[0]);
        putWord32(block + 4, v[1]);
        for (unsigned char b : block) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

bool readHex(const std::string &hex, std::string &out) {
    if (hex.size() % 2 != 0)
        return false;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    out = bytes;
    return true;
}

bool xteaDecipherFromHex(const std::string &hex, const std::string &key, std::string &out) {
    std::string bytes;
    if (hex.size() % 16 != 0 || !readHex(hex, bytes))
        return false;
    uint32_t k[4];
    keyWords(key, k);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        auto *p = reinterpret_cast<unsigned char *>(&bytes[i]);
        uint32_t v[2] = {word32(p), word32(p + 4)};
        xteaDecipher(v, k, 32);
        putWord32(p, v[0]);
        putWord32(p + 4, v[1]);
    }
    while (!bytes.empty() && bytes.back() == '\0')
        bytes.pop_back();
    out = bytes;
    return true;
}

} // namespace zarnoph
