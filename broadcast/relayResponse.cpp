/*
 * Reads the HTTP response head of a relayed stream, up to its blank line. It gives the status text
 * and class, the redirect target, a copy of the head that is fit for the log, and a
 * relayStreamInfo. That info chooses between the framed Zarnoph reader and the ICY reader, with
 * their mime subtype, bit rate, frame size, title interval and chunked flag. The helpers read the
 * head after its status line; parseRelayHeaders throws when the content type says nothing usable.
 */
#include "broadcast/relayResponse.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "audio/decoders/decoderFactory.h"
#include "broadcast/zarnophFrame.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "foundation/urlCoding.h"

namespace {

// The header lines after the status line, by lower-cased key.
std::map<std::string, std::string> headerValues(const std::string &head) {
    // Keys and values alike come back lower-cased. With a repeated header, the last one wins, and
    // a final line without "\r\n" is left out. For example, "Content-Type: Audio/MPEG\r\n" gives
    // "content-type" to "audio/mpeg".
    std::map<std::string, std::string> values;
    const std::size_t statusEnd = head.find("\r\n");
    if (statusEnd == std::string::npos)
        return values;
    const std::string text = toLower(head.substr(statusEnd + 2));
    std::size_t pos = 0;
    while (true) {
        const std::size_t colon = text.find(':', pos);
        if (colon == std::string::npos)
            break;
        const std::size_t end = text.find("\r\n", colon);
        if (end == std::string::npos)
            break;
        values[stripWhitespace(text.substr(pos, colon - pos))] = stripWhitespace(text.substr(colon + 1, end - colon - 1));
        pos = end + 2;
    }
    return values;
}

std::string valueOf(const std::map<std::string, std::string> &values, const std::string &key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

int32_t numberOf(const std::map<std::string, std::string> &values, const std::string &key) {
    // A missing or non-numeric value gives 0, and digits followed by junk give their leading
    // number, as atoi reads it.
    return static_cast<int32_t>(std::atoi(valueOf(values, key).c_str()));
}

// The type word of a content type that holds a '/', or empty.
std::string subtypeOf(const std::string &contentType) {
    return contentType.find('/') == std::string::npos ? std::string() : liveStreamSubtype(contentType);
}

// A whole positive decimal number that fits 31 bits; -1 for anything else.
int32_t metaIntervalOf(const std::string &text) {
    // Digits only, so a sign, blanks or junk give -1. For example, "8192" gives 8192, and "0" or
    // "99999999999" give -1.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    // errno is cleared first, because strtoll sets it only on overflow and a stale value would
    // reject a good number.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    return errno == 0 && v > 0 && v <= INT32_MAX ? static_cast<int32_t>(v) : -1;
}

// Where the value of a header line named "Location" (any case, blanks
// around the name) starts; npos for any other line.
std::size_t locationValueStart(const std::string &line) {
    const std::size_t colon = line.find(':');
    // Compares only the name before the first colon, so a Location value that holds colons is kept
    // whole.
    if (colon == std::string::npos || toLower(stripWhitespace(line.substr(0, colon))) != "location")
        return std::string::npos;
    return colon + 1;
}

} // namespace

std::string relayStatusText(const std::string &head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    std::size_t pos = line.find_first_not_of(' ');
    // The first word must start with 'H' or 'I' (as "HTTP/1.1" or "ICY" do); any other first line
    // gives no status.
    if (pos == std::string::npos || (line[pos] != 'H' && line[pos] != 'I'))
        return std::string();
    pos = line.find(' ', pos);
    if (pos == std::string::npos)
        return std::string();
    pos = line.find_first_not_of(' ', pos);
    // Everything after the first word, reason included. For example, "HTTP/1.0 302 Found" gives
    // "302 Found", and so class '3'.
    return pos == std::string::npos ? std::string() : line.substr(pos);
}

char relayStatusClass(const std::string &head) {
    const std::string status = relayStatusText(head);
    // '\0' stands for "no status line", apart from every real class digit.
    return status.empty() ? '\0' : status[0];
}

bool relayRedirectTarget(const std::string &head, std::string &url) {
    std::size_t pos = head.find("\r\n");
    // Starts after the status line, so a status line is never read as a header. The first Location
    // line wins, and an empty value still returns true.
    while (pos != std::string::npos) {
        pos += 2;
        const std::size_t end = head.find("\r\n", pos);
        const std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        const std::size_t value = locationValueStart(line);
        if (value != std::string::npos) {
            url = stripWhitespace(line.substr(value));
            return true;
        }
        pos = end;
    }
    return false;
}

std::string relayHeadForLog(const std::string &head) {
    static const std::string key = "location:";
    std::string out;
    std::size_t pos = 0;
    while (pos < head.size()) {
        const std::size_t end = head.find("\r\n", pos);
        const std::size_t lineEnd = end == std::string::npos ? head.size() : end;
        const std::string line = head.substr(pos, lineEnd - pos);
        // A Location header however its name is written, and wherever
        // else the line holds the key: a value that looks like a URL is
        // never shown whole.
        const std::size_t at = toLower(line).find(key);
        const std::size_t value = locationValueStart(line);
        if (value != std::string::npos)
            out += line.substr(0, value) + " " + urlForLog(stripWhitespace(line.substr(value)));
        else if (at != std::string::npos)
            out += line.substr(0, at + key.size()) + " " + urlForLog(stripWhitespace(line.substr(at + key.size())));
        else
            out += line;
        if (end == std::string::npos)
            break;
        out += "\r\n";
        // Keeps the original line breaks, and adds none after a last line that had none.
        pos = end + 2;
    }
    return out;
}

relayStreamInfo parseRelayHeaders(const std::string &head) {
    const std::map<std::string, std::string> values = headerValues(head);
    const std::string contentType = valueOf(values, "content-type");
    relayStreamInfo info;
    // The framed protocol is chosen by its content type alone; transfer coding and icy headers are
    // not read for it.
    if (contentType.find("misc/zarnoph") != std::string::npos) {
        info.framed = true;
        // Prefers the average bit rate when the server sends both.
        info.bitRate = numberOf(values, values.count("zarnoph-avg-bitrate") ? "zarnoph-avg-bitrate" : "zarnoph-bitrate");
        info.maxMsg = numberOf(values, "zarnoph-max-msg");
        // The class type is read as hexadecimal. A missing or unknown one falls back to the
        // content type's subtype, and only an empty result fails.
        switch (std::strtol(valueOf(values, "zarnoph-class-type").c_str(), nullptr, 16)) {
        case zarnoph::audioMpeg:
            info.mime = "mpeg";
            break;
        case zarnoph::audioAacOther:
        case zarnoph::audioAac:
            info.mime = "aacp";
            break;
        case zarnoph::audioOgg:
            info.mime = "ogg";
            break;
        default:
            info.mime = subtypeOf(contentType);
            break;
        }
        if (info.mime.empty())
            throw std::runtime_error("No mime-type specified");
        return info;
    }
    if (contentType.find('/') == std::string::npos)
        throw std::runtime_error("Unknown protocol " + contentType);
    // Only "chunked" and "identity" are read (already lower-cased); every other coding ends the
    // connection before any body is read.
    if (values.count("transfer-encoding")) {
        const std::string coding = valueOf(values, "transfer-encoding");
        if (coding == "chunked")
            info.chunked = true;
        else if (coding != "identity")
            throw std::runtime_error("the server sends the stream in the transfer coding \"" +
                                     ZEV_logger::cleanLogText(coding) + "\", which the relay does not read");
    }
    info.bitRate = numberOf(values, "icy-br");
    info.mime = subtypeOf(contentType);
    if (values.count("icy-metaint")) {
        const std::string text = valueOf(values, "icy-metaint");
        // An invalid metaint becomes -1, and the ICY reader treats that as a stream without title
        // blocks.
        info.metaInterval = metaIntervalOf(text);
        if (info.metaInterval < 0)
            logLimited("[SOURCERELAY] stream",
                       ZEV_logger::warningMsg("[SOURCERELAY] Ignoring icy-metaint " + ZEV_logger::cleanLogText(text)));
    }
    return info;
}
