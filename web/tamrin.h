#pragma once
// The embedded web server that takes DJ title updates on `djport`: a small
// HTTP/1.0 server made of a server record and free functions. One serving
// thread owns every socket; it passes over them whenever one of them is
// ready, a connection's deadline comes or the server stops (a poll() wait,
// which has no time-out while no client is connected), accepts at most one
// client per pass, and reads at most one line of each client per pass. A connection serves one
// request: GET, HEAD or POST of a registered page, answered by the page's
// callback on the serving thread, or one of the fixed 400, 401, 404 and 414
// answers; then the server stops sending, discards what the client still
// sends (at most 64 KiB) and closes.
//
// Bounds: at most the server's maximum of connections are open, at most
// tamrinConnectionsPerAddress of them from one address (a client beyond
// either is closed at once without a reply); a request has at most 24
// lines, the request line of at most 4096 characters (a longer one is
// answered 414, and logged through the log's limit with the client's address
// alone), the others of at most 511 (web/tamrinRequest.h); a connection that
// is not through within tamrinConnectionDeadlineMs of its accept (on the
// process clock, foundation/clock.h) is closed, answered or not, so idle
// clients cannot hold every slot.
//
// Logins are limited (foundation/loginLimiter.h; the limiter given to
// tamrinCreate, else the server's own, "[TAMRIN]"): a request whose
// credentials are refused, or whose page's callback says tamrinLoginRefused,
// is a failed login of its address; right credentials, or a callback that
// says the login was right, are a login of its address; a held address gets
// the refusal (401 with credentials required, else 404) without the check,
// loginLimiter's delay late.
//
// Nothing of a request's text is logged: its line carries the DJ's password.
// Only a SOURCE or PUT request (an encoder that speaks HTTP, pointed at this
// port) gets a line, through the log's limit, saying where and how DJs
// stream, with the request's address in its log form (no login, no query).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct tamrinServer;
class loginLimiter;

// The most connections of one address at once.
constexpr int32_t tamrinConnectionsPerAddress = 4;
// Of a server's connections, the last ones go only to an address that gave
// a right password (to the server's login limiter) within the last day.
constexpr int32_t tamrinRoomForKnownClients = 2;
// How long a connection may stay open after its accept.
constexpr int64_t tamrinConnectionDeadlineMs = 10000;
// The most bytes discarded after the answer before the connection closes.
constexpr std::size_t tamrinMaxDrainBytes = 65536;

// A page callback: the query (the text after the first "?" of the request
// path; null when the path has none), a zero-filled buffer of the server's
// response buffer size and the body length, preset to that size. It writes
// the body into the buffer, sets the length and returns a value above 0; 0
// or less answers 404. A length beyond the buffer is cut to the buffer. The
// values below say what the request's login was, for the login limit:
// tamrinLoginRefused a failed login of its address, tamrinAnsweredLoggedIn
// and tamrinRefusedLoggedIn a right password (as succeeded counts it), the
// others none.
typedef int (*tamrinPageCallback)(const char *query, char *buffer, std::size_t *length, void *userArgument);
// The same, for a page that also needs the client's address (as the socket
// gives it, "127.0.0.1"), such as one that checks a password it takes only
// from some addresses.
typedef int (*tamrinPeerPageCallback)(const char *query, const char *peerAddress, char *buffer, std::size_t *length,
                                      void *userArgument);
constexpr int tamrinAnswered = 1;
constexpr int tamrinAnsweredLoggedIn = 2;
constexpr int tamrinNotFound = 0;
constexpr int tamrinLoginRefused = -1;
constexpr int tamrinRefusedLoggedIn = -2;

// Listens on port on all local addresses (address reuse, backlog 16) and
// starts the serving thread. With user and password both non-empty, every
// request must carry "Authorization: Basic " and the Base64 form of
// "user:password". Its failed logins count against logins, which must
// outlive the server, so that one hold covers every server that checks the
// same password; with null the server keeps a limiter of its own. Null when
// user and password together are longer than 253 characters, or when the
// port cannot be opened (a failed bind prints "Bind error: " and the
// system's text).
tamrinServer *tamrinCreate(int32_t port, int32_t maxConnections, const char *user, const char *password,
                           std::size_t responseBufferSize, loginLimiter *logins = nullptr);

// Registers a page: its exact path (compared case-sensitively, cut to 1023
// characters), the content type of its answers (cut to 511 characters), the
// argument handed to the callback, and the callback. 1, or -1 when the path
// is registered already.
int tamrinAddCallbackPage(tamrinServer *server, const char *path, const char *contentType, void *userArgument,
                          tamrinPageCallback callback);
// The same for a page whose callback is told the client's address.
int tamrinAddPeerCallbackPage(tamrinServer *server, const char *path, const char *contentType, void *userArgument,
                              tamrinPeerPageCallback callback);

// The bytes the server answers to the bytes a client sends on one connection
// (header and body), the pages' callbacks run as for a real client from
// peerAddress; empty when the bytes do not end a request. The serving thread
// answers the same way; this form is for tests and fuzzing.
std::string tamrinAnswerTo(tamrinServer &server, const std::string &received,
                           const std::string &peerAddress = "127.0.0.1");

// Stops the serving thread, which closes every connection and the listening
// socket, waits for it and frees the server. 1; nothing happens for null.
int tamrinDestroy(tamrinServer *server);

// A server freed by tamrinDestroy when its owner goes.
struct tamrinDestroyer {
    void operator()(tamrinServer *server) const { tamrinDestroy(server); }
};
using tamrinOwner = std::unique_ptr<tamrinServer, tamrinDestroyer>;
