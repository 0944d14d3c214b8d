#include "web/tamrin.h"

#include "foundation/addressShares.h"
#include "foundation/clock.h"
#include "foundation/descriptorTable.h"
#include "foundation/logger.h"
#include "foundation/loginLimiter.h"
#include "foundation/socketSystem.h"
#include "foundation/textUtils.h"
#include "foundation/threads.h"
#include "sources/djProtocolRanzel.h"
#include "web/tamrinRequest.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const int listenBacklog = 16;
// How long the serving thread waits before it tries accepting again after a
// failed accept (such as no descriptor left).
const int acceptRetryMs = 10;
// Bytes one visit reads at most while no line ends (a flood of carriage
// returns, which are never stored, ends no line).
const int maxBytesPerVisit = 4096;
// Longest user and password together.
const std::size_t maxCredentialLength = 253;
const std::size_t maxContentTypeLength = 511;

struct tamrinPage {
    std::string path;
    std::string contentType;
    void *userArgument = nullptr;
    tamrinPageCallback callback = nullptr;
    tamrinPeerPageCallback peerCallback = nullptr;  // instead of callback
};

enum class errorAnswer { badRequest, unauthorized, notFound, uriTooLong };

// The fixed error answers: header lines and body, without a content length.
const char *errorHeader(errorAnswer e)
{
    switch (e) {
    case errorAnswer::badRequest:
        return "HTTP/1.0 400 Bad Request\r\n\r\n";
    case errorAnswer::unauthorized:
        return "HTTP/1.0 401 Unauthorized\r\nServer: Tamrin\r\nWWW-authenticate: basic realm=\"Tamrin\"\r\n"
               "Content-type: text/html\r\n\r\n";
    case errorAnswer::uriTooLong:
        return "HTTP/1.0 414 URI Too Long\r\nContent-type: text/html\r\n\r\n";
    case errorAnswer::notFound:
        break;
    }
    return "HTTP/1.0 404 Not Found: Tamrin\r\nWWW-authenticate: basic realm=\"Tamrin\"\r\n"
           "Content-type: text/html\r\n\r\n";
}

const char *errorBody(errorAnswer e)
{
    switch (e) {
    case errorAnswer::badRequest:
        return "<HTML><HEAD><title>Bad Request</title></HEAD><BODY>Bad Request</BODY></HTML>";
    case errorAnswer::unauthorized:
        return "<HTML><HEAD><title>Unauthorized</title></HEAD><BODY>Unauthorized</BODY></HTML>";
    case errorAnswer::uriTooLong:
        return "<HTML><HEAD><title>URI Too Long</title></HEAD><BODY>URI Too Long</BODY></HTML>";
    case errorAnswer::notFound:
        break;
    }
    return "<HTML><HEAD><title>Request Not Found</title></HEAD><BODY>Request Not Found</BODY></HTML>";
}

// What a connection sends: the header, then the body (empty for HEAD).
struct answer {
    std::string header;
    std::vector<char> body;
};

answer errorAnswerFor(errorAnswer e, bool head)
{
    answer a;
    a.header = errorHeader(e);
    if (!head) {
        const char *body = errorBody(e);
        a.body.assign(body, body + std::strlen(body));
    }
    return a;
}

// The states of a connection, in the order it goes through them.
enum class connectionState {
    reading,   // reading the request's lines
    complete,  // the request is read: to be answered
    header,    // sending the header
    body,      // sending the body
    draining,  // answered: discarding what the client still sends
    finished,  // to be closed
};

// One accepted client. Owns its socket: destroying the record closes it.
struct tamrinConnection {
    tamrinConnection(socketOps::ownedSocket s, addressShare taken, std::string address, int64_t deadline)
        : share(std::move(taken)), owner(std::move(s)), socket(owner.get()), peerAddress(std::move(address)),
          deadlineMs(deadline)
    {
    }
    tamrinConnection(const tamrinConnection &) = delete;
    tamrinConnection &operator=(const tamrinConnection &) = delete;

    descriptorTable::heldClientSocket held;  // counted until the socket has closed
    addressShare share;                  // given back after the socket closes
    const socketOps::ownedSocket owner;  // closes the socket with the record
    const socketOps::tSOCKET socket;
    const std::string peerAddress;
    const int64_t deadlineMs;  // process clock's steady time at which it closes
    int64_t answerAtMs = 0;    // a held address's refusal is not sent before this steady time
    connectionState state = connectionState::reading;
    tamrinRequest request;
    answer reply;
    std::size_t sent = 0;  // of the header, then of the body
    std::size_t drained = 0;
};

} // namespace

struct tamrinServer {
    socketOps::ownedSocket listenSocket;
    int32_t maxConnections = 0;
    std::size_t responseBufferSize = 0;
    bool authorizationRequired = false;
    std::string token;  // Base64 of "user:password" when authorization is required
    std::atomic<bool> stop{false};
    ownedPipe wakePipe;  // tamrinDestroy writes a byte after setting stop
    std::mutex pagesLock;  // guards pages
    std::vector<tamrinPage> pages;
    addressShares shares{tamrinConnectionsPerAddress};  // the serving thread's
    std::unique_ptr<descriptorTable::clientServerRoom> room;  // its clients count in the admin server's reserve
    std::unique_ptr<loginLimiter> ownLogins;  // the server's own limiter when it was given none
    loginLimiter *logins = nullptr;           // the limiter its logins count against
    std::thread thread;
};

namespace {

// What a request's answer says of its login.
enum class loginOutcome { none, refused, right };

// What the server answers to a whole request; login is set to what the
// answer says of its login (its credentials, then its page's callback).
answer respond(tamrinServer &server, const tamrinRequest &request, const std::string &peerAddress,
               loginOutcome &login)
{
    login = loginOutcome::none;
    if (server.authorizationRequired && request.token != server.token) {
        login = loginOutcome::refused;
        return errorAnswerFor(errorAnswer::unauthorized, request.head);
    }
    if (server.authorizationRequired)
        login = loginOutcome::right;
    const std::size_t mark = request.path.find('?');
    const std::string path = request.path.substr(0, mark);
    tamrinPage page;
    {
        std::lock_guard<std::mutex> guard(server.pagesLock);
        auto it = server.pages.begin();
        while (it != server.pages.end() && it->path != path)
            ++it;
        if (it == server.pages.end())
            return errorAnswerFor(errorAnswer::notFound, request.head);
        page = *it;
    }
    const std::string query = mark == std::string::npos ? std::string() : request.path.substr(mark + 1);
    answer a;
    a.body.assign(server.responseBufferSize, '\0');
    std::size_t length = server.responseBufferSize;
    int result = 0;
    try {
        const char *const queryText = mark == std::string::npos ? nullptr : query.c_str();
        result = page.peerCallback != nullptr
                     ? page.peerCallback(queryText, peerAddress.c_str(), a.body.data(), &length, page.userArgument)
                     : page.callback(queryText, a.body.data(), &length, page.userArgument);
    } catch (...) {
        result = tamrinNotFound;  // a failing page is no page; the serving thread goes on
    }
    if (result == tamrinLoginRefused)
        login = loginOutcome::refused;
    else if (result == tamrinAnsweredLoggedIn || result == tamrinRefusedLoggedIn)
        login = loginOutcome::right;
    if (result <= 0)
        return errorAnswerFor(errorAnswer::notFound, request.head);
    length = std::min(length, server.responseBufferSize);
    a.header = "HTTP/1.0 200 OK\r\nContent-Type: " + page.contentType + "\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    a.body.resize(request.head ? 0 : length);
    return a;
}

// A listening TCP socket on any local address and the port, with address
// reuse, or an empty owner. A failed bind prints "Bind error: " and the
// system's text (the program's printf hands the line to its log).
socketOps::ownedSocket listenOnPort(int32_t port)
{
    socketOps::ownedSocket s(socketOps::createTCPSocket());
    if (!s)
        return s;
    (void)socketOps::setIntOption(s.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (socketOps::bind(s.get(), port, std::string()) == -1) {
        std::printf("Bind error: %s\n", socketOps::lastErrorText().c_str());
        return socketOps::ownedSocket();
    }
    if (::listen(s.get(), listenBacklog) == -1)
        return socketOps::ownedSocket();
    return s;
}

bool wouldBlock()
{
    return socketOps::retryLater(socketOps::lastErrorCode());
}

// The answer to a request that could not be read.
errorAnswer readFailure(tamrinReadResult r)
{
    return r == tamrinReadResult::tooLong ? errorAnswer::uriTooLong : errorAnswer::badRequest;
}

// A request line over its bound comes before any password was checked: the
// line goes through the log's limit, and none of the request's text is in it.
void logTooLong(const std::string &address)
{
    logLimited("[TAMRIN] Request line too long",
               ZEV_logger::warningMsg("[TAMRIN] Request line too long (more than " +
                                      std::to_string(tamrinMaxRequestLineLength) + " bytes) from " +
                                      ZEV_logger::cleanLogText(address) + ": answered 414"));
}

// An encoder that speaks HTTP (a SOURCE or PUT request) and was pointed at
// this port is told, through the log's limit, where DJs stream and how. The
// request's address is logged in its log form (parseHttpRequestLine: no
// login, no query) and nothing else of the request.
void logHttpSourceClient(const tamrinRequest &request, const std::string &address)
{
    std::string method, path;
    if (!parseHttpRequestLine(request.refusedLine, method, path) || (method != "SOURCE" && method != "PUT"))
        return;
    logLimited("[TAMRIN] HTTP source client",
               ZEV_logger::warningMsg(
                   "[TAMRIN] Received an HTTP " + method + " request for `" + ZEV_logger::cleanLogText(path) +
                   "' from " + ZEV_logger::cleanLogText(address) +
                   ": answered 400; this port (djport) takes DJ title updates, not streams: DJs stream to djport + 1, "
                   "which takes ICY-style encoders, whose first line is the password line name:password, and no "
                   "HTTP source clients (choose the ICY protocol; an encoder that asks for the server's port adds "
                   "the 1 itself)"));
}

// Reads one line (or up to maxBytesPerVisit bytes) of the request.
void readSome(tamrinConnection &c)
{
    for (int i = 0; i < maxBytesPerVisit; ++i) {
        char byte = 0;
        const long n = socketOps::receiveBytes(c.socket, &byte, 1);
        if (n == 0 || (n < 0 && !wouldBlock())) {
            c.state = connectionState::finished;
            return;
        }
        if (n < 0)
            return;  // the rest comes in a later pass
        const tamrinReadResult r = tamrinTakeByte(c.request, byte);
        if (r == tamrinReadResult::complete) {
            c.state = connectionState::complete;
            return;
        }
        if (r == tamrinReadResult::badRequest || r == tamrinReadResult::tooLong) {
            if (r == tamrinReadResult::tooLong)
                logTooLong(c.peerAddress);
            else
                logHttpSourceClient(c.request, c.peerAddress);
            c.reply = errorAnswerFor(readFailure(r), c.request.head);
            c.state = connectionState::header;
            return;
        }
        if (byte == '\n')
            return;
    }
}

// One non-blocking send of the unsent rest of bytes; true when all is sent.
bool sendSome(tamrinConnection &c, const char *bytes, std::size_t size)
{
    if (c.sent < size) {
        const long n = socketOps::sendBytes(c.socket, bytes + c.sent, size - c.sent);
        if (n < 0) {
            if (!wouldBlock())
                c.state = connectionState::finished;
            return false;
        }
        c.sent += static_cast<std::size_t>(n);
    }
    return c.sent == size;
}

void startDraining(tamrinConnection &c)
{
    (void)socketOps::shutdownSending(c.socket);
    c.state = connectionState::draining;
}

void drain(tamrinConnection &c)
{
    char block[4096];
    const long n = socketOps::receiveBytes(c.socket, block, sizeof block);
    if (n == 0 || (n < 0 && !wouldBlock())) {
        c.state = connectionState::finished;
        return;
    }
    if (n > 0) {
        c.drained += static_cast<std::size_t>(n);
        if (c.drained >= tamrinMaxDrainBytes)
            c.state = connectionState::finished;
    }
}

// One visit: the steps follow each other as far as they complete.
void visit(tamrinServer &server, tamrinConnection &c)
{
    if (steadyMilliseconds() >= c.deadlineMs) {
        c.state = connectionState::finished;
        return;
    }
    if (c.state == connectionState::reading)
        readSome(c);
    if (c.state == connectionState::complete) {
        if (server.logins->held(c.peerAddress)) {
            // The answer to a refused login, unchecked and late.
            c.reply = errorAnswerFor(server.authorizationRequired ? errorAnswer::unauthorized : errorAnswer::notFound,
                                     c.request.head);
            c.answerAtMs = steadyMilliseconds() + loginLimiter::refusalDelayMs;
        } else {
            // held() began a check: each outcome ends it.
            loginOutcome login = loginOutcome::none;
            c.reply = respond(server, c.request, c.peerAddress, login);
            if (login == loginOutcome::refused)
                server.logins->failed(c.peerAddress);
            else if (login == loginOutcome::right)
                server.logins->succeeded(c.peerAddress);
            else
                server.logins->unchecked(c.peerAddress);
        }
        c.state = connectionState::header;
    }
    if (c.state == connectionState::header && steadyMilliseconds() < c.answerAtMs)
        return;
    if (c.state == connectionState::header && sendSome(c, c.reply.header.data(), c.reply.header.size())) {
        c.sent = 0;
        c.state = connectionState::body;
    }
    if (c.state == connectionState::body && sendSome(c, c.reply.body.data(), c.reply.body.size()))
        startDraining(c);
    if (c.state == connectionState::draining)
        drain(c);
}

// Accepts one waiting client, if any. False when accepting failed for a
// reason other than "nobody waits" (such as no descriptor left).
bool acceptOne(tamrinServer &server, std::list<tamrinConnection> &connections)
{
    std::string host;
    int32_t port = 0;
    socketOps::ownedSocket s(socketOps::accept(server.listenSocket.get(), host, port));
    if (!s)
        return wouldBlock();
    // The last connections are kept for an address that logged in
    // recently, so that a flood of other addresses leaves the DJ a way in.
    const int64_t held = static_cast<int64_t>(connections.size());
    const bool keptOut = held + tamrinRoomForKnownClients >= server.maxConnections &&
                         !server.logins->loggedInRecently(host);
    if (held >= server.maxConnections || keptOut || !server.shares.take(host))
        return true;  // closed as s goes
    addressShare share(server.shares, host);
    socketOps::setNonblock(s.get(), true);
    (void)socketOps::setIntOption(s.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    connections.emplace_back(std::move(s), std::move(share), host, steadyMilliseconds() + tamrinConnectionDeadlineMs);
    return true;
}

// Waits for a client, a request byte, room to send, a client's close, the
// nearest connection deadline or the stop; without connections and with the
// listener watched it has no time-out. The listening socket is left out after
// a failed accept, and accepting is tried again after acceptRetryMs, so that
// a lack of descriptors does not make the thread spin.
void waitForWork(const tamrinServer &server, const std::list<tamrinConnection> &connections, bool watchListener)
{
    std::vector<pollfd> fds;
    fds.reserve(connections.size() + 2);
    fds.push_back(pollfd{server.wakePipe.readEnd.get(), POLLIN, 0});
    if (watchListener)
        fds.push_back(pollfd{server.listenSocket.get(), POLLIN, 0});
    int64_t timeoutMs = watchListener ? -1 : acceptRetryMs;
    const int64_t now = steadyMilliseconds();
    for (const tamrinConnection &c : connections) {
        const bool sending = c.state == connectionState::header || c.state == connectionState::body;
        const bool delayed = c.state == connectionState::header && now < c.answerAtMs;
        if (!delayed)  // a held refusal waits for its time alone
            fds.push_back(pollfd{c.socket, static_cast<short>(sending ? POLLOUT : POLLIN), 0});
        const int64_t untilDeadline = std::max<int64_t>(0, (delayed ? c.answerAtMs : c.deadlineMs) - now);
        if (timeoutMs < 0 || untilDeadline < timeoutMs)
            timeoutMs = untilDeadline;
    }
    (void)socketOps::pollSockets(fds.data(), fds.size(), static_cast<int>(timeoutMs));
}

void serve(tamrinServer &server)
{
    blockServiceSignals();
    socketOps::setNonblock(server.listenSocket.get(), true);
    std::list<tamrinConnection> connections;
    while (!server.stop) {
        const bool accepted = acceptOne(server, connections);
        for (auto it = connections.begin(); it != connections.end() && !server.stop;) {
            visit(server, *it);
            if (it->state == connectionState::finished)
                it = connections.erase(it);
            else
                ++it;
        }
        if (!server.stop)
            waitForWork(server, connections, accepted);
    }
    connections.clear();
    server.listenSocket.reset();
}

} // namespace

tamrinServer *tamrinCreate(int32_t port, int32_t maxConnections, const char *user, const char *password,
                           std::size_t responseBufferSize, loginLimiter *logins)
{
    const std::string u = user ? user : "";
    const std::string p = password ? password : "";
    if (u.size() + p.size() > maxCredentialLength)
        return nullptr;
    std::unique_ptr<tamrinServer> server(new tamrinServer);
    server->maxConnections = maxConnections;
    server->responseBufferSize = responseBufferSize;
    if (logins == nullptr) {
        server->ownLogins = std::make_unique<loginLimiter>("[TAMRIN]");
        logins = server->ownLogins.get();
    }
    server->logins = logins;
    server->room = std::make_unique<descriptorTable::clientServerRoom>(
        static_cast<std::uint64_t>(std::max<int32_t>(0, maxConnections)));
    if (!u.empty() && !p.empty()) {
        const std::string credentials = u + ":" + p;
        base64Encode(credentials.data(), credentials.size(), server->token);
        server->authorizationRequired = true;
    }
    server->listenSocket = listenOnPort(port);
    if (!server->listenSocket || !server->wakePipe.open(ownedPipe::wakeFlags))
        return nullptr;
    try {
        tamrinServer &s = *server;
        server->thread = std::thread([&s] { serve(s); });
    } catch (const std::exception &) {
        return nullptr;  // the server and its socket go with the owner
    }
    return server.release();
}

namespace {

// Registers a page with one of its two callbacks set.
int addPage(tamrinServer *server, const char *path, const char *contentType, void *userArgument,
            tamrinPageCallback callback, tamrinPeerPageCallback peerCallback)
{
    if (server == nullptr || path == nullptr || (callback == nullptr && peerCallback == nullptr))
        return -1;
    tamrinPage page;
    page.path = std::string(path).substr(0, tamrinMaxPathLength);
    page.contentType = std::string(contentType ? contentType : "").substr(0, maxContentTypeLength);
    page.userArgument = userArgument;
    page.callback = callback;
    page.peerCallback = peerCallback;
    std::lock_guard<std::mutex> guard(server->pagesLock);
    for (const tamrinPage &p : server->pages) {
        if (p.path == page.path)
            return -1;
    }
    server->pages.push_back(page);
    return 1;
}

} // namespace

int tamrinAddCallbackPage(tamrinServer *server, const char *path, const char *contentType, void *userArgument,
                          tamrinPageCallback callback)
{
    return addPage(server, path, contentType, userArgument, callback, nullptr);
}

int tamrinAddPeerCallbackPage(tamrinServer *server, const char *path, const char *contentType, void *userArgument,
                              tamrinPeerPageCallback callback)
{
    return addPage(server, path, contentType, userArgument, nullptr, callback);
}

std::string tamrinAnswerTo(tamrinServer &server, const std::string &received, const std::string &peerAddress)
{
    tamrinRequest request;
    for (const char byte : received) {
        const tamrinReadResult r = tamrinTakeByte(request, byte);
        if (r == tamrinReadResult::more)
            continue;
        loginOutcome login = loginOutcome::none;
        const answer a = r == tamrinReadResult::complete ? respond(server, request, peerAddress, login)
                                                          : errorAnswerFor(readFailure(r), request.head);
        return a.header + std::string(a.body.begin(), a.body.end());
    }
    return std::string();
}

int tamrinDestroy(tamrinServer *server)
{
    if (server == nullptr)
        return 1;
    // The flag goes before the byte, which ends the serving thread's wait:
    // the thread sees the flag, closes every socket and ends; its end is the
    // acknowledgement the join waits for.
    server->stop = true;
    (void)server->wakePipe.wake();
    server->thread.join();
    delete server;
    return 1;
}
