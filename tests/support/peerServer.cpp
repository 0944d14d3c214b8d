/*
 * Runs the poll loop shared by the test stream servers, and paces a file as a looping live stream.
 * serve stores the listening sockets and starts a thread in run. Each pass rebuilds the poll set
 * (wake pipe, then listeners, then one entry per connection) and calls eachPass. It then polls
 * with a timeout cut short by the next paced read or send, reads, writes and closes connections,
 * and accepts new ones last. stop sets m_stopping under lock and writes to the wake pipe so a
 * waiting poll returns at once; the loop then closes every descriptor itself. All the derived
 * class's hooks run on the loop thread.
 */
#include "peerServer.h"
#include "peerSockets.h"
#include "testSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace testsupport {

bool pacedFile::load(const std::string &path, int bitRate) {
    m_data = readFile(path);
    m_bitRate = bitRate;
    // The clock starts at load, and due() measures everything from this moment.
    m_startMs = steadyMs();
    return !m_data.empty();
}

std::string pacedFile::due(bool live, std::size_t unit) {
    if (m_data.empty())
        return std::string();
    // bitRate is in kilobits per second here: 128 gives a lead of 128*1000/8 = 16000 bytes, one
    // second of stream.
    const uint64_t lead = static_cast<uint64_t>(m_bitRate) * 1000 / 8;
    // Bytes due since the start plus the lead: at bitRate 128 after 500 ms, 500*128/8 + 16000 =
    // 24000.
    const uint64_t target = static_cast<uint64_t>(steadyMs() - m_startMs) * m_bitRate / 8 + lead;
    if (live) {
        // While live, m_sent jumps to the target, so the time a source streamed is skipped and
        // never caught up.
        m_sent = std::max(m_sent, target);
        return std::string();
    }
    if (target <= m_sent)
        return std::string();
    // Rounded down to whole units, and m_sent advances only by that amount: with 1000 bytes due
    // and unit 188, 940 go now and 60 stay due.
    std::size_t want = static_cast<std::size_t>(target - m_sent) / unit * unit;
    m_sent += want;
    std::string chunk;
    // Reading wraps to the start of the data, so a request larger than the file repeats it; load
    // made sure m_data is not empty.
    while (want > 0) {
        const std::size_t take = std::min(m_data.size() - m_position, want);
        chunk.append(m_data, m_position, take);
        m_position = (m_position + take) % m_data.size();
        want -= take;
    }
    return chunk;
}

peerServer::peerServer(const std::string &name) {
    if (pipe(m_wakePipe) != 0)
        throw std::runtime_error(name + ": no pipe");
    // Only the read end is made non-blocking, so draining it never stalls the loop.
    setNonblocking(m_wakePipe[0]);
}

peerServer::~peerServer() {
    close(m_wakePipe[0]);
    close(m_wakePipe[1]);
}

void peerServer::serve(const std::vector<int> &listenFds) {
    // Written before the thread starts, so the loop thread sees these sockets without taking the
    // lock; m_stopping is cleared so the server can serve again after stop.
    m_listenFds = listenFds;
    {
        std::lock_guard<std::mutex> g(lock);
        m_stopping = false;
    }
    m_thread = std::thread([this] { run(); });
}

void peerServer::stop() {
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(lock);
        m_stopping = true;
    }
    (void)!write(m_wakePipe[1], "x", 1);
    // When join returns, run has already closed every connection and listening socket.
    m_thread.join();
}

void peerServer::run() {
    while (true) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (m_stopping)
                break;
        }
        std::vector<pollfd> fds;
        fds.push_back({m_wakePipe[0], POLLIN, 0});
        for (const int fd : m_listenFds)
            fds.push_back({fd, POLLIN, 0});
        // eachPass runs before the events are chosen, so output it queues gets POLLOUT in this
        // same pass.
        eachPass();
        const int64_t now = steadyMs();
        // While a file is served, passes come every 20 ms so due() hands out small steady pieces;
        // otherwise every 200 ms. Paced connections shorten this to their next turn.
        int timeout = served.active() ? 20 : 200;
        for (const auto &c : conns) {
            short ev = 0;
            // A connection paused on reading asks for no POLLIN, yet poll still reports POLLHUP
            // and POLLERR for it.
            if (c->reading && now >= c->nextReadMs)
                ev = POLLIN;
            else if (c->reading)
                timeout = std::min<int>(timeout, static_cast<int>(c->nextReadMs - now));
            if (c->outPos < c->out.size()) {
                if (now >= c->nextSendMs)
                    ev |= POLLOUT;
                else
                    timeout = std::min<int>(timeout, static_cast<int>(c->nextSendMs - now));
            }
            fds.push_back({c->fd, ev, 0});
        }
        // An interrupted poll just starts the next pass; any other failure ends the loop and tears
        // everything down.
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            char b[64];
            (void)!read(m_wakePipe[0], b, sizeof b);
        }
        // Connection entries follow the wake pipe and the listeners. i advances for each
        // connection, erased or kept, and new connections join only after this loop, so fds stays
        // aligned with conns.
        std::size_t i = 1 + m_listenFds.size();
        for (auto it = conns.begin(); it != conns.end(); ++i) {
            connection &c = **it;
            const short re = fds[i].revents;
            bool keep = true;
            if (re & (POLLIN | POLLHUP | POLLERR))
                keep = c.reading && now >= c.nextReadMs ? readSome(c) : !(re & POLLERR);
            if (keep && (re & POLLOUT))
                keep = writeSome(c);
            // writeSome clears out once everything is sent, so this also closes a connection whose
            // closeWhenSent came with nothing left to send.
            if (keep && c.closeWhenSent && c.outPos >= c.out.size())
                keep = false;
            if (!keep) {
                closeConnection(c);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
        // finished is asked after reads and writes, so a connection can still empty what it had
        // queued during this pass.
        for (auto it = conns.begin(); it != conns.end();) {
            if (finished(**it)) {
                closeConnection(**it);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
        // Accepting last keeps fds aligned; new connections join the poll set on the next pass.
        for (std::size_t via = 0; via < m_listenFds.size(); ++via) {
            if (fds[1 + via].revents & POLLIN)
                acceptAll(via);
        }
    }
    closeEverything();
}

void peerServer::acceptAll(std::size_t via) {
    while (true) {
        // The listening sockets are non-blocking, so accept fails once no connection is waiting,
        // and that ends this round.
        const int fd = accept(m_listenFds[via], nullptr, nullptr);
        if (fd < 0)
            return;
        setNonblocking(fd);
        // accepted sees neither fd nor via; the loop sets both after the hook returns.
        std::unique_ptr<connection> c = accepted(via);
        c->fd = fd;
        c->via = via;
        conns.push_back(std::move(c));
    }
}

bool peerServer::readSome(connection &c) {
    char buf[65536];
    // With readPieceSize 100, at most 100 bytes are taken, then reading pauses for readPauseMs.
    const std::size_t count = c.readPieceSize != 0 ? std::min(c.readPieceSize, sizeof buf) : sizeof buf;
    const ssize_t n = recv(c.fd, buf, count, 0);
    // Zero bytes means the peer closed its side.
    if (n == 0)
        return false;
    // Would-block or an interrupt keep the connection; any other error closes it.
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (c.readPieceSize != 0)
        c.nextReadMs = steadyMs() + c.readPauseMs;
    return received(c, buf, static_cast<std::size_t>(n));
}

bool peerServer::writeSome(connection &c) {
    std::size_t count = c.out.size() - c.outPos;
    if (c.pieceSize != 0)
        count = std::min(count, c.pieceSize);
    // MSG_NOSIGNAL turns a write to a peer that has gone into an EPIPE error, and so a close,
    // instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(c.fd, c.out.data() + c.outPos, count, MSG_NOSIGNAL);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.outPos += static_cast<std::size_t>(n);
    // With pieceSize 3 and a 40 ms pause, a 21-byte reply goes out in seven pieces over about 240
    // ms.
    if (c.pieceSize != 0)
        c.nextSendMs = steadyMs() + c.piecePauseMs;
    if (c.outPos >= c.out.size()) {
        // Emptying out once it is all sent keeps the buffer from growing with every byte ever
        // sent; later appends start again at position 0.
        c.out.clear();
        c.outPos = 0;
    }
    return true;
}

void peerServer::closeConnection(connection &c) {
    // closing runs while the fd is still open, so the derived class can still use it or its
    // record.
    closing(c);
    close(c.fd);
}

void peerServer::closeEverything() {
    for (const auto &c : conns)
        closeConnection(*c);
    // Only connections and sockets go; the derived class's records stay, and serving again needs
    // new listening sockets.
    conns.clear();
    for (const int fd : m_listenFds)
        close(fd);
    m_listenFds.clear();
}

} // namespace testsupport
