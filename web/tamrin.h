#pragma once
// The embedded web server that takes DJ title updates on `djport`: plain
// functions over a server record.
//
// It serves GET requests of its registered pages one connection at a time on
// one thread (requests are read with a bound of 8 KiB and a 15 s time-out).

#include <cstddef>
#include <cstdint>
#include <string>

struct tamrinServer;

// A page callback: the query text after "?" (null when the URL has none), a
// zeroed reply buffer, the reply length (in: the buffer size; out: the
// reply's length). A positive result answers "HTTP/1.0 200 OK" with the
// page's content type and the reply; otherwise the 404 page.
typedef int (*tamrinCallback)(const char *query, char *reply, std::size_t *replyLength, void *userArgument);

// Listens on port on all local addresses and starts the server thread; null
// when it cannot listen.
tamrinServer *tamrinCreate(int32_t port, int maxConnections, const char *user, const char *password,
                           std::size_t replyBufferSize);

// Registers a page (an exact path such as "/admin.cgi").
void tamrinAddCallbackPage(tamrinServer *server, const char *path, const char *contentType, void *userArgument,
                           tamrinCallback callback);

// True when the bytes received hold a whole request head (up to a blank line).
bool tamrinRequestComplete(const std::string &received);

// What the server answers to a whole request head: the 404 page for anything
// but a GET of a registered page whose callback accepts, otherwise "HTTP/1.0
// 200 OK" with the page's content type and the callback's reply. The
// connection loop sends it; it reads nothing from a socket.
std::string tamrinReply(tamrinServer &server, const std::string &request);

// Stops the server thread, waits for it and frees the server.
void tamrinDestroy(tamrinServer *server);
