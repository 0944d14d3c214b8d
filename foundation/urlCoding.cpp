#include "foundation/urlCoding.h"

#include <array>
#include <stdexcept>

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
    uniString::utf8 out;
    out.reserve(text.size());
    std::string pending;  // the escape collected so far: "", "%" or "%h"
    for (const char c : text) {
        if (pending.empty()) {
            if (c == '%')
                pending = c;
            else
                out += c;
            continue;
        }
        if (hexValue(c) < 0) {
            // The breaking character is copied, not looked at again, so a
            // "%" here does not start a new escape.
            out += pending;
            out += c;
            pending.clear();
        } else if (pending.size() == 1) {
            pending += c;
        } else {
            out += static_cast<char>(hexValue(pending[1]) * 16 + hexValue(c));
            pending.clear();
        }
    }
    out += pending;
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
