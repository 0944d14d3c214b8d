/*
 * Drives a DJ connection over a plain IPv4 TCP socket to the loopback address, with the few calls
 * that differ between POSIX and WinSock wrapped at the top. connectTo opens the socket, and the
 * constructor keeps its handle, or -1 when any step failed. send waits with poll before each piece
 * and retries after interruptions; drip, sendAtBitRate, login and headers only shape bytes and
 * pass them to send. The read methods loop over poll and recv against one deadline. close sets the
 * handle back to -1, which every other method checks before touching the socket.
 */
#include "support/djClientPeer.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <thread>

#include "support/testSupport.h"

namespace testsupport {

namespace {

// The few calls whose form differs between POSIX sockets and WinSock. A
// socket is held as an intptr_t, -1 for none on both.
#ifdef _WIN32
typedef SOCKET socket_t;
// MSG_NOSIGNAL keeps a send to a peer that already closed from raising SIGPIPE and ending the test
// process; WinSock raises no such signal, so 0 is passed there.
constexpr int noSignal = 0;
socket_t sock(std::intptr_t fd) { return static_cast<socket_t>(fd); }
void closeSocket(std::intptr_t fd) { ::closesocket(sock(fd)); }
// 1 ready, 0 time-out, -1 failure.
int waitFor(std::intptr_t fd, short events, int ms)
{
    WSAPOLLFD p{sock(fd), events, 0};
    return ::WSAPoll(&p, 1, ms);
}
// An interrupted or would-block call is retried by the caller rather than taken as a lost
// connection.
bool tryAgain() { return ::WSAGetLastError() == WSAEINTR || ::WSAGetLastError() == WSAEWOULDBLOCK; }
#else
typedef int socket_t;
constexpr int noSignal = MSG_NOSIGNAL;
socket_t sock(std::intptr_t fd) { return static_cast<socket_t>(fd); }
void closeSocket(std::intptr_t fd) { ::close(sock(fd)); }
int waitFor(std::intptr_t fd, short events, int ms)
{
    pollfd p{sock(fd), events, 0};
    return ::poll(&p, 1, ms);
}
bool tryAgain() { return errno == EINTR || errno == EAGAIN; }
#endif

std::intptr_t connectTo(int port, int receiveBufferBytes, const std::string &fromAddress)
{
#ifdef _WIN32
    const socket_t fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd == INVALID_SOCKET)
        return -1;
    // Set before connect, since the buffer size bears on the receive window offered while the
    // connection is set up.
    if (receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&receiveBufferBytes),
                     sizeof receiveBufferBytes);
#else
    const socket_t fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
#endif
    if (!fromAddress.empty()) {
        // From another loopback address (127.0.0.2, ...), as a second client host.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // inet_pton gives 1 only for a well-formed address; a bad address or a failed bind closes
        // the socket, so connected() reports false. The source port stays 0, so the system picks
        // one.
        if (::inet_pton(AF_INET, fromAddress.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            closeSocket(static_cast<std::intptr_t>(fd));
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        closeSocket(static_cast<std::intptr_t>(fd));
        return -1;
    }
    return static_cast<std::intptr_t>(fd);
}

// Every byte but letters, digits, "-_.~" (and the colon when keepColon) as
// %xx.
std::string percentEncode(const std::string &text, bool lowerCaseHex, bool keepColon)
{
    const char *const hex = lowerCaseHex ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepColon && c == ':'))
            out += static_cast<char>(c);
        else {
            out += '%';
            // The high nibble, then the low one: a space (0x20) becomes "%20". c is unsigned, so a
            // byte such as 0xC3 gives "%c3" or "%C3" and never a negative index.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

// A failed connection does not throw; it leaves m_fd at -1.
DjClient::DjClient(int port, int receiveBufferBytes, const std::string &fromAddress)
    : m_fd(connectTo(port, receiveBufferBytes, fromAddress))
{
}

DjClient::~DjClient() { close(); }

void DjClient::close()
{
    // Resetting to -1 makes a second close, including the destructor's, do nothing.
    if (m_fd != -1)
        closeSocket(m_fd);
    m_fd = -1;
}

void DjClient::finishSending()
{
    if (m_fd == -1)
        return;
#ifdef _WIN32
    ::shutdown(sock(m_fd), SD_SEND);
#else
    ::shutdown(sock(m_fd), SHUT_WR);
#endif
}

bool DjClient::send(const std::string &bytes)
{
    std::size_t done = 0;
    while (m_fd != -1 && done < bytes.size()) {
        // Both a time-out (0) and a failure (-1) end the send as failed.
        if (waitFor(m_fd, POLLOUT, 20000) <= 0)
            return false;
        // The length is cast to int because WinSock's send takes an int.
        const long n = ::send(sock(m_fd), bytes.data() + done, static_cast<int>(bytes.size() - done), noSignal);
        if (n < 0 && tryAgain())
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    // Sending empty bytes still reports whether the socket is open.
    return m_fd != -1;
}

bool DjClient::drip(const std::string &bytes, std::chrono::milliseconds pause)
{
    for (const char c : bytes) {
        if (!send(std::string(1, c)))
            return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

bool DjClient::sendAtBitRate(const std::string &bytes, int bitsPerSecond)
{
    // Bytes for a tenth of a second: 128000 bit/s gives 128000 / 8 / 10 = 1600 bytes per piece.
    // Below 80 bit/s the division gives 0, which is raised to 1.
    const std::size_t piece = std::max<std::size_t>(1, static_cast<std::size_t>(bitsPerSecond) / 8 / 10);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!send(bytes.substr(at, piece)))
            return false;
        // Each due time is measured from start, not from the last send, so slow sends do not add
        // up. At 128000 bit/s, the first piece is due at 1600 * 8 / 128000 = 0.1 s, the second at
        // 0.2 s.
        const auto due = start + std::chrono::microseconds(static_cast<int64_t>((at + piece) * 8 * 1000000.0 /
                                                                                bitsPerSecond));
        std::this_thread::sleep_until(due);
    }
    return true;
}

bool DjClient::login(const std::string &user, const std::string &password, bool crlf)
{
    return send(user + ":" + password + (crlf ? "\r\n" : "\n"));
}

bool DjClient::headers(const std::vector<std::string> &lines, const std::string &audio)
{
    std::string block;
    for (const std::string &line : lines)
        block += line + "\r\n";
    return send(block + "\r\n" + audio);
}

std::string DjClient::readAtLeast(std::size_t count, std::chrono::milliseconds wait)
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (m_fd != -1 && got.size() < count) {
        // The time left is worked out again on each pass, so the whole read stays within wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (waitFor(m_fd, POLLIN, static_cast<int>(left.count())) <= 0)
            break;
        char chunk[4096];
        const long n = ::recv(sock(m_fd), chunk, sizeof chunk, 0);
        // 0 is an orderly close and a negative value is an error; both end the read with what came
        // so far.
        if (n <= 0)
            break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

std::string DjClient::readUntilClosed(std::chrono::milliseconds wait)
{
    // The largest size_t can never be reached, so reading ends only on close, failure or the
    // deadline.
    return readAtLeast(static_cast<std::size_t>(-1), wait);
}

bool DjClient::closedByServer(std::chrono::milliseconds wait)
{
    const auto end = std::chrono::steady_clock::now() + wait;
    while (m_fd != -1) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (waitFor(m_fd, POLLIN, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[4096];
        const long n = ::recv(sock(m_fd), chunk, sizeof chunk, 0);
        // Data (n > 0) is dropped and the loop waits again; an orderly close or a hard error such
        // as a reset counts as closed.
        if (n == 0 || (n < 0 && !tryAgain()))
            return true;
    }
    return false;
}

std::string DjClient::sendTitle(int webPort, const std::string &user, const std::string &password,
                                const std::string &title, titleForm form)
{
    // The colon stays raw only in the plain form: user "dj" and password "p w" give "dj%3ap%20w"
    // for djSoftware, "dj%3Ap%20w" for upperCaseHex and "dj:p%20w" for plainHttp10.
    const bool lower = form == titleForm::djSoftware || form == titleForm::artistAndTitle;
    const bool plain = form == titleForm::plainHttp10;
    std::string request = "GET /admin.cgi?mode=updinfo&pass=" + percentEncode(user + ":" + password, lower, plain);
    if (form != titleForm::artistAndTitle) {
        request += "&song=" + percentEncode(title, lower, plain);
    } else {
        // Split at the first " - " only: "A - B - C" gives artist "A" and title "B - C"; dash + 3
        // skips the separator.
        const std::string::size_type dash = title.find(" - ");
        if (dash != std::string::npos)
            request += "&artist=" + percentEncode(title.substr(0, dash), lower, plain);
        request += "&title=" + percentEncode(dash == std::string::npos ? title : title.substr(dash + 3), lower, plain);
    }
    if (plain)
        request += " HTTP/1.0\r\n\r\n";
    else
        request += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort) +
                   "\r\nUser-Agent: DJ encoder/1.0\r\n\r\n";
    return tcpExchange(webPort, request);
}

} // namespace testsupport
