#pragma once
// The DJ's side of the ICY-style DJ protocol for tests, benchmarks and the
// demo: connects to 127.0.0.1:<port> (the DJ port + 1), sends an optional
// probe line, the login "name:password" with LF or CRLF, chosen header
// lines and audio, at once, byte by byte or at a bit rate, and reads what
// the server answers. It can stop mid-login, drip bytes, send over-long
// lines, never read, and close mid-stream (just destroy it or call close()).
// Title updates go to the DJ web port with sendTitle.
//
// Plain sockets and C++ (POSIX, or WinSock in the Windows test binaries):
// it depends on nothing of the program. Every wait is bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class DjClient {
public:
    // Connects at once (check connected()). receiveBufferBytes > 0 shrinks
    // the socket's receive buffer before connecting; with fromAddress (a
    // 127.x address) the connection comes from that address.
    explicit DjClient(int port, int receiveBufferBytes = 0, const std::string &fromAddress = std::string());
    ~DjClient();
    DjClient(const DjClient &) = delete;
    DjClient &operator=(const DjClient &) = delete;

    bool connected() const { return m_fd != -1; }
    // Sends bytes whole (bounded wait); false when the server is gone.
    bool send(const std::string &bytes);
    // Sends bytes one per send() with a short pause between.
    bool drip(const std::string &bytes, std::chrono::milliseconds pause);
    // Sends bytes in pieces paced to bitsPerSecond.
    bool sendAtBitRate(const std::string &bytes, int bitsPerSecond);
    // "name:password" + (crlf ? "\r\n" : "\n").
    bool login(const std::string &user, const std::string &password, bool crlf = false);
    // Each header + "\r\n", then the empty line, then audio in one send.
    bool headers(const std::vector<std::string> &lines, const std::string &audio = std::string());

    // Reads until the server closes or nothing new comes for the wait.
    std::string readUntilClosed(std::chrono::milliseconds wait = std::chrono::seconds(20));
    // Reads until at least count bytes came, the server closed, or the wait ended.
    std::string readAtLeast(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(20));
    // True when the server closed the connection within the wait (what it
    // sent before is dropped).
    bool closedByServer(std::chrono::milliseconds wait = std::chrono::seconds(20));
    void close();
    // Ends the sending direction only: the server reads the end of the
    // stream, as from a client that closed, and the answer can still be read.
    void finishSending();

    // How DJ software writes a title update.
    enum class titleForm {
        // HTTP/1.1 with Host and User-Agent lines; every byte but letters,
        // digits and "-_.~" as %xx in lower-case hex (the colon too).
        djSoftware,
        // The same with upper-case hex.
        upperCaseHex,
        // HTTP/1.0 without header lines; the colon as it is.
        plainHttp10,
        // As a common DJ client sends it through the common client library:
        // no song field, the title split at its first " - " into artist=
        // and title= (title= alone when it has none); lower-case hex.
        artistAndTitle,
    };
    // GET /admin.cgi?mode=updinfo&pass=<user>:<password>&song=<title> on the
    // DJ web port (artist= and title= for artistAndTitle); everything the
    // server answers until it closes (empty when none).
    static std::string sendTitle(int webPort, const std::string &user, const std::string &password,
                                 const std::string &title, titleForm form = titleForm::djSoftware);

private:
    std::intptr_t m_fd = -1; // the socket; -1 for none
};

} // namespace testsupport
