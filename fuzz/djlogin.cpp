// The ICY-style DJ login and header readers: the bytes a DJ's encoder sends,
// taken in pieces of the sizes the first byte picks (as they may arrive from
// the socket): one login line, split into name and password, then header
// lines up to the empty one, each examined for the stream type. A login line
// that is an HTTP request line gives its method (capitals only) and a path
// with no query, no fragment and no login ("name:password@", also as "%3A"
// and "%40") wherever the target put it. The login line is also made into
// a URL with a password that begins with digits, which its log form never
// shows.
// Only the header buffer's overflow error may be raised.
#include "audio/decoders/decoderFactory.h"
#include "sources/djProtocolRanzel.h"

#include "foundation/urlCoding.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

bool escapeAt(const std::string &text, std::size_t pos, const char *lowerCased) {
    if (pos + 3 > text.size() || text[pos] != '%')
        return false;
    for (std::size_t i = 1; i < 3; ++i)
        if (std::tolower(static_cast<unsigned char>(text[pos + i])) != lowerCased[i - 1])
            return false;
    return true;
}

// A target's log form holds nothing of the query or fragment and no login,
// in any encoding: it is made of the bytes before the first "?" or "#"
// alone, in their order (so an "@" inside the query never brings the
// query's tail back);
// no "@" follows a ":", "%3A" or "//"; its authority (after the first
// "scheme://" or a leading "//", or from the start unless that is "/", up to
// the next "/") holds no "%40"; and no ":" or "%3A" is followed by anything
// but a port number.
void checkLogForm(const std::string &target, const std::string &shown) {
    const std::string before = target.substr(0, target.find_first_of("?#"));
    std::size_t from = 0;
    for (const char c : shown) {
        from = before.find(c, from);
        if (from == std::string::npos)
            std::abort();
        ++from;
    }
    const std::string::size_type at = shown.rfind('@');
    if (at != std::string::npos) {
        const std::string head = shown.substr(0, at);
        if (head.find(':') != std::string::npos || head.find("//") != std::string::npos)
            std::abort();
        for (std::size_t i = 0; i < at; ++i)
            if (escapeAt(shown, i, "3a"))
                std::abort();
    }
    // A leading "//", or the first "scheme://" (scheme characters holding a
    // letter), whatever stands before it.
    std::size_t begin = 0;
    const std::size_t separator = shown.find("://");
    if (shown.compare(0, 2, "//") == 0) {
        begin = 2;
    } else if (separator != std::string::npos && separator != 0) {
        const std::string schemeCharacters =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
        const std::size_t other = shown.find_last_not_of(schemeCharacters, separator - 1);
        const std::size_t first = other == std::string::npos ? 0 : other + 1;
        const std::string scheme = shown.substr(first, separator - first);
        if (std::any_of(scheme.begin(), scheme.end(),
                        [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
            begin = separator + 3;
    }
    if (begin != 0 || shown.empty() || shown[0] != '/') {
        const std::size_t end = std::min(shown.find('/', begin), shown.size());
        for (std::size_t i = begin; i < end; ++i)
            if (escapeAt(shown, i, "40"))
                std::abort();
    }
    // Every ":" or "%3A" outside an IPv6 address in brackets (at the start
    // or after "//", hexadecimal digits, ":" and "." alone, two ":" or more)
    // is followed by nothing or a port number up to 65535 up to the next "/",
// and a port number by no "@" or "%40" anywhere.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '[' && (i == 0 || (i >= 2 && shown.compare(i - 2, 2, "//") == 0))) {
            const std::size_t close = shown.find_first_not_of("0123456789abcdefABCDEF:.", i + 1);
            if (close != std::string::npos && shown[close] == ']' &&
                std::count(shown.begin() + static_cast<std::ptrdiff_t>(i),
                           shown.begin() + static_cast<std::ptrdiff_t>(close), ':') >= 2) {
                i = close;
                continue;
            }
        }
        const std::size_t length = shown[i] == ':' ? 1 : escapeAt(shown, i, "3a") ? 3 : 0;
        if (length == 0)
            continue;
        const std::size_t after = i + length;
        const std::string port = shown.substr(after, shown.find('/', after) - after);
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            (!port.empty() && std::stoul(port) > 65535))
            std::abort();
        for (std::size_t k = after; k < shown.size() && !port.empty(); ++k)
            if (shown[k] == '@' || escapeAt(shown, k, "40"))
                std::abort();
        i = after - 1;
    }
}

// The text made into a URL whose login "dj" has a password that begins
// with digits (the text's own leading digits, at most five, or "4711"), in
// one of the ways a login is written; an "@" follows it somewhere, at the
// end when the text holds none. Its log form never shows those digits when
// they stand nowhere else in the URL.
void checkDigitPassword(const std::string &text, unsigned choice) {
    static const char *const schemes[] = {"", "http://", "//", "icy://"};
    static const char *const colons[] = {":", "%3A", "%3a"};
    static const char *const ats[] = {"@", "%40"};
    const std::size_t digitCount = std::min<std::size_t>(text.find_first_not_of("0123456789"), std::min<std::size_t>(text.size(), 5));
    const std::string digits = digitCount == 0 ? "4711" : text.substr(0, digitCount);
    std::string rest = text.substr(digitCount);
    std::string lower = rest;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find('@') == std::string::npos && lower.find("%40") == std::string::npos)
        rest += std::string(ats[(choice >> 2) % 2]) + "host:8000/live";
    const std::string head = std::string(schemes[choice % 4]) + "dj" + colons[(text.size() + choice) % 3];
    const std::string url = head + digits + rest;
    if (url.find(digits) != head.size() || url.find(digits, head.size() + 1) != std::string::npos)
        return;
    const std::string shown = urlForLog(url);
    if (shown.find(digits) != std::string::npos)
        std::abort();
    checkLogForm(url, shown);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const char *bytes = reinterpret_cast<const char *>(data);
    std::size_t pos = 1;
    std::string login;
    djLineStep step = djLineStep::incomplete;
    while (pos < size && step == djLineStep::incomplete) {
        const std::size_t count = std::min(piece, size - pos);
        std::size_t used = 0;
        step = takeLoginBytes(login, bytes + pos, count, used);
        if (used == 0 || used > count)
            std::abort();
        pos += used;
    }
    if (step != djLineStep::complete)
        return 0;
    if (login.size() > djLoginMaxLength)
        std::abort();
    std::string method, path;
    if (parseHttpRequestLine(login, method, path)) {
        if (method.empty() || method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
            std::abort();
        checkLogForm(login.substr(method.size() + 1, login.find(' ', method.size() + 1) - method.size() - 1), path);
    }
    checkDigitPassword(login, data[0] >> 6 | (data[0] & 1U) << 2);
    std::string user, password;
    if (splitUserPassword(login, user, password) && user.find(':') != std::string::npos)
        std::abort();
    buffer<char, nullLock> line(djRanzelBufferBytes);
    std::string type = "mpeg", extension = "mp3";
    try {
        while (pos < size) {
            const std::size_t count = std::min(piece, size - pos);
            std::size_t used = 0;
            const djLineStep s = takeICYLineBytes(line, bytes + pos, count, used);
            if (used == 0 || used > count)
                std::abort();
            pos += used;
            if (s == djLineStep::complete) {
                if (line.pending() == 0)
                    break;
                (void)parseICYLine(line.contents(), type, extension);
                line.clear();
            }
        }
    } catch (const std::runtime_error &) {
        if (line.freeSpace() != 0)
            std::abort();  // only a full line overflows
    }
    (void)isPlayableLiveStreamType(type);
    return 0;
}
