/*
 * Parses an HTTP/1.x request incrementally. parse() loops over the phases, and each read step
 * takes complete lines or body bytes from the buffer and answers whether the next step can go on.
 * The loop stops when bytes run out or the request is complete or failed. Fields are written into
 * the entry given to start(), which must come first; without it, parse does nothing. The size
 * counters persist across calls, so a request split over many receives meets the same limits as
 * one that arrives whole.
 */
#include "web/httpRequestReader.h"

#include "foundation/textUtils.h"
#include "web/httpServer_RequestEntry.h"

#include <algorithm>
#include <utility>

namespace {

const char crlf[] = "\r\n";

// Empty text answers false, so a chunk size line with no digits is rejected rather than read as
// zero.
bool allOf(const std::string &text, bool (*test)(unsigned char))
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [test](char c) {
        return test(static_cast<unsigned char>(c));
    });
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(unsigned char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

bool splitRequestLine(const std::string &line, std::string &method, std::string &uri, std::string &version,
                      std::string &pathAndQuery)
{
    const std::size_t first = line.find(' ');
    if (first == std::string::npos || first == 0)
        return false;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string::npos || second == first + 1)
        return false;
    method = line.substr(0, first);
    uri = line.substr(first + 1, second - first - 1);
    version = line.substr(second + 1);
    // uri cannot be empty here, since second is past first + 1, so uri[0] is valid.
    if (uri[0] == '/') {
        pathAndQuery = uri;
        return true;
    }
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string::npos)
        return false;
    const std::size_t host = scheme + 3;
    const std::size_t slash = uri.find('/', host);
    if (host >= uri.size() || slash == std::string::npos || slash == host)
        return false;
    pathAndQuery = uri.substr(slash);
    return true;
}

int64_t parseChunkSize(const std::string &line)
{
    const std::string digits = stripWhitespace(line.substr(0, line.find(';')));
    // At most eight hex digits keep the value within 32 bits, so stoul cannot overflow. For
    // example, "1a;name=x" gives 26.
    if (digits.size() > 8 || !allOf(digits, isHexDigit))
        return -1;
    return static_cast<int64_t>(std::stoul(digits, nullptr, 16));
}

void httpRequestReader::start(httpServer_RequestEntry &entry)
{
    *this = httpRequestReader();
    m_entry = &entry;
}

bool httpRequestReader::fail(int status)
{
    m_status = status;
    m_phase = phase::failed;
    return true;
}

httpRequestReader::phase httpRequestReader::parse(const std::string &buffer, std::size_t &pos)
{
    if (m_entry == nullptr)
        return m_phase;
    // Each step answers true when it got somewhere and the next may go on.
    for (bool going = true; going;) {
        switch (m_phase) {
        case phase::requestLine:
            going = readRequestLine(buffer, pos);
            break;
        case phase::headerLine:
        case phase::chunkTrailers:
            going = readHeaderLine(buffer, pos);
            break;
        case phase::body:
            going = readBodyBytes(buffer, pos);
            // A body of 0 bytes never reaches this phase, because chooseBody completes it. Here
            // the last byte taken moves the request to complete.
            if (m_remaining == 0)
                m_phase = phase::complete;
            break;
        case phase::chunkSize:
            going = readChunkSize(buffer, pos);
            break;
        case phase::chunkContent:
            going = readChunkContent(buffer, pos);
            break;
        case phase::complete:
        case phase::failed:
            going = false;
            break;
        }
    }
    return m_phase;
}

bool httpRequestReader::readRequestLine(const std::string &buffer, std::size_t &pos)
{
    // A few empty lines before a request line are skipped (a client may end
    // a body with an extra CRLF); more are no request at all.
    while (buffer.compare(pos, 2, crlf) == 0) {
        if (++m_emptyLines > maxEmptyLines)
            return fail(400);
        pos += 2;
    }
    const std::size_t end = buffer.find(crlf, pos);
    if (end == std::string::npos)
        return buffer.size() - pos > maxRequestLine && fail(414);
    if (end - pos > maxRequestLine)
        return fail(414);
    std::string method, uri, version, pathAndQuery;
    if (!splitRequestLine(buffer.substr(pos, end - pos), method, uri, version, pathAndQuery))
        return fail(400);
    m_entry->setRequestLine(method, uri, pathAndQuery);
    m_entry->version = version;
    m_entry->headers.clear();
    m_entry->body.clear();
    m_entry->contentLength = 0;
    pos = end + 2;
    m_phase = phase::headerLine;
    return true;
}

bool httpRequestReader::readHeaderLine(const std::string &buffer, std::size_t &pos)
{
    const std::size_t end = buffer.find(crlf, pos);
    // An unfinished line is measured too, so an endless header line fails as soon as it passes 8
    // KiB.
    const std::size_t length = (end == std::string::npos ? buffer.size() : end) - pos;
    if (length > maxHeaderLine || m_headerBytes + length > maxHeaderBlock)
        return fail(431);
    if (end == std::string::npos)
        return false;
    // The 2 counts the CRLF; the blank line that ends the block counts as well.
    m_headerBytes += length + 2;
    if (++m_headerLines > maxHeaderLines || m_headerBytes > maxHeaderBlock)
        return fail(431);
    if (length == 0) {
        pos = end + 2;
        // The same blank line ends either the header block (then the body's form is chosen) or,
        // after a zero-size chunk, the trailers (then the request is complete).
        if (m_phase == phase::headerLine)
            chooseBody();
        else
            m_phase = phase::complete;
        return true;
    }
    // A colon found past end belongs to a later line, and npos is also at least end. Either way,
    // colon >= end means this line has none.
    const std::size_t colon = buffer.find(':', pos);
    if (colon >= end)
        return fail(400);
    const std::string key = toLower(stripWhitespace(buffer.substr(pos, colon - pos)));
    std::string value = stripWhitespace(buffer.substr(colon + 1, end - colon - 1));
    // Two different lengths leave the end of the body to the reader's
    // choice, so a body could pass for a second request behind a proxy.
    if (key == "content-length" && m_entry->headers.count(key) != 0 && m_entry->headers[key] != value)
        return fail(400);
    m_entry->headers[key] = std::move(value);
    pos = end + 2;
    return true;
}

void httpRequestReader::chooseBody()
{
    const std::string coding = toLower(m_entry->header("transfer-encoding"));
    if (coding == "chunked") {
        m_phase = phase::chunkSize;
        return;
    }
    if (!coding.empty() && coding != "identity") {
        fail(501);
        return;
    }
    const std::string &length = m_entry->header("content-length");
    if (length.empty()) {
        m_phase = phase::complete;
        return;
    }
    if (!allOf(length, isDigit)) {
        fail(400);
        return;
    }
    // Leading zeros are stripped before the eight-digit test: "0000000000012" is 12 and "000" is
    // 0.
    const std::size_t significant = length.find_first_not_of('0');
    const std::string digits = significant == std::string::npos ? "0" : length.substr(significant);
    // Eight decimal digits always fit stoul. For example, 1048577 is over maxBody (1048576) and
    // gets 413.
    if (digits.size() > 8 || std::stoul(digits) > maxBody) {
        fail(413);
        return;
    }
    m_remaining = std::stoul(digits);
    m_entry->contentLength = static_cast<int>(m_remaining);
    m_phase = m_remaining == 0 ? phase::complete : phase::body;
}

bool httpRequestReader::readBodyBytes(const std::string &buffer, std::size_t &pos)
{
    // Takes what the buffer holds, up to what the body still needs. With no bytes there, it takes
    // 0 and answers false.
    const std::size_t take = std::min(m_remaining, buffer.size() - pos);
    m_entry->body.append(buffer, pos, take);
    pos += take;
    m_remaining -= take;
    return m_remaining == 0;
}

bool httpRequestReader::readChunkSize(const std::string &buffer, std::size_t &pos)
{
    const std::size_t end = buffer.find(crlf, pos);
    if (end == std::string::npos)
        return buffer.size() - pos > maxHeaderLine && fail(400);
    const int64_t size = parseChunkSize(buffer.substr(pos, end - pos));
    if (size < 0)
        return fail(400);
    // Against what is left, never by adding first: with a 32-bit size_t a
    // chunk of ffffffff would wrap the total back under the limit.
    if (static_cast<uint64_t>(size) > maxBody - m_bodyTotal)
        return fail(413);
    m_bodyTotal += static_cast<std::size_t>(size);
    pos = end + 2;
    m_remaining = static_cast<std::size_t>(size);
    m_entry->contentLength = static_cast<int>(size);
    // A zero-size chunk is the last one. Its trailer lines go through readHeaderLine, counted
    // against the same header limits.
    m_phase = size == 0 ? phase::chunkTrailers : phase::chunkContent;
    return true;
}

bool httpRequestReader::readChunkContent(const std::string &buffer, std::size_t &pos)
{
    // A chunk's data and its CRLF may arrive in separate receives. With m_remaining 0 on a later
    // call, the step goes straight to the CRLF check.
    if (m_remaining > 0 && !readBodyBytes(buffer, pos))
        return false;
    if (buffer.size() - pos < 2)
        return false;
    if (buffer.compare(pos, 2, crlf) != 0)
        return fail(400);
    pos += 2;
    m_phase = phase::chunkSize;
    return true;
}
