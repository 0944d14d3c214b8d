#include "broadcast/relayEvent.h"

#include <stdexcept>

#include "foundation/textUtils.h"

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
    static const std::string scheme = "http://";
    if (work.compare(0, scheme.size(), scheme) == 0) {
        work.erase(0, scheme.size());
    }

    std::size_t pos = work.find_first_of(":/?");
    if (pos == std::string::npos) {
        pos = work.size();
    }
    host = work.substr(0, pos);

    // Colons before the digits are skipped; the first other character (or a
    // colon after digits) ends the port.
    bool haveDigits = false;
    int32_t value = 0;
    for (; pos < work.size(); ++pos) {
        const char c = work[pos];
        if (c == ':' && !haveDigits) {
            continue;
        }
        if (!isDigit(c)) {
            break;
        }
        haveDigits = true;
        value = value * 10 + (c - '0');
        if (value > highestPort) {
            throw std::runtime_error("Url port is out of range");
        }
    }
    if (haveDigits) {
        port = value;
    }

    path = work.substr(pos);
    if (path.empty()) {
        path = "/";
    }
}

std::string relayEvent::toString() const {
    return "http://" + host + ":" + ::toString(port) + path.substr(0, path.find('?')) + " (" +
           ::toString(priority) + ")";
}

bool relayEvent::operator==(const relayEvent &other) const {
    return url == other.url && host == other.host && port == other.port && path == other.path &&
           priority == other.priority;
}
