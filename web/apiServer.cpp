#include "web/apiServer.h"

#include "config/config.h"
#include "foundation/socketOps.h"
#include "foundation/stopFlag.h"
#include "foundation/threads.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <poll.h>

#include <map>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

apiServer::apiServer(int32_t port) : m_requestEvent(false), m_policyFile(gConfig.flashpolicyfile().toStdString())
{
    try {
        m_socket = socketOps::createTCPSocketTHROW();
        const int on = 1;
        ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        socketOps::bindTHROW(m_socket, port, "");
        socketOps::listenTHROW(m_socket, 16);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        m_port = ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&bound), &length) == 0
                     ? ntohs(bound.sin_port)
                     : port;
        m_thread = std::thread([this] { serve(); });
    } catch (const std::exception &e) {
        if (m_socket != -1)
            socketOps::closeTCPSocket(m_socket);
        m_socket = -1;
        throw std::runtime_error(std::string("API server startup error. ") + e.what());
    }
}

apiServer::~apiServer()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_socket != -1)
        socketOps::closeTCPSocket(m_socket);
}

int apiServer::queuedRouteId(const std::string &path)
{
    static const std::map<std::string, int> routes = {
        {"/api", routeApi},           {"/quit", routeQuit},
        {"/rotatelogs", routeRotateLogs}, {"/nextsong", routeNextSong},
        {"/loadplaylist", routeLoadPlaylist}, {"/toggleshuffle", routeToggleShuffle},
        {"/kickdj", routeKickDJ},     {"/restart", routeRestart},
        {"/timeshift", routeTimeShift}, {"/writeconfig", routeWriteConfig}};
    auto it = routes.find(path);
    return it == routes.end() ? 0 : it->second;
}

bool apiServer::queueRequest(const refPtr<httpServer_RequestEntry> &entry)
{
    const int id = entry ? queuedRouteId(entry->path) : 0;
    if (id == 0)
        return false;
    entry->id = id;
    entry->queued = true;
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_queue.push_back(entry);
    m_requestEvent.setEvent();
    return true;
}

bool apiServer::requestQueueEmpty() const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_queue.empty();
}

refPtr<httpServer_RequestEntry> apiServer::popRequest()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_queue.empty())
        return refPtr<httpServer_RequestEntry>();
    refPtr<httpServer_RequestEntry> entry = m_queue.front();
    m_queue.pop_front();
    return entry;
}

namespace {

const char notFoundPage[] = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 48\r\n\r\n"
                            "<html><body><h1>404 Not Found</h1></body></html>";

void sendAll(int s, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd p{s, POLLOUT, 0};
        if (::poll(&p, 1, apiServer::clientTimeoutMs) <= 0)
            return;
        const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

} // namespace

void apiServer::serve()
{
    blockServiceSignals();
    while (!m_stop) {
        pollfd p{m_socket, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        std::string host;
        int32_t peerPort = 0;
        const int s = socketOps::accept(m_socket, host, peerPort);
        if (s == -1)
            continue;
        try {
            handleConnection(s);
        } catch (const std::exception &) {
            // One bad connection costs only itself.
        }
        socketOps::closeTCPSocket(s);
    }
}

void apiServer::handleConnection(int s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(clientTimeoutMs);
    auto timeLeft = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    };
    std::string data;
    std::string::size_type headEnd = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string lower = data.substr(0, headEnd);
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                const std::string::size_type at = lower.find("\r\ncontent-length:");
                const std::size_t length = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
                wanted = headEnd + 4 + length;
            }
        }
        if (headEnd != std::string::npos && data.size() >= wanted)
            break;
        if (m_stop || timeLeft() <= 0 || data.size() >= maxRequestBytes || wanted > maxRequestBytes)
            return;
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(timeLeft(), 100))) <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
        if (n <= 0)
            return;
        data.append(chunk, static_cast<std::size_t>(n));
    }

    refPtr<httpServer_RequestEntry> entry(new httpServer_RequestEntry());
    const std::string head = data.substr(0, headEnd);
    std::string::size_type lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::string::size_type b1 = requestLine.find(' ');
    const std::string::size_type b2 = requestLine.find(' ', b1 + 1);
    if (b1 == std::string::npos) {
        sendAll(s, notFoundPage);
        return;
    }
    entry->setUri(requestLine.substr(0, b1), requestLine.substr(b1 + 1, b2 == std::string::npos ? b2 : b2 - b1 - 1));
    if (b2 != std::string::npos)
        entry->version = requestLine.substr(b2 + 1);
    while (lineEnd != std::string::npos) {
        const std::string::size_type start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::string::size_type colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = trimmed(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        entry->headers[name] = trimmed(line.substr(colon + 1));
    }
    entry->body = data.substr(headEnd + 4);

    if (entry->path == "/crossdomain.xml") {
        std::ifstream file(m_policyFile, std::ios::binary);
        const std::string policy((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.is_open()) {
            sendAll(s, notFoundPage);
            return;
        }
        entry->respondText(policy, "text/xml");
        sendAll(s, entry->response);
        return;
    }
    if (!queueRequest(entry)) {
        sendAll(s, notFoundPage);
        return;
    }
    // The main thread answers; wait for it, but not past a stop (an answer
    // written just before the stop is still sent).
    for (int waited = 0;; waited += 100) {
        const bool ending = m_stop || stopFlag() || waited >= clientTimeoutMs;
        if (entry->responseEvent().timedWait(ending ? 0 : 100)) {
            sendAll(s, entry->response);
            return;
        }
        if (ending)
            return;
    }
}
