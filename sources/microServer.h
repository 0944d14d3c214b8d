#pragma once
// A small TCP server: one thread listens on one port, accepts connections and
// drives one protocol object per connection through a poll() loop. Each step
// of a protocol object does what its socket allows without blocking and says
// what to wait for before the next step.
//
// Threads: the loop, the registry, the protocol objects and their sockets
// belong to the server's thread; stop() and moveListener() are called from
// the owner's thread and wake the loop through the stop pipe, as setting the
// global stop flag does. While no client is connected the loop sleeps until
// a client, a move or a stop comes.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/addressShares.h"
#include "foundation/descriptorTable.h"
#include "foundation/socketOps.h"
#include "foundation/stopFlag.h"

// What a protocol step asks the server to do before the next step.
struct stateResult {
    bool waitReadable = false;
    bool waitWritable = false;
    bool close = false;  // the connection is finished; the server closes it
    int32_t seconds = 0;
    int32_t microseconds = 0;  // 0 s 0 us: no time-out asked for

    static stateResult readable() { stateResult r; r.waitReadable = true; return r; }
    static stateResult writable() { stateResult r; r.waitWritable = true; return r; }
    static stateResult closeConnection() { stateResult r; r.close = true; return r; }
    static stateResult runAgain() { stateResult r; r.microseconds = 1; return r; }
};

// One connection's protocol: a non-blocking state machine. It never closes
// its socket; the server does.
class microProtocol {
public:
    virtual ~microProtocol() = default;
    virtual stateResult run(socketOps::tSOCKET socket) = 0;
};

class microServer {
public:
    static constexpr std::size_t defaultMaxConnections = 32;

    // Opens the listening socket ("[MICROSERVER] Listening for connection on
    // port <port>"), then the stop pipe. Throws std::runtime_error "Error
    // opening port <port> because <text>" or "microServer error creating
    // stop signal pipe". At most maxConnections connections are served at
    // once; one more is accepted and closed at once ("[MICROSERVER] Too many
    // connections on port <port>", at most once a minute). At most
    // perAddress of them come from one address (0: maxConnections); one more
    // from that address is closed at once too ("[MICROSERVER] Too many
    // connections from <address> on port <port>", rate-limited).
    microServer(int32_t port, int32_t longestWaitSeconds, std::size_t maxConnections = defaultMaxConnections,
                std::size_t perAddress = 0);
    // Deletes every protocol object, closes their sockets, the listening
    // socket and the stop pipe.
    virtual ~microServer();
    microServer(const microServer &) = delete;
    microServer &operator=(const microServer &) = delete;

    // The loop: passes until the global stop flag or the server's own stop
    // flag is set; 0 then. Errors of a pass are logged ("[MICROSERVER] ...")
    // and the next pass starts.
    int operator()();

    // Sets the stop flag and wakes the loop.
    void stop();

    // Closes the listening socket and, unless port is 0, listens on port
    // instead; the connections being served go on. Done by the loop between
    // two passes (or here, once the loop has ended); returns when done. The
    // text of the failure, empty when the server listens as asked (a server
    // whose new port cannot be opened listens nowhere).
    std::string moveListener(int32_t port);

    // The port it listens on; 0 while it listens nowhere.
    int32_t port() const { return m_port; }

protected:
    virtual microProtocol *createProtocol(const std::string &peerAddress, int peerPort) = 0;

    // For a server of clients who log in (the DJ ports): its clients count
    // among the sockets the admin server keeps back (descriptorTable), and
    // the last room of its connections go only to an address for which
    // loggedInRecently is true, so that a flood of other addresses leaves
    // a DJ who logged in recently a way in. Before the loop runs.
    void keepRoomForKnownClients(std::size_t room);
    // Whether the address logged in with a right password recently.
    virtual bool loggedInRecently(const std::string &) { return false; }

private:
    void pass();
    void checkForNewConnections();
    // Opens the listening socket on port ("[MICROSERVER] Listening for
    // connection on port <port>"); throws std::runtime_error "Error opening
    // port <port> because <text>".
    void openListener(int32_t port);
    // The loop's side of moveListener: a move asked for is done.
    void takeMove();

    // One served connection; its protocol object goes before its socket,
    // and its address's share is given back after both.
    struct connection {
        std::optional<descriptorTable::heldClientSocket> held;  // counted after the socket closes
        addressShare share;
        socketOps::ownedSocket socket;
        std::unique_ptr<microProtocol> protocol;
    };

    std::atomic<bool> m_stop{false};
    std::atomic<int32_t> m_port{0};
    socketOps::ownedSocket m_listenSocket;
    // A move of the listener, from the owner to the loop and back.
    struct listenerMove {
        bool asked = false;
        int32_t port = 0;
        std::string failure;  // of the move done last
        bool loopEnded = false;
    };
    std::mutex m_moveLock;  // protects m_move
    std::condition_variable m_moveDone;  // the move asked for is done, or the loop has ended
    listenerMove m_move;
    ownedPipe m_stopPipe;  // stop() writes a byte, the loop polls the read end
    // Setting the global stop flag writes the byte too; declared after the
    // pipe, so it goes first.
    stopFlagWatch m_stopFlagWatch{[this] { (void)m_stopPipe.wake(); }};
    int32_t m_longestWait;
    std::size_t m_maxConnections;
    std::size_t m_keptForKnown = 0;  // keepRoomForKnownClients
    std::unique_ptr<descriptorTable::clientServerRoom> m_room;  // while its clients count
    addressShares m_shares;  // declared before the registry, whose connections give their shares back
    std::map<microProtocol *, connection> m_registry;  // the connections, by protocol object
    int64_t m_lastTooManyLogged = -1;  // steadySeconds() of the last "Too many connections" line
};
