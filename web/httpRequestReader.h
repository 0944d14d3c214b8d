#pragma once
// Reads one HTTP/1.x request out of a byte buffer: the request line, the
// header lines, and a body given by Content-Length or in chunks (extensions
// ignored, trailers added to the headers). It never touches a socket: the
// connection appends what it receives to its buffer and calls parse(), which
// goes as far as the bytes allow and says where it stands. Bytes after the
// end of the request stay in the buffer for the next one (pipelining).
//
// Every size is bounded before anything is copied; a request over a limit
// or malformed ends in `failed` with the status to answer:
//   414  request line over 8 KiB
//   431  a header line over 8 KiB; a header block (trailers included) over
//        64 KiB or 100 lines
//   413  Content-Length over 1 MiB, or chunks adding up to more
//   400  more than maxEmptyLines empty lines before the request line,
//        malformed request line, a header line without ":", an absolute URI
//        without host or path, a Content-Length that is not a plain
//        non-negative number, a bad chunk size, a chunk not followed by CRLF
//   501  a Transfer-Encoding other than chunked or identity
//
// Not thread-safe: one reader belongs to one connection.

#include <cstddef>
#include <cstdint>
#include <string>

class httpServer_RequestEntry;

class httpRequestReader {
public:
    enum class phase { requestLine, headerLine, body, chunkSize, chunkContent, chunkTrailers, complete, failed };

    static constexpr std::size_t maxRequestLine = 8192;
    static constexpr std::size_t maxHeaderLine = 8192;
    static constexpr std::size_t maxHeaderBlock = 65536;
    static constexpr std::size_t maxHeaderLines = 100;
    static constexpr std::size_t maxBody = 1024 * 1024;
    // Empty lines skipped before a request line.
    static constexpr std::size_t maxEmptyLines = 2;

    // Starts a new request whose fields go into entry (kept until the next
    // start; the caller keeps it alive).
    void start(httpServer_RequestEntry &entry);

    // Parses buffer from pos on as far as its bytes go and moves pos past
    // every byte used. Returns the phase reached: complete, failed, or the
    // phase that waits for more bytes.
    phase parse(const std::string &buffer, std::size_t &pos);

    phase current() const { return m_phase; }
    // The status to answer once failed.
    int failureStatus() const { return m_status; }

private:
    bool fail(int status);
    bool readRequestLine(const std::string &buffer, std::size_t &pos);
    bool readHeaderLine(const std::string &buffer, std::size_t &pos);
    bool readBodyBytes(const std::string &buffer, std::size_t &pos);
    bool readChunkSize(const std::string &buffer, std::size_t &pos);
    bool readChunkContent(const std::string &buffer, std::size_t &pos);
    // After the blank line of the header block: picks the body's form.
    void chooseBody();

    httpServer_RequestEntry *m_entry = nullptr;
    phase m_phase = phase::requestLine;
    int m_status = 0;
    std::size_t m_headerBytes = 0;  // header and trailer lines so far, line ends included
    std::size_t m_headerLines = 0;
    std::size_t m_emptyLines = 0;   // before the request line
    std::size_t m_remaining = 0;    // body or chunk bytes still to come
    std::size_t m_bodyTotal = 0;    // chunk sizes announced so far
};

// The parts of one request line. False when malformed: fewer than two
// blanks, an empty method or URI, or a URI that neither starts with "/" nor
// is absolute ("://", a host, then "/"). pathAndQuery is the URI from its
// path on.
bool splitRequestLine(const std::string &line, std::string &method, std::string &uri, std::string &version,
                      std::string &pathAndQuery);

// A chunk size line (extensions after ";" ignored): 1 to 8 hex digits with
// blanks around them, no sign. -1 when it is anything else.
int64_t parseChunkSize(const std::string &line);
