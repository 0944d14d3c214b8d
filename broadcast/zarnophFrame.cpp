/*
 * Builds and reads Zarnoph frames and the 2.1 login cipher. Senders build the 6-byte header with
 * frameHeader, wrap a payload with frame, and put fragmentHeader in front of each metadata piece.
 * A frameReader collects one incoming frame into its fixed array. It checks the header once the
 * header is whole and the terminator once the frame is, and parseReply then splits the finished
 * reply into fields. fragmentAssembly rebuilds a title spread over up to 32 fragments, and the
 * XTEA helpers turn a credential into hex text and back, using a key cut or padded to 128 bits.
 */
#include "broadcast/zarnophFrame.h"

#include "foundation/socketSystem.h"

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

// Copies at most 16 key bytes into a zeroed array, so a short key reads as zero-padded words and a
// longer one is cut; a 5-byte key fills the first word and only the top byte of the second.
void keyWords(const std::string &key, uint32_t k[4]) {
    unsigned char bytes[16] = {};
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): 16 key bytes, zero-padded
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 16));
    for (int i = 0; i < 4; ++i)
        k[i] = readBE32(bytes + 4 * i);
}

// One word of a DJ login field: up to 8 hex digits, read up to the first
// character that is none.
uint32_t hexWord(const char *p) {
    // Builds the value one digit at a time, most significant digit first, so "1f" gives 31; it
    // reads at most 8 characters, and its caller pads the text so all 8 are in bounds.
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        const int digit = hexValue(p[i]);
        if (digit < 0)
            break;
        v = v * 16 + static_cast<uint32_t>(digit);
    }
    return v;
}

} // namespace

std::string frameHeader(uint16_t type, std::size_t length) {
    std::string h;
    h += static_cast<char>(syncByte);
    // The second header byte is reserved and written here as zero.
    h += '\0';
    putWord16(h, type);
    putWord16(h, static_cast<uint16_t>(length));
    return h;
}

std::string frame(uint16_t type, const std::string &payload) {
    // The terminator follows the payload but is not counted in the length field, so a 10-byte
    // payload makes a 17-byte frame.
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
    // Until the header is whole, only the rest of its 6 bytes is asked for. After that the frame's
    // full size is the length field plus 7, less what is already held: length 100 with 30 bytes
    // held wants 77.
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
    // The header is checked only on the call that completes it, so each frame is checked once.
    // Refusing a length above 16377 before any payload byte is taken keeps the whole frame within
    // the 16384-byte array (16377 + 7).
    if (!hadHeader && m_count >= headerSize) {
        if (static_cast<uint8_t>(m_data[0]) != syncByte)
            failure = "Bad packet. no sync byte";
        else if (readWord16(m_data + 4) > maxPayload)
            failure = "Payload is larger than allowed maximum";
    }
    // complete() holds only once wanted() is 0, so the byte checked here is the terminator's
    // position.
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
    // Cleared on every call, so socketError only ever reports the receive that made this call
    // throw.
    m_socketError.clear();
    // Asking for no more than wanted() keeps one receive from taking bytes that belong to the next
    // frame.
    const long n = socketOps::receiveBytes(socket, m_data + m_count, wanted(), 0);
    if (n == 0)
        throw std::runtime_error("Server went away");
    if (n < 0) {
        const int code = socketOps::lastErrorCode();
        // A would-block error is not a failure: false tells the caller to wait for the socket and
        // call again.
        if (socketOps::retryLater(code))
            return false;
        m_socketError = socketOps::errorText(code);
        throw std::runtime_error("Socket read error");
    }
    took(static_cast<std::size_t>(n));
    return complete();
}

std::vector<std::string> parseReply(const char *data, std::size_t length, uint16_t &type) {
    if (length < headerSize)
        throw std::runtime_error("Zarnoph response message is too short");
    // The type is stored before the length checks, so the caller has it even when one of them
    // throws.
    type = readWord16(data + 2);
    const std::size_t n = readWord16(data + 4);
    if (length < n + frameOverhead)
        throw std::runtime_error("Zarnoph response message is shorter than header indicates");
    if (data[headerSize + n] != '\0')
        throw std::runtime_error("Zarnoph response message is not null terminated");
    const char *text = data + headerSize;
    // The text stops at the first zero byte inside the payload, so a payload "ACK:16377\0" (n =
    // 10) gives the text "ACK:16377".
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
    // A text ending in ':' already leaves an empty last field from the loop, so "ACK:" gives
    // {"ACK", ""} and nothing more is added.
    if (!reply.empty() && reply.back() != ':')
        fields.emplace_back();
    return fields;
}

fragmentAssembly::result fragmentAssembly::add(const fragmentFields &f, const char *data, std::size_t length,
                                               std::string &text) {
    if (f.span < 1 || f.span > maxFragments)
        return spanOutOfRange;
    if (f.index < 1 || f.index > maxFragments)
        return indexOutOfRange;
    if (f.index > f.span)
        return indexOverSpan;
    // A fragment with another span or id, or one landing on a slot already filled, clears every
    // slot, and the new message starts from it.
    if (m_slots.size() != f.span || m_id != f.id || m_filled[f.index - 1]) {
        m_slots.assign(f.span, std::string());
        m_filled.assign(f.span, false);
    }
    m_id = f.id;
    std::string &slot = m_slots[f.index - 1];
    slot.assign(data, length);
    // Trailing zero bytes are dropped; a fragment made only of zeros becomes empty, because npos +
    // 1 wraps to 0.
    slot.erase(slot.find_last_not_of('\0') + 1);
    m_filled[f.index - 1] = true;
    // The message completes only when every slot of the span is filled, in whatever order the
    // fragments arrived.
    for (const bool filled : m_filled)
        if (!filled)
            return incomplete;
    text.clear();
    for (const std::string &piece : m_slots)
        text += piece;
    return complete;
}

uint32_t readBE32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void writeBE32(uint32_t v, unsigned char *p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void xteaEncipher(uint32_t v[2], const uint32_t k[4], unsigned rounds) {
    uint32_t y = v[0], z = v[1], sum = 0;
    for (unsigned i = 0; i < rounds; ++i) {
        // Each round mixes one half into the other with a key word chosen by the running sum,
        // taken before the sum advances for y and after it for z.
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + k[sum & 3]);
        sum += delta;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + k[(sum >> 11) & 3]);
    }
    v[0] = y;
    v[1] = z;
}

void xteaDecipherBlock(uint32_t v[2], const uint32_t k[4], unsigned rounds) {
    // delta * rounds wraps modulo 2^32, which gives the sum the encipher loop ended on, so the
    // rounds can be undone in reverse.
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
    // Pads with zero bytes to a multiple of 8: 13 bytes become 16, which gives 32 hex digits.
    padded.append((8 - padded.size() % 8) % 8, '\0');
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(padded.size() * 2);
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        const auto *p = reinterpret_cast<const unsigned char *>(padded.data() + i);
        uint32_t v[2] = {readBE32(p), readBE32(p + 4)};
        xteaEncipher(v, k, 32);
        unsigned char block[8];
        writeBE32(v[0], block);
        writeBE32(v[1], block + 4);
        for (unsigned char b : block) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

std::string xteaDecipherHex(const std::string &hex, const std::string &key) {
    uint32_t k[4];
    keyWords(key, k);
    std::string padded = hex;
    // Pads with '0' to a multiple of 16 characters: 20 characters become 32, which is two blocks.
    padded.append((16 - padded.size() % 16) % 16, '0');
    std::string out;
    for (std::size_t i = 0; i < padded.size(); i += 16) {
        uint32_t v[2] = {hexWord(padded.data() + i), hexWord(padded.data() + i + 8)};
        xteaDecipherBlock(v, k, 32);
        for (const uint32_t word : v) {
            unsigned char bytes[4];
            writeBE32(word, bytes);
            for (const unsigned char b : bytes) {
                // A zero byte ends only its own word; the next word's bytes are still read, so
                // zero padding at the end of the text disappears.
                if (b == 0)
                    break;
                out += static_cast<char>(b);
            }
        }
    }
    return out;
}

} // namespace zarnoph
