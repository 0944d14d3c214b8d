// The Zarnoph DJ protocol: the bytes a DJ's encoder sends, through one
// connection of the protocol over a socket pair, to a DJ manager whose DJ
// "dj" (password "pw") may log in. Every step must end: the connection is
// closed by the protocol, or the input runs out and it waits for more.
// Replies are read and dropped so that the protocol never waits to send.
#include "sources/djProtocolZarn.h"

#include "fuzz/support/fuzzSupport.h"
#include "sources/djMgr.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends of a socket pair, closed on leaving.
struct socketPair {
    int fds[2] = {-1, -1};
    socketPair() { (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~socketPair() {
        for (const int fd : fds)
            if (fd != -1)
                ::close(fd);
    }
};

void drain(int fd) {
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    if (size > 100000)
        return 0;
    djMgr mgr;
    djMgr::accountMap accounts;
    accounts["dj"] = djInfo(1, "dj", "pw");
    mgr.setDJs(accounts);
    mgr.enableDJ("dj", false);
    processDJManager = &mgr;

    socketPair pair;
    if (pair.fds[0] == -1)
        std::abort();
    const int ours = pair.fds[0], peer = pair.fds[1];
    ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
    {
        djProtocolZarn protocol("127.0.0.1", 5000);
        std::size_t sent = 0;
        std::size_t idleSteps = 0;
        // Each frame takes a few steps; a connection whose input ran out
        // waits to read and is done. Once the whole input is sent and read,
        // a few more steps let the protocol see the end; a protocol that
        // still keeps the connection waits for its time-out, which no input
        // can bring nearer (stepping on to the cap made most inputs cost
        // thousands of idle steps).
        for (std::size_t step = 0; step < 4 * size + 64 && idleSteps < 8; ++step) {
            if (sent < size) {
                const ssize_t n = ::send(peer, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);  // else full: the protocol reads first
            } else if (sent == size) {
                ::shutdown(peer, SHUT_WR);
                ++sent;
            }
            drain(peer);
            const stateResult r = protocol.run(ours);
            if (r.close)
                break;
            int unread = 0;
            if (sent > size && ::ioctl(ours, FIONREAD, &unread) == 0 && unread == 0)
                ++idleSteps;
        }
    }
    processDJManager = nullptr;
    if (mgr.isDJActive())
        std::abort();  // every granted connection leaves the air
    return 0;
}
