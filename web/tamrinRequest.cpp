/*
 * Turns a client's bytes into a request one byte at a time. tamrinTakeByte gathers a line in
 * request.line, and each line feed hands it to endLine, which counts it and passes the first line
 * to takeRequestLine and later ones to takeHeaderLine. All state lives in the tamrinRequest, so
 * each connection needs its own, fed in order until the first result other than more.
 */
#include "web/tamrinRequest.h"

#include <cctype>
#include <cstring>

namespace {

// True when text begins with prefix, letters compared without regard to case.
bool startsWithNoCase(const std::string &text, const char *prefix)
{
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// The request line: the method word and the path up to the first blank.
bool takeRequestLine(tamrinRequest &request, const std::string &line)
{
    std::size_t pathStart = 0;
    if (startsWithNoCase(line, "GET ")) {
        pathStart = 4;
    } else if (startsWithNoCase(line, "HEAD ")) {
        pathStart = 5;
        request.head = true;
    } else if (startsWithNoCase(line, "POST ")) {
        pathStart = 5;
        request.post = true;
    } else {
        request.refusedLine = line;
        return false;
    }
    const std::size_t blank = line.find(' ', pathStart);
    const std::size_t end = blank == std::string::npos ? line.size() : blank;
    request.path = line.substr(pathStart, end - pathStart);
    request.requestLineSeen = true;
    return true;
}

void takeHeaderLine(tamrinRequest &request, const std::string &line)
{
    static const char authorization[] = "Authorization: Basic ";
    if (!startsWithNoCase(line, authorization))
        return;
    // sizeof counts the terminating zero, so the search starts just past the 21-character prefix
    // and skips any further blanks; the token keeps at most tamrinMaxTokenLength characters.
    const std::size_t start = line.find_first_not_of(' ', sizeof authorization - 1);
    request.token = start == std::string::npos ? std::string() : line.substr(start, tamrinMaxTokenLength);
}

tamrinReadResult endLine(tamrinRequest &request)
{
    std::string line;
    // Swapping leaves request.line empty for the next line while the finished one is examined.
    line.swap(request.line);
    // An empty line before any request line gets 400 rather than being skipped.
    if (line.empty())
        return request.requestLineSeen ? tamrinReadResult::complete : tamrinReadResult::badRequest;
    if (++request.lines > tamrinMaxLines)
        return tamrinReadResult::badRequest;
    if (!request.requestLineSeen)
        return takeRequestLine(request, line) ? tamrinReadResult::more : tamrinReadResult::badRequest;
    takeHeaderLine(request, line);
    return tamrinReadResult::more;
}

} // namespace

tamrinReadResult tamrinTakeByte(tamrinRequest &request, char byte)
{
    if (byte == '\n')
        return endLine(request);
    if (byte == '\r')
        return tamrinReadResult::more;
    // Carriage returns and line feeds are handled above, so a request line of exactly 4096
    // characters is still taken and only a 4097th character gives 414.
    if (!request.requestLineSeen && request.line.size() == tamrinMaxRequestLineLength)
        return tamrinReadResult::tooLong;
    if (request.requestLineSeen && request.line.size() == tamrinMaxLineLength)
        return endLine(request);  // the byte is dropped
    request.line.push_back(byte);
    return tamrinReadResult::more;
}
