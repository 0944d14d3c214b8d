#pragma once
// The reply texts the admin HTTP server builds itself: the 200 head of
// every answered route, the not-found page, and the replies to requests it
// refuses, from one table of status and fixed text.

#include <cstddef>
#include <string>

// "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Tamrin)</BODY></HTML>" (90 bytes).
extern const std::string notFoundPage;

// "HTTP/1.1 200 OK\r\nContent-Type:<type>\r\nContent-Length:<count>\r\n\r\n":
// no blank after the colons and no Connection header.
std::string okHead(const std::string &contentType, std::size_t count);

// A file route whose file is missing, empty or unreadable:
// "HTTP/1.0 404 Resource Not Found" with the not-found page.
std::string fileNotFoundReply();

// A path no route has: "HTTP/1.1 404 Not Found" with the not-found page.
std::string unknownPathReply();

// The reply to a request the server refuses (400, 408, 413, 414, 431, 501,
// 503): the status line with its text, a short HTML page and
// "Connection: close"; the server closes the connection after it.
std::string refusalReply(int status);

// A one-line answer of a route that acted (200) or did not (409, 500):
// "HTTP/1.1 <status> <text>", a text/html page whose body is line, with
// '&', '<' and '>' as entities and nothing else (htmlEscapeText).
std::string linePageReply(int status, const std::string &line);
