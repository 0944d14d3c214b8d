#include "foundation/urlCoding.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "foundation/textUtils.h"

namespace {

// Built once before main; only read afterwards.
const std::array<bool, 256> unreserved = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~"))
        table[c] = true;
    return table;
}();

} // namespace

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string escapeRFC3986(const uniString::utf8 &text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        if (unreserved[c]) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

std::string urlDecode(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    int state = 0;
    int value = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (state == 0) {
            if (c == '+')
                out += ' ';
            else if (c == '%')
                state = 1;
            else
                out += c;
            continue;
        }
        const int digit = hexValue(c);
        if (digit < 0)
            throw std::runtime_error("Bad data encoding. Expected hex digit at position " + std::to_string(pos));
        if (state == 1) {
            value = digit;
            state = 2;
        } else {
            out += static_cast<char>(value * 16 + digit);
            state = 0;
        }
    }
    if (state != 0)
        throw std::runtime_error("Bad data encoding. Incomplete escape sequence at position " +
                                 std::to_string(text.size()));
    return out;
}

uniString::utf8 urlDecodeLenient(const std::string &text) {
    std::vector<std::size_t> ends;
    return urlDecodeLenientStart(text, text.size(), ends);
}

uniString::utf8 urlDecodeLenientStart(const std::string &text, std::size_t maxBytes, std::vector<std::size_t> &ends) {
    uniString::utf8 out;
    out.reserve(std::min(text.size(), maxBytes));
    ends.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        // What one step reads: "%" and two hex digits give one byte. A "%"
        // whose escape breaks off is copied together with the byte that broke
        // it, which is not looked at again (so "%%41" stays as it is); every
        // other byte is copied.
        std::size_t length = 1;
        bool escape = false;
        if (text[pos] == '%' && pos + 1 < text.size()) {
            if (hexValue(text[pos + 1]) < 0 || pos + 2 == text.size())
                length = 2;
            else {
                length = 3;
                escape = hexValue(text[pos + 2]) >= 0;
            }
        }
        if (escape) {
            if (pos + length > maxBytes)
                break;
            out += static_cast<char>(hexValue(text[pos + 1]) * 16 + hexValue(text[pos + 2]));
            pos += length;
            ends.push_back(pos);
            continue;
        }
        // Copied bytes decode alike whether the text ends among them or not.
        for (const std::size_t stop = pos + length; pos < stop; ) {
            if (pos >= maxBytes)
                return out;
            out += text[pos++];
            ends.push_back(pos);
        }
    }
    return out;
}

std::pair<uniString::utf8, uniString::utf8> parseQueryPair(const std::string &item) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos)
        return {urlDecodeLenient(item), uniString::utf8()};
    return {urlDecodeLenient(item.substr(0, eq)), urlDecodeLenient(item.substr(eq + 1))};
}

void parseQueryString(const std::string &query, queryParameterList &params) {
    params.clear();
    std::size_t start = 0;
    while (start < query.size()) {
        const std::size_t amp = query.find('&', start);
        if (amp == std::string::npos) {
            params.push_back(parseQueryPair(query.substr(start)));
            break;
        }
        params.push_back(parseQueryPair(query.substr(start, amp - start)));
        start = amp + 1;
    }
}

std::string urlForLog(const std::string &url) {
    std::string text = url;
    const std::string::size_type at = text.rfind('@');
    if (at != std::string::npos) {
        const std::string before = text.substr(0, at);
        if (before.find(':') != std::string::npos || before.find("//") != std::string::npos) {
            // Keep "scheme://" (letters, digits, "+", "-", "." after a
            // letter) or a leading "//"; the login is what follows it.
            std::string::size_type keep = 0;
            const std::string::size_type slashes = before.find("//");
            if (slashes == 0) {
                keep = 2;
            } else if (slashes != std::string::npos && before[slashes - 1] == ':' && isAlphaASCII(before[0])) {
                const std::string scheme = before.substr(0, slashes - 1);
                if (scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                    std::string::npos)
                    keep = slashes + 2;
            }
            text.erase(keep, at + 1 - keep);
        }
    }
    return text.substr(0, text.find('?'));
}
