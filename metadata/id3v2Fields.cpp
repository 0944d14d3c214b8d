#include "metadata/id3v2Fields.h"

#include "foundation/textUtils.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace ID3V2 {

namespace {

bool isCodeLetter(char c) {
    return std::strchr("eusclyb", c) != nullptr && c != 0;
}

// Reads frame bytes. `remaining` is signed on purpose: a string without a
// terminator consumes one byte more than is left, which drives the count
// below zero and ends decoding; every read below is bounded by it.
class byteReader {
public:
    byteReader(const std::uint8_t *data, std::size_t length)
        : m_data(data), m_remaining(static_cast<std::int64_t>(length)) {}

    std::int64_t remaining() const { return m_remaining; }
    // Bytes that may be read now (0 once the count has gone to or below zero).
    std::size_t available() const { return m_remaining > 0 ? static_cast<std::size_t>(m_remaining) : 0; }
    const std::uint8_t *position() const { return m_data + m_pos; }

    // Moves on by `count` bytes: the position never beyond the data, the
    // count by all of them.
    void consume(std::size_t count) {
        m_pos += count < available() ? count : available();
        m_remaining -= static_cast<std::int64_t>(count);
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_pos = 0;
    std::int64_t m_remaining;
};

uniString::utf8 readSingleByteString(byteReader &in, bool utf8) {
    const std::size_t available = in.available();
    const std::uint8_t *start = in.position();
    std::size_t length = 0;
    while (length < available && start[length] != 0)
        ++length;
    uniString::utf32 decoded;
    if (utf8)
        decoded = uniString::utf32::fromUtf8(start, length);
    else
        decoded.assignLatin1(start, length);
    in.consume(length + 1);  // the terminator, even when it was missing
    return decoded.toUtf8();
}

uniString::utf8 readUtf16String(byteReader &in, bool littleEndian) {
    const std::size_t unitsAvailable = in.available() / 2;
    const std::uint8_t *start = in.position();
    std::size_t units = 0;
    while (units < unitsAvailable && (start[2 * units] != 0 || start[2 * units + 1] != 0))
        ++units;
    const uniString::utf32 decoded = uniString::utf32::fromUtf16(start, units, littleEndian);
    in.consume(2 * units + 2);
    return decoded.toUtf8();
}

uniString::utf8 readString(byteReader &in, unsigned encoding) {
    switch (encoding) {
    case 0: return readSingleByteString(in, false);
    case 1: return readUtf16String(in, true);
    case 2: return readUtf16String(in, false);
    case 3: return readSingleByteString(in, true);
    default: throw std::runtime_error("unknown encoding " + std::to_string(encoding));
    }
}

uniString::utf8 readLanguage(byteReader &in) {
    if (in.remaining() < 3)
        throw std::runtime_error("not enough data");
    const std::uint8_t *p = in.position();
    uniString::utf8 language;
    if (p[0] >= 0x30 && p[0] <= 0x7A && p[1] >= 0x30 && p[1] <= 0x7A && p[2] >= 0x30 && p[2] <= 0x7A)
        language.assign(p, 3);
    in.consume(3);
    return language;
}

uniString::utf8 readNumber(byteReader &in) {
    const std::size_t count = in.available();
    const std::uint8_t *p = in.position();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = (value << 8) | p[i];  // with more than eight bytes the leading ones drop out
    in.consume(count);
    return uniString::utf8(std::to_string(value));
}

uniString::utf8 readBase64(byteReader &in) {
    const std::size_t count = in.available();
    std::string text;
    base64Encode(in.position(), count, text);
    in.consume(count);
    return uniString::utf8(text);
}

} // namespace

fieldList decodeFrameFields(const std::uint8_t *data, std::size_t length, const std::string &format) {
    fieldList fields;
    if (format.empty() || length == 0 || data == nullptr)
        return fields;

    byteReader in(data, length);
    // Empty fields are held back until a non-empty one follows: trailing
    // ones are dropped anyway, so a long run of zero bytes in a repeated
    // field costs a count instead of one string per byte.
    std::size_t heldEmpty = 0;
    const auto add = [&](uniString::utf8 value) {
        if (value.empty()) {
            ++heldEmpty;
            return;
        }
        fields.insert(fields.end(), heldEmpty, uniString::utf8());
        heldEmpty = 0;
        fields.push_back(std::move(value));
    };
    unsigned encoding = 0;
    std::size_t i = 0;
    while (i < format.size() && in.remaining() > 0) {
        char code = format[i];
        bool repeat = false;
        if (code == '+') {
            // Act again on the nearest code letter in front, skipping blanks
            // and further "+"; without one the "+" does nothing.
            std::size_t j = i;
            while (j > 0 && (format[j - 1] == ' ' || format[j - 1] == '+'))
                --j;
            code = j > 0 ? format[j - 1] : ' ';
            repeat = isCodeLetter(code);
        }
        switch (code) {
        case 'e':
            encoding = *in.position();
            in.consume(1);
            break;
        case 'u':
            add(readSingleByteString(in, false));
            break;
        case 's':
            add(readString(in, encoding));
            break;
        case 'l':
            add(readLanguage(in));
            break;
        case 'c':
            add(uniString::utf8(std::to_string(static_cast<unsigned>(*in.position()))));
            in.consume(1);
            break;
        case 'y':
            add(readNumber(in));
            break;
        case 'b':
            add(readBase64(in));
            break;
        default:
            break;
        }
        // Every code letter consumes at least one byte, so a repeating "+"
        // always ends when the bytes run out.
        if (!repeat)
            ++i;
    }

    return fields;
}

std::string frameFieldFormat(const std::string &frameId) {
    static const struct {
        const char *id;
        const char *format;
    } formats[] = {
        {"PRIV", "u b"}, {"PCNT", "y"},     {"GEOB", "e u s s b"}, {"UFID", "u b"},
        {"POPM", "u c y"}, {"IPLS", "e s+"}, {"WXXX", "e s u"},     {"WFED", "e s+"},
        {"COMM", "e l s s"}, {"USLT", "e l s s"}, {"APIC", "e u c s b"}, {"MCDI", "b"},
        {"TXXX", "e s s"},
    };
    for (const auto &row : formats)
        if (frameId == row.id)
            return row.format;
    if (!frameId.empty() && frameId[0] == 'T')
        return "e s";
    if (!frameId.empty() && frameId[0] == 'W')
        return "u+";
    throw std::runtime_error("not supported");
}

std::uint32_t readBE32(const std::uint8_t *b) {
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

std::uint32_t readSyncsafe32(const std::uint8_t *b) {
    return (std::uint32_t(b[0]) << 21) | (std::uint32_t(b[1]) << 14) | (std::uint32_t(b[2]) << 7) |
           std::uint32_t(b[3]);
}

std::uint32_t syncsafeFrameSize(std::uint32_t v) {
    return ((v & 0x7F000000u) >> 3) | ((v & 0x7F0000u) >> 2) | ((v & 0x7F00u) >> 1) | (v & 0x7Fu);
}

void writeBE32(std::uint32_t v, std::uint8_t *b) {
    b[0] = static_cast<std::uint8_t>(v >> 24);
    b[1] = static_cast<std::uint8_t>(v >> 16);
    b[2] = static_cast<std::uint8_t>(v >> 8);
    b[3] = static_cast<std::uint8_t>(v);
}

void writeSyncsafe32(std::uint32_t v, std::uint8_t *b) {
    b[0] = static_cast<std::uint8_t>((v >> 21) & 0x7F);
    b[1] = static_cast<std::uint8_t>((v >> 14) & 0x7F);
    b[2] = static_cast<std::uint8_t>((v >> 7) & 0x7F);
    b[3] = static_cast<std::uint8_t>(v & 0x7F);
}

} // namespace ID3V2
