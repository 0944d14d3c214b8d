// The running program's VU meters: a tremolo tone streamed in real time to
// the Ranzel test server moves the meters that headless chromium shows from
// the admin port, and "/vu.bin" sends its level packets.

#include "support/orvidRun.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using namespace std::chrono_literals;

namespace {

// Returns the file's contents, or an empty string when readFile throws, so the log can be polled
// before the program has created it.
std::string readOrEmpty(const std::string &path)
{
    try {
        return testsupport::readFile(path);
    } catch (const std::exception &) {
        return std::string();
    }
}

// Sends a GET for path and reads until count bytes have come (or 30 s pass).
std::string readFromAdmin(int port, const std::string &path, std::size_t count)
{
    // Talks plain HTTP to the admin port on loopback. If connect fails, nothing is sent and an
    // empty string comes back, so the caller's size checks fail instead of this helper throwing.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
        // The 30 s deadline bounds the whole read. Each poll waits at most 1 s, so the deadline is
        // checked at least once a second even while the stream is silent.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (received.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(s, chunk, sizeof chunk);
            // A closed connection or a read error ends the loop early, and whatever arrived so far
            // is returned.
            if (n <= 0)
                break;
            received.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(s);
    return received;
}

} // namespace

TEST(vuMeterBrowser, theMetersMoveWithTheMusicInChromium)
{
    for (const char *tool : {"sox", "python3", "chromium"}) {
        if (!testsupport::haveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    testsupport::TempDir dir;
    const std::string tone = dir.file("tremolo.wav");
    // A 30 s tone whose tremolo (0.7 Hz, full depth) keeps its level swinging, so the meters have
    // movement to show.
    ASSERT_EQ(testsupport::runCommand("sox -q -n -r 44100 -b 16 -c 2 " + tone + " synth 30 sine 440 tremolo 0.7 100")
                  .exitCode,
              0);
    dir.write("tone.lst", tone + "\n");
    const std::string images = dir.file("vuimages") + "/";
    const int width = 24, height = 60;
    const std::string source = ORVID_SOURCE_DIR;
    // Draws the meter images at 24 by 60 pixels into the directory named by vuimagedirectory. The
    // browser script below is given the same size.
    ASSERT_EQ(testsupport::runCommand("python3 " + source + "/scripts/vu-images.py " + images + " --width " +
                                      std::to_string(width) + " --height " + std::to_string(height))
                  .exitCode,
              0);

    testsupport::ranzelPeerOptions o;
    o.password = "s3cret";
    testsupport::ranzelPeer server(o);
    // An empty calendar, so only the playlist plays.
    dir.write("calendar.xml", "");
    const int adminPort = testsupport::freeTcpPort();
    const std::string config = dir.write(
        "orvid.conf",
        "logfile=" + dir.file("orvid.log") + "\nplaylistfile=" + dir.file("tone.lst") + "\nshuffle=0\nplaylists=" +
            dir.file("priority/") + "\narchive=" + dir.file("priority/archived/") + "\ncalendarfile=" +
            dir.file("calendar.xml") + "\ncalendarrewrite=0\nconfigrewrite=0\nadminport=" +
            std::to_string(adminPort) + "\nadminuser=admin\nadminpassword=pw\ndjport=0\ndjport2=0\n"
            "flashpolicyserverport=0\nvuimagedirectory=" + images +
            "\noutprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(server.port()) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=128000\nsamplerate_1=44100\nchannels_1=2\n");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto log = [&] { return readOrEmpty(dir.file("orvid.log")); };
    ASSERT_TRUE(testsupport::waitUntil([&] { return log().find("[API] Admin server listening") != std::string::npos; },
                                       60s))
        << log();
    // Checked once the admin server listens: by then the images have been read from
    // vuimagedirectory.
    EXPECT_NE(log().find("[VUPUSH] 103 VU images loaded for left channel"), std::string::npos);

    // The level stream: its head, then packets of three bytes once audio runs.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: misc/rz-vu\r\n\r\n";
    // Asks for the head plus 30 bytes, which is ten three-byte packets.
    const std::string levels = readFromAdmin(adminPort, "/vu.bin?period=50", head.size() + 30);
    ASSERT_EQ(levels.substr(0, head.size()), head);
    ASSERT_GE(levels.size(), head.size() + 30);
    // With the 45-byte head, packets start at offsets 45, 48 and so on up to 72. Each must begin
    // with 0xA5, and its second byte must not exceed 102.
    for (std::size_t i = head.size(); i + 3 <= head.size() + 30; i += 3) {
        EXPECT_EQ(static_cast<unsigned char>(levels[i]), 0xA5u) << i;
        EXPECT_LE(static_cast<unsigned char>(levels[i + 1]), 102u);
    }

    // A page holding only the two meter images, each fetched straight from the admin port.
    dir.write("vu.html", "<!DOCTYPE html><html><body style=\"margin:0\">"
                         "<img id=\"left\" src=\"http://127.0.0.1:" + std::to_string(adminPort) + "/vumeterleft\">"
                         "<img id=\"right\" src=\"http://127.0.0.1:" + std::to_string(adminPort) + "/vumeterright\">"
                         "</body></html>");
    // The script loads the page in chromium at the meters' size and writes its files under the
    // test directory; --limit 150 is passed to it as given.
    const auto browser = testsupport::runCommand("python3 " + source + "/tests/support/vuBrowser.py " +
                                                     dir.file("vu.html") + " " + std::to_string(width) + " " +
                                                     std::to_string(height) + " " + dir.path() + " --limit 150",
                                                 true);
    // On failure, shows the script's output and the first 2000 characters of chromium's log.
    EXPECT_EQ(browser.exitCode, 0) << browser.output << readOrEmpty(dir.file("chromium.log")).substr(0, 2000);
    // The program must exit with status 0 once stopped.
    EXPECT_EQ(run.stop(), 0);
}
