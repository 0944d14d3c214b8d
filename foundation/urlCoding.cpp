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

std::string escapeRFC3986Start(const uniString::utf8 &text, std::size_t maxBytes, std::size_t &usedBytes) {
    const std::string bytes = text.toStdString();
    std::size_t escaped = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = std::max<std::size_t>(1, utf8CharLength(bytes, i));
        std::size_t cost = 0;
        for (std::size_t k = i; k < i + length; ++k)
            cost += unreserved[static_cast<unsigned char>(bytes[k])] ? 1 : 3;
        if (escaped + cost > maxBytes)
            break;
        escaped += cost;
        i += length;
    }
    usedBytes = i;
    return escapeRFC3986(uniString::utf8(bytes.substr(0, i)));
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

namespace {

// Whether text holds "%" hi lo at pos, the hex letter in either case.
bool escapeAt(const std::string &text, std::size_t pos, char hi, char lo) {
    return pos + 2 < text.size() && text[pos] == '%' && text[pos + 1] == hi &&
           (text[pos + 2] == lo || text[pos + 2] == static_cast<char>(lo - 'A' + 'a'));
}
bool encodedAt(const std::string &text, std::size_t pos) { return escapeAt(text, pos, '4', '0'); }
bool encodedColon(const std::string &text, std::size_t pos) { return escapeAt(text, pos, '3', 'A'); }

// Whether c may be in a URL's scheme (after its first letter).
bool isSchemeCharacter(char c) {
    return isAlphaASCII(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where text's authority begins: after a leading "//", or after the first
// "scheme://" (letters, digits, "+", "-" or ".", holding a letter), whatever
// stands before it (" http://", "\x01http://": a login after it is still a
// login); else 0.
std::size_t schemeLength(const std::string &text) {
    if (text.compare(0, 2, "//") == 0)
        return 2;
    const std::size_t separator = text.find("://");
    if (separator == std::string::npos)
        return 0;
    for (std::size_t i = separator; i > 0 && isSchemeCharacter(text[i - 1]); --i)
        if (isAlphaASCII(text[i - 1]))
            return separator + 3;
    return 0;
}

// Where text's authority (host, port and perhaps a login) begins and ends:
// from schemeLength when that is not 0, else at the start unless the text
// starts with "/", up to the next "/". begin == end: none.
struct span {
    std::size_t begin, end;
};
span authorityOf(const std::string &text) {
    std::size_t begin = schemeLength(text);
    if (begin == 0 && !text.empty() && text[0] == '/')
        return {0, 0};
    const std::size_t slash = text.find('/', begin);
    return {begin, slash == std::string::npos ? text.size() : slash};
}

// Where the "]" of an IPv6 address in brackets starting at pos stands
// (hexadecimal digits, ":" and "." alone, two ":" or more), or npos when
// text holds none there.
std::size_t addressBracketEnd(const std::string &text, std::size_t pos) {
    if (pos >= text.size() || text[pos] != '[')
        return std::string::npos;
    const std::size_t bracket = text.find_first_not_of("0123456789abcdefABCDEF:.", pos + 1);
    const auto first = text.begin() + static_cast<std::ptrdiff_t>(pos);
    if (bracket == std::string::npos || text[bracket] != ']' ||
        std::count(first, first + static_cast<std::ptrdiff_t>(bracket - pos), ':') < 2)
        return std::string::npos;
    return bracket;
}

// Where the last "@" or "%40" (either case) of text ends, or 0 when it holds
// none.
std::size_t lastAtEnd(const std::string &text) {
    std::size_t end = text.rfind('@') == std::string::npos ? 0 : text.rfind('@') + 1;
    for (std::size_t i = text.size(); i >= 3 && i - 3 >= end; --i)
        if (encodedAt(text, i - 3))
            return i;
    return end;
}

// Whether a port is none (as after a scheme's ":") or a port number (at
// most 65535) that no "@" or "%40" follows anywhere (last is
// lastAtEnd(text)); anything else is taken for the start of a password.
bool isPortNumber(const std::string &text, span port, std::size_t last) {
    if (port.end - port.begin > 5 || (port.end > port.begin && last > port.begin))
        return false;
    unsigned long value = 0;
    for (std::size_t i = port.begin; i < port.end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    return value <= 65535;
}

// Where the first ":" or "%3A" stands that is not followed by a port
// number (or nothing) up to the next "/", or npos: the start of a password
// whose "@" went with the query (a "?" or "#" in it) or was never there,
// or of one after another scheme in the text ("http:///dj:pw/x",
// "/p/http://dj:pw/x"). An IPv6 address in brackets (at the start or after
// "//") is skipped.
std::size_t passwordStart(const std::string &text) {
    const std::size_t last = lastAtEnd(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 0 || (i >= 2 && text.compare(i - 2, 2, "//") == 0)) {
            const std::size_t bracket = addressBracketEnd(text, i);
            if (bracket != std::string::npos) {
                i = bracket;
                continue;
            }
        }
        const std::size_t length = text[i] == ':' ? 1 : encodedColon(text, i) ? 3 : 0;
        if (length == 0)
            continue;
        const std::size_t from = i + length;
        if (!isPortNumber(text, {from, std::min(text.find('/', from), text.size())}, last))
            return i;
        i = from - 1;
    }
    return std::string::npos;
}

// Where a login in text ends by the rule that needs nothing cut first
// (just after its "@" or "%40"), or 0: a ":" or "%3A" in an authority that
// any "@" or "%40" follows makes one, up to the last of them, for a password
// may hold "/", "?", "#", "@" and digits (a port is only a port when nothing
// of a login follows). Every place an authority may begin counts: the start
// unless it is "/", and after each "//", up to the next "/"; a scheme's ":"
// (one followed by "//") does not. colon gets where that ":" stands.
std::size_t authorityLoginEnd(const std::string &text, std::size_t &colon) {
    const std::size_t last = lastAtEnd(text);
    bool inAuthority = !text.empty() && text[0] != '/';
    for (std::size_t i = 0; i < last; ++i) {
        if (text[i] == '/') {
            inAuthority = false;
            continue;
        }
        inAuthority = inAuthority || (i >= 2 && text.compare(i - 2, 2, "//") == 0);
        const std::size_t length = text[i] == ':' ? 1 : encodedColon(text, i) ? 3 : 0;
        if (inAuthority && length != 0 && text.compare(i + length, 2, "//") != 0) {
            colon = i;
            return last;
        }
    }
    return 0;
}

// Where a login in text ends (just after its "@" or "%40"), or 0 when text
// holds none: the last "@" after a ":", "%3A" or "//" anywhere before it,
// or the last "%40" of the authority (a login with no password).
std::size_t loginEnd(const std::string &text) {
    std::size_t end = 0;
    const std::size_t at = text.rfind('@');
    if (at != std::string::npos) {
        bool opened = text.substr(0, at).find("//") != std::string::npos;
        for (std::size_t i = 0; i < at && !opened; ++i)
            opened = text[i] == ':' || encodedColon(text, i);
        if (opened)
            end = std::max(end, at + 1);
    }
    const span authority = authorityOf(text);
    for (std::size_t i = authority.begin; i + 3 <= authority.end; ++i)
        if (encodedAt(text, i))
            end = std::max(end, i + 3);
    return end;
}

// Takes the login that ends at end out of text, keeping a scheme that stands
// before it; one after it ("x:@b://h") goes with it, so that one pass takes
// every "@".
void eraseLogin(std::string &text, std::size_t end) {
    const std::size_t scheme = schemeLength(text);
    const std::size_t keep = scheme < end ? scheme : 0;
    text.erase(keep, end - keep);
}

} // namespace

std::string urlForLog(const std::string &url) {
    std::string text = url;
    // First the rule on the whole text: "?", "#" and digits may be a
    // password's. The scheme stays when it stands before the login's ":". A
    // "?" or "#" inside the login may as well have started the query, so
    // then what follows the login goes too.
    std::size_t colon = 0;
    const std::size_t end = authorityLoginEnd(text, colon);
    if (end != 0) {
        const std::size_t scheme = schemeLength(text);
        const std::size_t keep = scheme <= colon ? scheme : 0;
        const std::size_t query = text.find_first_of("?#");
        if (query < end)
            text.erase(std::min(query, keep));
        else
            text.erase(keep, end - keep);
    }
    text.erase(std::min(text.find_first_of("?#"), text.size()));
    // Then on what is left: a login goes; a ":" that is not followed by a
    // port number starts a password, which goes with all that follows it (it
    // may hold "/"). What either leaves may be read anew (a login after
    // "u:p@", a cut scheme that gave the authority its place), so both go on
    // until neither finds anything; the text gets shorter each time.
    for (;;) {
        const std::size_t login = loginEnd(text);
        if (login != 0) {
            eraseLogin(text, login);
            continue;
        }
        const std::size_t password = passwordStart(text);
        if (password == std::string::npos)
            return text;
        text.erase(password);
    }
}
