#include "web/tamrin.h"

#include "foundation/socketOps.h"
#include "foundation/threads.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

struct page {
    std::string contentType;
    void *userArgument = nullptr;
    tamrinCallback callback = nullptr;
};

const std::size_t maxRequestBytes = 8192;
const int requestTimeoutMs = 15000;

const char notFound[] = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n"
                        "<html><body>404 Not Found</body></html>";

void sendAll(int s, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd p{s, POLLOUT, 0};
        if (::poll(&p, 1, requestTimeoutMs) <= 0)
            return;
        const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace

struct tamrinServer {
    int listenSocket = -1;
    std::size_t replyBufferSize = 0;
    std::atomic<bool> stop{false};
    std::mutex pagesLock;  // guards pages
    std::map<std::string, page> pages;
    std::thread thread;

    void serve();
    void handle(int s);
};

void tamrinServer::serve()
{
    blockServiceSignals();
    while (!stop) {
        pollfd p{listenSocket, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        std::string host;
        int32_t port = 0;
        const int s = socketOps::accept(listenSocket, host, port);
        if (s == -1)
            continue;
        handle(s);
        socketOps::closeTCPSocket(s);
    }
}

void tamrinServer::handle(int s)
{
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(requestTimeoutMs);
    while (!tamrinRequestComplete(request)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (stop || left.count() <= 0 || request.size() >= maxRequestBytes)
            return;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200))) <= 0)
            continue;
        char chunk[1024];
        const ssize_t n = ::recv(s, chunk, std::min(sizeof chunk, maxRequestBytes - request.size()), 0);
        if (n <= 0)
            return;
        request.append(chunk, static_cast<std::size_t>(n));
    }
    sendAll(s, tamrinReply(*this, request));
}

bool tamrinRequestComplete(const std::string &received)
{
    return received.find("\r\n\r\n") != std::string::npos || received.find("\n\n") != std::string::npos;
}

std::string tamrinReply(tamrinServer &server, const std::string &request)
{
    // "GET <uri> HTTP/1.x"
    const std::string::size_type firstBlank = request.find(' ');
    const std::string::size_type secondBlank = request.find_first_of(" \r\n", firstBlank + 1);
    if (firstBlank == std::string::npos || secondBlank == std::string::npos || request.compare(0, firstBlank, "GET") != 0)
        return notFound;
    const std::string uri = request.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    const std::string::size_type q = uri.find('?');
    const std::string path = uri.substr(0, q);

    page target;
    {
        std::lock_guard<std::mutex> guard(server.pagesLock);
        auto it = server.pages.find(path);
        if (it == server.pages.end())
            return notFound;
        target = it->second;
    }
    const std::size_t replyBufferSize = server.replyBufferSize;
    std::vector<char> reply(replyBufferSize + 1, 0);
    std::size_t length = replyBufferSize;
    const std::string query = q == std::string::npos ? std::string() : uri.substr(q + 1);
    const int result = target.callback(q == std::string::npos ? nullptr : query.c_str(), reply.data(), &length,
                                       target.userArgument);
    if (result <= 0)
        return notFound;
    length = std::min(length, replyBufferSize);
    return "HTTP/1.0 200 OK\r\nContent-Type: " + target.contentType + "\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n" + std::string(reply.data(), length);
}

tamrinServer *tamrinCreate(int32_t port, int, const char *, const char *, std::size_t replyBufferSize)
{
    const int s = socketOps::createTCPSocket();
    if (s == -1)
        return nullptr;
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (socketOps::bind(s, port, "") != 0 || ::listen(s, 16) != 0) {
        socketOps::closeTCPSocket(s);
        return nullptr;
    }
    auto *server = new tamrinServer;
    server->listenSocket = s;
    server->replyBufferSize = replyBufferSize;
    try {
        server->thread = std::thread([server] { server->serve(); });
    } catch (...) {
        socketOps::closeTCPSocket(s);
        delete server;
        return nullptr;
    }
    return server;
}

void tamrinAddCallbackPage(tamrinServer *server, const char *path, const char *contentType, void *userArgument,
                           tamrinCallback callback)
{
    if (server == nullptr || path == nullptr || callback == nullptr)
        return;
    std::lock_guard<std::mutex> guard(server->pagesLock);
    server->pages[path] = page{contentType ? contentType : "text/html", userArgument, callback};
}

void tamrinDestroy(tamrinServer *server)
{
    if (server == nullptr)
        return;
    server->stop = true;
    if (server->thread.joinable())
        server->thread.join();
    socketOps::closeTCPSocket(server->listenSocket);
    delete server;
}
