#pragma once
// The request reader of the embedded web server: the bytes a client sends,
// taken one at a time, become lines and then a request (method, path and the
// token of an "Authorization: Basic" header). It keeps no socket and no
// time; the serving thread feeds it what recv() gives, and the fuzz target
// feeds it raw bytes.
//
// Lines: carriage returns and line feeds are never stored. The first
// non-empty line is the request line, "GET ", "HEAD " or "POST " (any case)
// and the path up to the first blank, read whole: a request line longer
// than tamrinMaxRequestLineLength is refused (414), never taken cut, since
// the fields of its query may stand anywhere in it. A request line of any
// other method is refused (400) and kept in refusedLine, so that the server
// can tell an encoder that sent it what the port takes. Later lines are header
// lines; one holds at most tamrinMaxLineLength characters, and the character
// that would be one more ends the line and is dropped (what follows starts a
// new line).
// Every non-empty line counts, and the tamrinMaxLines + 1st is refused. An
// empty line ends the request. A request body is never read.

#include <cstddef>
#include <cstdint>
#include <string>

// Characters the request line may hold.
constexpr std::size_t tamrinMaxRequestLineLength = 4096;
// Characters one header line may hold.
constexpr std::size_t tamrinMaxLineLength = 511;
// Non-empty lines one request may have, the request line included.
constexpr int32_t tamrinMaxLines = 24;
// Characters kept of a registered page's path and of a request token.
constexpr std::size_t tamrinMaxPathLength = 1023;
constexpr std::size_t tamrinMaxTokenLength = 511;

// What the reader makes of the bytes so far.
enum class tamrinReadResult {
    more,        // the request goes on
    complete,    // an empty line ended a request with a request line
    badRequest,  // the answer is 400
    tooLong,     // the request line is longer than its bound: the answer is 414
};

// One request as it is read. Zero-initialised by its default constructor.
struct tamrinRequest {
    std::string line;           // the current line, up to its bound
    int32_t lines = 0;          // non-empty lines read, the request line included
    bool requestLineSeen = false;
    bool head = false;          // the method is HEAD: no body in the answer
    bool post = false;
    std::string path;           // the request path, query included, whole
    std::string token;          // the text after "Authorization: Basic "
    std::string refusedLine;    // a request line whose method is none of the three, as received
};

// Takes one received byte. Once the result is not `more` the request is
// finished and later bytes are not for the reader.
tamrinReadResult tamrinTakeByte(tamrinRequest &request, char byte);
