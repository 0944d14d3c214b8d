/*
 * Checks and resolves an endpoint's server address for the stream senders, builds the tail that
 * names the endpoint in failure lines, and sizes a stream socket's send buffer. A dotted IPv4 text
 * passes through as it stands. Any other text is checked as a host name by isStreamHostText and
 * looked up by streamHostAddress.
 */
#include "broadcast/streamHost.h"

#include <algorithm>

#include "foundation/logger.h"
#include "foundation/socketOps.h"
#include "foundation/socketSystem.h"

bool isDottedStreamHost(const std::string &host)
{
    in_addr dotted{};
    return inet_pton(AF_INET, host.c_str(), &dotted) == 1;
}

bool isStreamHostText(const std::string &host)
{
    if (isDottedStreamHost(host))
        return true;
    // A single trailing dot is dropped before checking, so "example.org." counts as "example.org";
    // a lone "." becomes empty and is refused.
    const std::string name = !host.empty() && host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t label = 0;
    bool lastAllDigits = true;  // of the label under way
    for (const char c : name) {
        if (c == '.') {
            // A leading dot or two dots in a row leave an empty label, which makes the name
            // invalid.
            if (label == 0)
                return false;
            label = 0;
            lastAllDigits = true;
            continue;
        }
        const bool digit = c >= '0' && c <= '9';
        const bool allowed = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        // The pre-increment counts this character into the current label, so a 64th character
        // fails.
        if (!allowed || ++label > 63)
            return false;
        lastAllDigits = lastAllDigits && digit;
    }
    // No top-level name is all digits: "192.168.1.300" or "1.2.3.4.5" is a
    // mistyped address, not a name.
    return label != 0 && !lastAllDigits;
}

bool streamHostAddress(const std::string &host, std::string &address, std::string *cause)
{
    address.clear();
    if (isDottedStreamHost(host)) {
        address = host;
        return true;
    }
    if (host.empty()) {
        if (cause != nullptr)
            *cause = "no host set";
        return false;
    }
    std::string resolved;
    const int code = socketOps::resolve(resolved, host, 0);
    // A zero code with an empty result still fails, reported as "no IPv4 address".
    if (code != 0 || resolved.empty()) {
        if (cause != nullptr)
            *cause = code != 0 ? socketOps::resolveErrorText(code) : "no IPv4 address";
        return false;
    }
    address = resolved;
    return true;
}

std::string streamFailureDetail(const std::string &name, const std::string &host, int32_t port,
                                const std::string &cause)
{
    std::string text = " (";
    if (!name.empty())
        text += ZEV_logger::cleanLogText(name) + " at ";
    text += ZEV_logger::cleanLogText(host) + ":" + std::to_string(port);
    if (!cause.empty())
        text += ", " + ZEV_logger::cleanLogText(cause);
    return text + ")";
}

int32_t streamSendBufferBytes(int32_t bitRate, double measuredBitRate)
{
    constexpr int64_t seconds = 2;
    constexpr int64_t smallest = 4096;
    // A measured rate beyond any real stream (or not a number) is not taken.
    const double measured = measuredBitRate > 0 && measuredBitRate < 1e9 ? measuredBitRate : 0.0;
    // A negative configured rate counts as 0. Example: configured 128000, measured 130000 gives
    // 130000 / 8 * 2 = 32500 bytes; with both at 0 the result is raised to 4096.
    const int64_t bitsPerSecond = std::max<int64_t>(std::max<int64_t>(bitRate, 0), static_cast<int64_t>(measured));
    return static_cast<int32_t>(std::max<int64_t>(bitsPerSecond / 8 * seconds, smallest));
}

void boundStreamSendBuffer(socketOps::tSOCKET s, int32_t bitRate, double measuredBitRate)
{
    socketOps::setIntOption(s, SOL_SOCKET, SO_SNDBUF, streamSendBufferBytes(bitRate, measuredBitRate));
}
