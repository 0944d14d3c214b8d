#pragma once
// What the stand-alone stream servers for tests (ranzelPeer, zarnophPeer)
// share: one thread running one poll() loop over their listening sockets and
// connections, the wake pipe that ends a wait, replies sent whole or a few
// bytes at a time with pauses, a file served paced at a bit rate, and the
// teardown. Each protocol keeps its own encoding and records in a class
// derived from peerServer.
//
// The loop thread calls the hooks; the derived class guards its records with
// lock and tells waiters through changed. Its owner calls stop() before the
// derived object goes, so no hook runs on a half-destroyed object.
//
// Plain POSIX and C++, like the servers themselves.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A file served in a loop as a live stream at a bit rate, with a second's
// worth ahead so a listener starts at once.
class pacedFile {
public:
    // Reads the file and starts the clock; false when it is empty or cannot
    // be read.
    bool load(const std::string &path, int bitRate);
    bool active() const { return !m_data.empty(); }
    // The bytes due now, a whole number of units. While live (a source
    // streams instead) nothing is due and the bytes skipped are not caught up
    // later.
    std::string due(bool live, std::size_t unit = 1);

private:
    std::string m_data;
    int m_bitRate = 0;
    std::size_t m_position = 0;
    int64_t m_startMs = 0;
    uint64_t m_sent = 0;
};

class peerServer {
public:
    virtual ~peerServer();
    peerServer(const peerServer &) = delete;
    peerServer &operator=(const peerServer &) = delete;

    // Starts the loop over the listening sockets, which it owns from now on
    // (accepted connections carry their index in via).
    void serve(const std::vector<int> &listenFds);
    // Ends the loop, closes every connection and listening socket and joins
    // the thread; the records stay. Does nothing when not serving.
    void stop();
    bool serving() const { return m_thread.joinable(); }
    int listenFd(std::size_t index) const { return m_listenFds.at(index); }

    // Guards the stop request and the derived class's records.
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    // Served while no source streams; the derived class hands it out.
    pacedFile served;

protected:
    // One accepted socket; the protocols derive their connection kinds.
    struct connection {
        virtual ~connection() = default;
        int fd = -1;
        std::size_t via = 0;  // the index of the listening socket that accepted it
        std::string in;       // received, not yet taken
        std::string out;      // to be sent from outPos on
        std::size_t outPos = 0;
        std::size_t pieceSize = 0;  // bytes per send; 0: all at once
        int64_t piecePauseMs = 0;   // pause after each piece
        int64_t nextSendMs = 0;
        bool reading = true;
        std::size_t readPieceSize = 0;  // bytes per read; 0: all there is
        int64_t readPauseMs = 0;        // pause after each such read
        int64_t nextReadMs = 0;
        bool closeWhenSent = false;
    };

    // Makes the wake pipe; throws std::runtime_error "<name>: no pipe".
    explicit peerServer(const std::string &name);

    // A new connection accepted through listening socket via (fd and via
    // are set by the loop).
    virtual std::unique_ptr<connection> accepted(std::size_t via) = 0;
    // Bytes read from c; false closes it.
    virtual bool received(connection &c, const char *data, std::size_t n) = 0;
    // c is about to be closed.
    virtual void closing(connection & /*c*/) {}
    // At the start of each pass: serve what is due.
    virtual void eachPass() {}
    // After each pass: true lets c go (as when what it follows has ended).
    virtual bool finished(const connection & /*c*/) const { return false; }

    // Owned by the loop thread.
    std::list<std::unique_ptr<connection>> conns;

private:
    void run();
    void acceptAll(std::size_t via);
    bool readSome(connection &c);
    bool writeSome(connection &c);
    void closeConnection(connection &c);
    void closeEverything();

    int m_wakePipe[2] = {-1, -1};
    std::vector<int> m_listenFds;
    std::thread m_thread;
    bool m_stopping = false;  // guarded by lock
};

} // namespace testsupport
