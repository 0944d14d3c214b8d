#include "foundation/socketOps.h"
#include "foundation/socketSystem.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/clock.h"
#include "foundation/stopFlag.h"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#ifdef _WIN32
// The socket calls' own result type and the names POSIX gives their
// constants.
typedef int socklen_t;
#define SHUT_RDWR SD_BOTH
#endif

namespace socketOps {

namespace {

sockaddr_in makeAddress(int32_t port, const std::string &host, bool anyWhenEmpty)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    addr.sin_addr.s_addr = (anyWhenEmpty && host.empty()) ? htonl(INADDR_ANY)
                                                          : inet_addr(host.c_str());
    return addr;
}

// inet_ntop rather than inet_ntoa: it writes into our buffer, so several
// threads can convert at once.
std::string dottedQuad(const in_addr &a)
{
    char text[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &a, text, sizeof text))
        return std::string();
    return text;
}

// The stop-flag wake descriptor: a pipe (on Windows a loopback socket pair)
// whose read end every waitForSocketOrStop polls beside its socket. Setting
// the stop flag writes a byte, so the end is readable for as long as the
// flag stays set and every such wait wakes at once; nothing reads it then.
// Bytes of a stop that is over (the flag was cleared for a new run) are taken
// by the first wait that finds them. Made at the first wait and never
// destroyed: waits may still run while the process exits.
class stopWake {
public:
    stopWake() : m_pipe(opened())
    {
        // A stop set before the watch was there has not written its byte.
        if (stopFlag())
            (void)m_pipe.wake();
    }
    stopWake(const stopWake &) = delete;
    stopWake &operator=(const stopWake &) = delete;

    bool valid() const { return m_pipe.readEnd.valid(); }
    auto readEnd() const { return m_pipe.readEnd.get(); }

    // Takes the bytes left by an earlier stop; one goes back when the flag
    // was set again meanwhile (the setter writes only after setting it, so a
    // byte taken here cannot be its only sign).
    void takeStale() const
    {
        pollfd p;
        p.fd = readEnd();
        p.events = POLLIN;
        p.revents = 0;
        while (pollSockets(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
            m_pipe.takeWake();
            p.revents = 0;
        }
        if (stopFlag())
            (void)m_pipe.wake();
    }

private:
    static ownedPipe opened()
    {
        ownedPipe pipe;
        (void)pipe.open(ownedPipe::wakeFlags);
        return pipe;
    }

    const ownedPipe m_pipe;
    stopFlagWatch m_watch{[this] { (void)m_pipe.wake(); }};
};

const stopWake &theStopWake()
{
    static const stopWake *const wake = new stopWake();
    return *wake;
}

// Without the stop-flag descriptor (the system refused a pipe), how often a
// wait looks at its stop test: no other signal exists then.
constexpr int64_t stopTestPeriodMs = 100;

} // namespace

std::string endpointText(const endpoint &ep)
{
    return ep.host + ":" + std::to_string(ep.port);
}

tSOCKET createTCPSocket()
{
#ifdef SOCK_CLOEXEC
    // Closed at exec: a command the program runs never holds a socket.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    return ::socket(AF_INET, SOCK_STREAM, 0);
#endif
}

tSOCKET createTCPSocketTHROW()
{
    tSOCKET s = createTCPSocket();
    if (s == invalidSocket) {
        const std::string reason = lastErrorText();
        throw std::runtime_error("socketOps::createTCPSocketTHROW() - Could not create socket because " + reason);
    }
    return s;
}

int setNonblock(tSOCKET s, bool on)
{
#ifdef _WIN32
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(s, FIONBIO, &mode) == 0 ? 0 : -1;
#else
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags == -1)
        return -1;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, flags) == -1 ? -1 : 0;
#endif
}

int setNonblockTHROW(tSOCKET s, bool on)
{
    if (setNonblock(s, on) == -1) {
        const std::string reason = lastErrorText();
        throw std::runtime_error("socketOps::setNonblockTHROW() - Could not get socket flags because " + reason);
    }
    return 0;
}

int bind(tSOCKET s, int32_t port, const std::string &host)
{
    sockaddr_in addr = makeAddress(port, host, true);
    return ::bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
}

int bindTHROW(tSOCKET s, int32_t port, const std::string &host)
{
    if (bind(s, port, host) == -1) {
        const std::string reason = lastErrorText();
        throw std::runtime_error("Could not bind to " + host + ":" + std::to_string(port) +
                                 " because " + reason);
    }
    return 0;
}

int bindEndpoint(tSOCKET s, const endpoint &ep)
{
    return bind(s, ep.port, ep.host);
}

int bindEndpointTHROW(tSOCKET s, const endpoint &ep)
{
    if (bindEndpoint(s, ep) == -1) {
        const std::string reason = lastErrorText();
        throw std::runtime_error("Could not bind to " + endpointText(ep) + " because " + reason);
    }
    return 0;
}

void listenTHROW(tSOCKET s, int backlog)
{
    if (::listen(s, backlog) == -1) {
        const std::string reason = lastErrorText();
        throw std::runtime_error("Could not call listen() on socket because " + reason);
    }
}

std::string listenRefusal(int32_t port)
{
    const ownedSocket trial(createTCPSocket());
    if (!trial.valid())
        return lastErrorText();
    (void)setIntOption(trial.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (bind(trial.get(), port, "") == -1 || ::listen(trial.get(), 1) == -1)
        return lastErrorText();
    return std::string();
}

tSOCKET accept(tSOCKET s, std::string &host, int32_t &port)
{
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    socklen_t len = sizeof addr;
#ifdef SOCK_CLOEXEC
    // Closed at exec, as every socket the program makes.
    tSOCKET r = ::accept4(s, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
#else
    tSOCKET r = ::accept(s, reinterpret_cast<sockaddr *>(&addr), &len);
#endif
    if (r != invalidSocket) {
        host = dottedQuad(addr.sin_addr);
        port = ntohs(addr.sin_port);
    }
    return r;
}

tSOCKET acceptTHROW(tSOCKET s, std::string &host, int32_t &port, bool nonBlocking)
{
    tSOCKET r = accept(s, host, port);
    if (r != invalidSocket)
        return r;
    const int code = lastErrorCode();
    if (!nonBlocking)
        throw std::runtime_error(errorText(code));
    if (nothingToAccept(code))
        return invalidSocket;
    throw std::runtime_error("Could not call accept() on socket because " + errorText(code));
}

bool peerWentAway(int code)
{
    switch (code) {
#ifdef _WIN32
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAESHUTDOWN:
#else
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
#endif
        return true;
    default:
        return false;
    }
}

bool nothingToAccept(int code)
{
    if (wouldBlock(code))
        return true;
    switch (code) {
#ifdef _WIN32
    case WSAEINTR:
    case WSAECONNABORTED:
    case WSAECONNRESET:
#else
    case EINTR:
    case EPROTO:
    case ECONNABORTED:
#endif
        return true;
    default:
        return false;
    }
}

bool outOfResources(int code)
{
#ifdef _WIN32
    return code == WSAEMFILE || code == WSAENOBUFS;
#else
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
#endif
}

tSOCKET acceptEndpointTHROW(tSOCKET s, endpoint &ep, bool nonBlocking)
{
    return acceptTHROW(s, ep.host, ep.port, nonBlocking);
}

int connect(tSOCKET s, const std::string &host, int32_t port)
{
    sockaddr_in addr = makeAddress(port, host, false);
    return ::connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
}

connectState connectStatus(tSOCKET s, std::string &errorTextOut)
{
    // POLLPRI stands where the exception set of a select() would: urgent data
    // only. A refused or reset connection shows as readable/writable with a
    // pending error, which SO_ERROR below turns into the system's text.
    pollfd p;
    p.fd = s;
#ifdef _WIN32
    // WinSock's poll refuses POLLPRI; a failed connection shows as an error.
    p.events = POLLIN | POLLOUT;
#else
    p.events = POLLIN | POLLOUT | POLLPRI;
#endif
    p.revents = 0;
    const int n = pollSockets(&p, 1, 0);
    if (n == 0)
        return connectState::connecting;
    if (n < 0) {
        errorTextOut = lastErrorText();
        return connectState::failed;
    }
    if (p.revents & POLLNVAL) {
#ifdef _WIN32
        errorTextOut = errorText(WSAENOTSOCK);
#else
        errorTextOut = errorText(EBADF);
#endif
        return connectState::failed;
    }
    if (p.revents & POLLPRI) {
        errorTextOut = "Connect failure.";
        return connectState::failed;
    }
    const bool readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    const bool writable = (p.revents & (POLLOUT | POLLERR)) != 0;
    if (!readable && !writable) {
        errorTextOut = "Impossible connection failure.";
        return connectState::failed;
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&pending), &len) == -1) {
        errorTextOut = lastErrorText();
        return connectState::failed;
    }
    if (pending == 0)
        return connectState::connected;
    errorTextOut = errorText(pending);
    return connectState::failed;
}

int waitForSocket(tSOCKET s, bool forRead, bool forWrite, int timeoutMs)
{
    pollfd p;
    p.fd = s;
    p.events = static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0));
    p.revents = 0;
    const int n = pollSockets(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (n < 0)
        return -1;
    if (n == 0)
        return 0;
    return (p.revents & POLLNVAL) ? -1 : 1;
}

socketWait waitForSocketOrStop(tSOCKET s, bool forRead, bool forWrite, int64_t timeoutMs,
                               const std::function<bool()> &stop)
{
    const stopWake &wake = theStopWake();
    const int64_t deadline = timeoutMs < 0 ? -1 : steadyMilliseconds() + timeoutMs;
    for (;;) {
        if (stop && stop())
            return socketWait::stopped;
        int64_t slice = -1;
        if (deadline >= 0) {
            const int64_t left = deadline - steadyMilliseconds();
            if (left <= 0)
                return socketWait::timedOut;
            slice = processClock().realWaitSlice(left);
        }
        if (!wake.valid())
            slice = slice < 0 ? stopTestPeriodMs : std::min(slice, stopTestPeriodMs);
        pollfd p[2];
        p[0].fd = s;
        p[0].events = static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0));
        p[0].revents = 0;
        p[1].fd = wake.valid() ? wake.readEnd() : s;
        p[1].events = POLLIN;
        p[1].revents = 0;
        const int timeout = slice < 0 ? -1 : static_cast<int>(std::min<int64_t>(slice, 1 << 30));
        const int n = pollSockets(p, wake.valid() ? 2 : 1, timeout);
        if (n < 0) {
            if (interrupted(lastErrorCode()))
                continue;
            return socketWait::failed;
        }
        if (p[0].revents != 0)
            return (p[0].revents & POLLNVAL) ? socketWait::failed : socketWait::ready;
        if (wake.valid() && p[1].revents != 0) {
            if (stopFlag())
                return socketWait::stopped;
            wake.takeStale();
        }
    }
}

connectEnd connectWithin(tSOCKET s, const std::string &host, int32_t port, int64_t timeoutMs,
                         std::string &errorTextOut, const std::function<bool()> &stop)
{
    // The result shows in connectStatus below, at once or after the wait.
    (void)connect(s, host, port);
    const int64_t deadline = steadyMilliseconds() + timeoutMs;
    for (;;) {
        const connectState status = connectStatus(s, errorTextOut);
        if (status == connectState::connected)
            return connectEnd::connected;
        if (status == connectState::failed)
            return connectEnd::failed;
        const int64_t left = deadline - steadyMilliseconds();
        if (left <= 0)
            return connectEnd::timedOut;
        // Readable or writable: a refused connection may show either way.
        switch (waitForSocketOrStop(s, true, true, left, stop)) {
        case socketWait::stopped:
            return connectEnd::stopped;
        case socketWait::failed:
            errorTextOut = lastErrorText();
            return connectEnd::failed;
        case socketWait::ready:
        case socketWait::timedOut:
            break;  // the status tells
        }
    }
}

int systemResolve(std::string &address, const std::string &hostName, int32_t port)
{
    address.clear();
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    addrinfo *result = nullptr;
    const int code = ::getaddrinfo(hostName.c_str(), port != 0 ? service.c_str() : nullptr, &hints, &result);
    if (code == 0 && result) {
        address = dottedQuad(reinterpret_cast<const sockaddr_in *>(result->ai_addr)->sin_addr);
        ::freeaddrinfo(result);
    }
    return code;
}

namespace {

// One lookup, shared by the thread that asked for it and the thread that
// runs it: whichever ends last frees it, so a lookup given up at a stop may
// finish later without touching freed memory.
struct pendingLookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    int code = EAI_AGAIN;
    std::string address;
};

} // namespace

int resolveWith(const resolverFunction &lookup, std::string &address, const std::string &hostName, int32_t port)
{
    address.clear();
    if (stopFlag())
        return EAI_AGAIN;
    const auto state = std::make_shared<pendingLookup>();
    // The system's lookup cannot be interrupted: it runs on a thread of its
    // own, which a stop leaves behind to end whenever the name servers let it.
    try {
        std::thread([state, lookup, hostName, port] {
            std::string found;
            int code = EAI_FAIL;
            try {
                code = lookup(found, hostName, port);
            } catch (...) {
                found.clear();
            }
            const std::lock_guard<std::mutex> held(state->lock);
            state->code = code;
            state->address = std::move(found);
            state->finished = true;
            state->done.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        // No thread to be had: the lookup is waited for here.
        return lookup(address, hostName, port);
    }
    const stopFlagWatch onStop([state] {
        const std::lock_guard<std::mutex> held(state->lock);
        state->done.notify_all();
    });
    std::unique_lock<std::mutex> held(state->lock);
    state->done.wait(held, [&] { return state->finished || stopFlag(); });
    if (!state->finished)
        return EAI_AGAIN;  // given up: the run is stopping
    address = state->address;
    return state->code;
}

namespace {

// The lookup a scopedResolver installed; none: systemResolve.
std::atomic<const resolverFunction *> installedResolver{nullptr};

} // namespace

scopedResolver::scopedResolver(resolverFunction lookup)
    : m_lookup(std::move(lookup)), m_previous(installedResolver.exchange(&m_lookup))
{
}

scopedResolver::~scopedResolver()
{
    installedResolver = m_previous;
}

int resolve(std::string &address, const std::string &hostName, int32_t port)
{
    if (const resolverFunction *installed = installedResolver.load())
        return resolveWith(*installed, address, hostName, port);
    return resolveWith(systemResolve, address, hostName, port);
}

std::string resolveTHROW(const std::string &hostName, int32_t port)
{
    std::string address;
    const int code = resolve(address, hostName, port);
    if (code != 0)
        throw std::runtime_error(resolveErrorText(code));
    return address;
}

std::string resolveErrorText(int code)
{
#ifdef _WIN32
    return ::gai_strerrorA(code);
#else
    return ::gai_strerror(code);
#endif
}

int getPeerAddress(tSOCKET s, std::string &host, int32_t &port)
{
    host.clear();
    port = 0;
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    socklen_t len = sizeof addr;
    const int r = ::getpeername(s, reinterpret_cast<sockaddr *>(&addr), &len);
    if (r == 0) {
        host = dottedQuad(addr.sin_addr);
        port = ntohs(addr.sin_port);
    }
    return r;
}

bool sendBufferTHROW(tSOCKET s, sendBuffer &buf)
{
    const int32_t size = static_cast<int32_t>(buf.bytes.size());
    while (buf.sent < size) {
        const long n = sendBytes(s, buf.bytes.data() + buf.sent, static_cast<size_t>(size - buf.sent));
        if (n > 0) {
            buf.sent += static_cast<int32_t>(n);
            continue;
        }
        if (n == 0)
            throw std::runtime_error("Connection closed by peer");
        const int code = lastErrorCode();
        if (wouldBlock(code))
            return false;
        throw std::runtime_error("Socket error " + numberAndText(code));
    }
    return true;
}

void closeTCPSocket(tSOCKET s)
{
    ::shutdown(s, SHUT_RDWR);
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
}

int shutdownSending(tSOCKET s)
{
#ifdef _WIN32
    return ::shutdown(s, SD_SEND);
#else
    return ::shutdown(s, SHUT_WR);
#endif
}

int setIntOption(tSOCKET s, int level, int name, int value)
{
    return ::setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value);
}

int64_t queuedSendBytes(tSOCKET s)
{
#ifdef _WIN32
    (void)s;
    return -1;
#else
    int queued = 0;
    if (::ioctl(s, SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
#endif
}

bool peerHasClosed(tSOCKET s)
{
    pollfd p{};
    p.fd = s;
#ifdef _WIN32
    // WinSock reports no half-close: a readable socket with nothing to read
    // has reached the end of the stream.
    p.events = POLLIN;
#else
    p.events = POLLRDHUP;
#endif
    if (pollSockets(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        return true;
#ifdef _WIN32
    if (p.revents & POLLIN) {
        char byte;
        const long n = receiveBytes(s, &byte, 1, MSG_PEEK);
        return n == 0 || (n < 0 && !retryLater(lastErrorCode()));
    }
    return false;
#else
    return (p.revents & POLLRDHUP) != 0;
#endif
}

void setLastErrorCode(int code)
{
#ifdef _WIN32
    ::WSASetLastError(code);
#else
    errno = code;
#endif
}

bool wouldBlock(int code)
{
#ifdef _WIN32
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
#else
    return code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS;
#endif
}

bool interrupted(int code)
{
#ifdef _WIN32
    return code == WSAEINTR;
#else
    return code == EINTR;
#endif
}

bool retryLater(int code)
{
    return wouldBlock(code) || interrupted(code);
}

long sendBytes(tSOCKET s, const void *data, std::size_t length)
{
#ifdef _WIN32
    const int n = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
    return ::send(s, static_cast<const char *>(data), n, 0);
#else
    // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here instead of a
    // SIGPIPE for the whole process.
    return ::send(s, data, length, MSG_NOSIGNAL);
#endif
}

long receiveBytes(tSOCKET s, void *data, std::size_t length, int flags)
{
#ifdef _WIN32
    const int n = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
    return ::recv(s, static_cast<char *>(data), n, flags);
#else
    return ::recv(s, data, length, flags);
#endif
}

int pollSockets(pollfd *entries, std::size_t count, int timeoutMs)
{
#ifdef _WIN32
    // WinSock's poll fails at once without sockets, where poll() waits.
    if (count == 0) {
        ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return 0;
    }
    return ::WSAPoll(entries, static_cast<ULONG>(count), timeoutMs);
#else
    return ::poll(entries, static_cast<nfds_t>(count), timeoutMs);
#endif
}

#ifndef _WIN32
// The Windows build has these in win32/winsockLibrary.cpp.
int lastErrorCode()
{
    return errno;
}

std::string errorText(int code)
{
    // strerror gives "Unknown error N" for codes it has no text for; the
    // error's symbolic name tells the two cases apart.
    if (!::strerrorname_np(code))
        return "error code " + std::to_string(code);
    char text[256] = {0};
    return ::strerror_r(code, text, sizeof text);
}

std::string lastErrorText()
{
    return errorText(lastErrorCode());
}
#endif

std::string numberAndText(int code)
{
    return std::to_string(code) + " (" + errorText(code) + ")";
}

std::string refusedText()
{
#ifdef _WIN32
    return errorText(WSAECONNREFUSED);
#else
    return errorText(ECONNREFUSED);
#endif
}

} // namespace socketOps

#ifdef _WIN32
bool ownedPipe::open(int)
{
    readEnd.reset();
    writeEnd.reset();
    using namespace socketOps;
    ownedSocket listener(createTCPSocket());
    ownedSocket writer(createTCPSocket());
    sockaddr_in address{};
    int length = sizeof address;
    std::string host;
    int32_t port = 0;
    if (!listener || !writer || bind(listener.get(), 0, "127.0.0.1") != 0 || ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        connect(writer.get(), "127.0.0.1", ntohs(address.sin_port)) != 0)
        return false;
    ownedSocket reader(accept(listener.get(), host, port));
    // Only this process's own connection is taken: the two ends must meet.
    sockaddr_in local{};
    length = sizeof local;
    if (!reader || ::getsockname(writer.get(), reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
        port != ntohs(local.sin_port) || setNonblock(reader.get(), true) != 0 || setNonblock(writer.get(), true) != 0)
        return false;
    readEnd = std::move(reader);
    writeEnd = std::move(writer);
    return true;
}

bool ownedPipe::wake() const
{
    const char byte = 1;
    return writeEnd.valid() && socketOps::sendBytes(writeEnd.get(), &byte, 1) == 1;
}

void ownedPipe::takeWake() const
{
    char byte;
    if (readEnd.valid())
        (void)socketOps::receiveBytes(readEnd.get(), &byte, 1);
}
#endif
