#include "broadcast/relayEvent.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/textUtils.h"
#include "foundation/urlCoding.h"

namespace {

constexpr int32_t defaultPort = 8000;
constexpr int32_t highestPort = 65535;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

relayEvent::relayEvent(const std::string &u, int32_t p) : url(u), port(defaultPort), priority(p) {
    std::string work = stripWhitespace<std::string>(url);
    if (work.empty()) {
        throw std::runtime_error("Url is empty");
    }
    // Host and path end up in the relay's request lines: a control byte
    // (a line break above all) could add a line of its own.
    for (const char c : work) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw std::runtime_error("Url holds a control character");
        }
    }
    // The relay sends no login: a "name:password@" part would be read as a
    // host and shown in log lines. An "@" anywhere is refused, so that none
    // can be taken for one.
    if (work.find('@') != std::string::npos) {
        throw std::runtime_error("Url holds an \"@\": the relay cannot log in with a name and password; give the "
                                 "stream's address without them (an \"@\" in a path or query is written %40)");
    }
    // A scheme (before the first "/") is "http" in any case; any other
    // would be read as a host and its authority as a path, unchecked.
    const std::size_t separator = work.find("://");
    if (separator != std::string::npos && separator < work.find('/')) {
        if (toLower(work.substr(0, separator)) != "http") {
            throw std::runtime_error("Url scheme is not http: the relay reads http:// streams only");
        }
        work.erase(0, separator + 3);
    }

    // The authority runs up to the path or the query. A "%40" or "%3A" there
    // is part of an encoded login, and a port that is not a number the start
    // of one ("u:password%40host"): each is refused, so that neither is taken for
    // a host and a path and shown in log lines.
    const std::size_t authorityEnd = std::min(work.find_first_of("/?"), work.size());
    const std::string authority = toLower(work.substr(0, authorityEnd));
    if (authority.find("%40") != std::string::npos) {
        throw std::runtime_error("Url holds \"%40\" before its path: the relay cannot log in with a name and "
                                 "password; give the stream's address without them");
    }
    // "%3A" there is the ":" of an encoded login ("u%3Apassword"), or of a
    // port that is written plainly.
    if (authority.find("%3a") != std::string::npos) {
        throw std::runtime_error("Url holds \"%3A\" before its path: the relay cannot log in with a name and "
                                 "password; write a port after a plain \":\"");
    }
    std::size_t pos = std::min(authority.find(':'), authorityEnd);
    host = work.substr(0, pos);
    if (host.empty()) {
        throw std::runtime_error("Url has no host");
    }
    if (pos < authorityEnd) {
        ++pos;
        int32_t value = 0;
        for (; pos < authorityEnd; ++pos) {
            if (!isDigit(work[pos])) {
                throw std::runtime_error("Url port is not a number");
            }
            value = value * 10 + (work[pos] - '0');
            if (value > highestPort) {
                throw std::runtime_error("Url port is out of range");
            }
        }
        if (work[authorityEnd - 1] != ':') {
            port = value;
        }
    }

    path = work.substr(pos);
    if (path.empty()) {
        path = "/";
    }
}

// The host and port hold no login (an event with "@", "%40" or "%3A" before
// its path is refused), so the path is read for one on its own; a host cut
// short (one that holds "#" or "?") shows nothing after it.
std::string relayEvent::address() const {
    const std::string authority = "http://" + host + ":" + ::toString(port);
    const std::string shown = urlForLog(authority);
    return shown == authority ? shown + urlForLog(path) : shown;
}

std::string relayEvent::resolve(const std::string &reference) const {
    std::string ref = stripWhitespace<std::string>(reference);
    const std::size_t separator = ref.find("://");
    if (separator != std::string::npos && separator < ref.find_first_of("/?"))
        return ref;
    if (ref.compare(0, 2, "//") == 0)
        return "http:" + ref;
    const std::string origin = "http://" + host + ":" + ::toString(port);
    if (!ref.empty() && ref[0] == '/')
        return origin + ref;
    std::string ownPath = path.substr(0, path.find('?'));
    if (ownPath.empty())
        ownPath = "/";
    if (!ref.empty() && ref[0] == '?')
        return origin + ownPath + ref;
    return origin + ownPath.substr(0, ownPath.rfind('/') + 1) + ref;
}

std::string relayEvent::toString() const { return address() + " (" + ::toString(priority) + ")"; }

bool relayEvent::operator==(const relayEvent &other) const {
    return url == other.url && host == other.host && port == other.port && path == other.path &&
           priority == other.priority;
}
