#pragma once
// Thin IPv4/TCP layer over BSD sockets on which every server and sender of
// the program stands.
//
// Each socket call comes in two forms: a plain form that returns the system
// call's own result (-1 on failure, the error number left for lastErrorCode)
// and never raises, and a THROW form that raises std::runtime_error, and
// nothing else, with a fixed English text followed by the error's text.
//
// All operations are safe to call from many threads at once; they keep no
// state between calls. Sockets belong to the caller, who holds each one in
// an ownedSocket (below), which closes it exactly once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/descriptorOwner.h"
#include "foundation/stopFlag.h"

namespace socketOps {

// A socket descriptor; invalidSocket is the failure result of every socket
// call. On Windows it is the system's SOCKET, an unsigned number as wide as
// a pointer.
#ifdef _WIN32
typedef uintptr_t tSOCKET;
constexpr tSOCKET invalidSocket = ~static_cast<tSOCKET>(0);
#else
typedef int32_t tSOCKET;
constexpr tSOCKET invalidSocket = -1;
#endif

// One local or remote IPv4 address. An empty host means "any local address"
// where an address is bound; only the low 16 bits of port reach the socket.
struct endpoint {
    std::string host; // dotted-quad text
    int32_t port = 0; // host byte order
};

// host ":" port (an empty host gives ":" and the port).
std::string endpointText(const endpoint &ep);

// The bytes a caller wants sent and how many of them are already gone;
// sendBufferTHROW advances `sent`, so a send cut short by a full socket goes
// on from where it stopped at the next call.
struct sendBuffer {
    std::vector<uint8_t> bytes;
    int32_t sent = 0;
};

// A new AF_INET stream socket, or invalidSocket.
tSOCKET createTCPSocket();
// Throws "socketOps::createTCPSocketTHROW() - Could not create socket because ..."
tSOCKET createTCPSocketTHROW();

// Sets (on) or clears the non-blocking flag, keeping every other file status
// flag. 0, or -1 when the flags cannot be read or written.
int setNonblock(tSOCKET s, bool on);
// Throws "socketOps::setNonblockTHROW() - Could not get socket flags because ..."
// whichever of the two steps failed.
int setNonblockTHROW(tSOCKET s, bool on);

// Binds to host:port; an empty host binds to any local address, any other
// host must be dotted-quad text. Port 0 takes a free port. 0 or -1.
int bind(tSOCKET s, int32_t port, const std::string &host);
// Throws "Could not bind to " host ":" port " because " and the error text.
int bindTHROW(tSOCKET s, int32_t port, const std::string &host);
int bindEndpoint(tSOCKET s, const endpoint &ep);
// Throws "Could not bind to " endpointText " because " and the error text.
int bindEndpointTHROW(tSOCKET s, const endpoint &ep);

// Throws "Could not call listen() on socket because " and the error text.
void listenTHROW(tSOCKET s, int backlog);

// Whether a listener could open on port at every local address now, as the
// program's listeners open (SO_REUSEADDR, bind, listen): a trial socket is
// opened and closed again. Empty when it could; otherwise the system's
// reason ("Address already in use").
std::string listenRefusal(int32_t port);

// The accepted socket, or invalidSocket. On success the peer's dotted-quad address and
// port are stored; on failure the outputs keep their values.
tSOCKET accept(tSOCKET s, std::string &host, int32_t &port);
// With nonBlocking set, "nothing to accept now" (EINTR, EAGAIN, EPROTO,
// ECONNABORTED) returns invalidSocket quietly and any other error throws
// "Could not call accept() on socket because " and the error text; with it
// clear, every failure throws the bare error text.
tSOCKET acceptTHROW(tSOCKET s, std::string &host, int32_t &port, bool nonBlocking);
tSOCKET acceptEndpointTHROW(tSOCKET s, endpoint &ep, bool nonBlocking);
// The accept() failures of a non-blocking socket that mean "nothing to accept
// now": would block, interrupted, and a client that left before it was
// taken (EPROTO, ECONNABORTED; WinSock's aborted and reset codes).
bool nothingToAccept(int code);
// The send() and recv() failures of a connection its peer has closed or
// reset (EPIPE, ECONNRESET, ECONNABORTED; WinSock's reset, aborted and
// shut-down codes): the client went away, no fault of the program.
bool peerWentAway(int code);
// The accept() failures for want of descriptors or memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM; WinSock's EMFILE and ENOBUFS): worth a pause, not a retry
// at once.
bool outOfResources(int code);

// Starts (non-blocking socket) or makes the connection to a dotted-quad host.
// The call's result: 0, or -1 (which on a non-blocking socket is the normal
// result of a connection still being made). Resolve names first.
int connect(tSOCKET s, const std::string &host, int32_t port);

// State of a connection started by a non-blocking connect, without blocking:
// connected, still connecting (errorText untouched), or failed with the
// reason in errorText. The values are the numbers the state had before it
// had names.
enum class connectState { failed = 0, connecting = 1, connected = 2 };
connectState connectStatus(tSOCKET s, std::string &errorText);

// Waits at most timeoutMs (-1: no limit) until the socket is readable
// (forRead) and/or writable (forWrite); a socket with an error or a hang-up
// counts as ready, so the following call reports it. 1 ready, 0 time-out,
// -1 failure. Works for any descriptor number (poll, not select).
int waitForSocket(tSOCKET s, bool forRead, bool forWrite, int timeoutMs);

// How waitForSocketOrStop ended.
enum class socketWait { ready, timedOut, stopped, failed };

// Waits until the socket is readable (forRead) and/or writable (forWrite),
// counted as waitForSocket counts it, at most timeoutMs milliseconds of the
// process clock (foundation/clock.h; -1: no limit), or until stop yields
// true. stop runs at the start and after every wake-up. The wait sleeps in
// one poll() over the socket and the stop-flag wake descriptor, which setting
// the global stop flag makes readable: a stop ends it at once (as stopped,
// whatever stop says), with no look at the flag in between. A condition of
// stop that the flag does not cover is seen at the next wake-up only.
// failed: the poll failed (lastErrorCode) or s is no descriptor.
socketWait waitForSocketOrStop(tSOCKET s, bool forRead, bool forWrite, int64_t timeoutMs,
                               const std::function<bool()> &stop = stopFlag);

// How connectWithin ended.
enum class connectEnd { connected, failed, timedOut, stopped };

// Connects the non-blocking socket s to a dotted-quad host, waiting at most
// timeoutMs milliseconds of the process clock, or until stop yields true
// (a wait as waitForSocketOrStop's: the stop flag ends it at once). failed
// leaves the reason in errorText; the socket is then of no further use.
connectEnd connectWithin(tSOCKET s, const std::string &host, int32_t port, int64_t timeoutMs,
                         std::string &errorText, const std::function<bool()> &stop = stopFlag);

// Resolves a host name to its first IPv4 address as dotted-quad text. The
// port's decimal text is passed as the service unless it is 0. Returns the
// resolver's result code (0 on success); on failure address stays empty.
// A stop (the global stop flag) ends the wait at once with EAI_AGAIN: the
// lookup runs on a thread of its own that is left to finish by itself, so
// name servers that never answer cannot hold up the end of a run.
int resolve(std::string &address, const std::string &hostName, int32_t port);
// The lookup resolve() runs: the system's resolver, waited for.
int systemResolve(std::string &address, const std::string &hostName, int32_t port);
// resolve() with another lookup in systemResolve's place (for tests).
using resolverFunction = std::function<int(std::string &address, const std::string &hostName, int32_t port)>;
int resolveWith(const resolverFunction &lookup, std::string &address, const std::string &hostName, int32_t port);

// Makes lookup the one resolve() runs, in systemResolve's place, for the
// lifetime of the object, then restores the previous one (for tests, as
// scopedClock is for the clock). Install it before the threads that resolve
// start, and end them before the object goes.
class scopedResolver {
public:
    explicit scopedResolver(resolverFunction lookup);
    ~scopedResolver();
    scopedResolver(const scopedResolver &) = delete;
    scopedResolver &operator=(const scopedResolver &) = delete;

private:
    resolverFunction m_lookup;
    const resolverFunction *m_previous;
};
// The address, or throws with the resolver's own text for its error.
std::string resolveTHROW(const std::string &hostName, int32_t port);
// The resolver's own text for a result code of resolve().
std::string resolveErrorText(int code);

// The connected peer's address and port; both are emptied/zeroed first and
// stay so on failure. The call's result: 0 or -1.
int getPeerAddress(tSOCKET s, std::string &host, int32_t &port);

// Sends the unsent rest of buf without ever waiting: true when every byte is
// gone (at once when nothing is left), false when the socket would block (the
// caller waits for writability and calls again). Throws
// "Connection closed by peer" when a send returns 0 and "Socket error " and
// the error number in decimal for any other failure. Never raises SIGPIPE.
bool sendBufferTHROW(tSOCKET s, sendBuffer &buf);

// One send() that never raises SIGPIPE: the bytes sent, or -1 with the
// error for lastErrorCode().
long sendBytes(tSOCKET s, const void *data, std::size_t length);
// One recv() with the flags (MSG_PEEK, ...): the bytes read, 0 at the end of
// the stream, or -1 with the error for lastErrorCode().
long receiveBytes(tSOCKET s, void *data, std::size_t length, int flags = 0);

// True for the codes after which a non-blocking call is simply made again
// later: wouldBlock(code), and an interrupted call.
bool retryLater(int code);

// Shuts both directions down, then closes; results ignored.
void closeTCPSocket(tSOCKET s);

// Ends the sending direction only (the peer reads the end of the stream),
// receiving goes on. The call's result: 0 or -1.
int shutdownSending(tSOCKET s);

// Sets an integer socket option (setsockopt with level and name). 0 or -1.
int setIntOption(tSOCKET s, int level, int name, int value);

// The bytes handed to the socket that the peer has not taken yet (on TCP,
// not yet acknowledged; on a local stream socket, not yet read), or -1 where
// the system does not tell (WinSock).
int64_t queuedSendBytes(tSOCKET s);

// True when the peer has closed or reset the connection, found without
// waiting and without taking any bytes it sent. Bytes the peer sent and
// nobody read yet hide a close on systems that cannot report the peer's
// half-close apart (WinSock) until they are read.
bool peerHasClosed(tSOCKET s);

struct socketClose {
    using handle = tSOCKET;
    static constexpr tSOCKET none = invalidSocket;
#ifdef _WIN32
    static bool isValid(tSOCKET s) noexcept { return s != invalidSocket; }
#else
    static bool isValid(tSOCKET s) noexcept { return s >= 0; }
#endif
    void operator()(tSOCKET s) const noexcept { closeTCPSocket(s); }
};

// A socket closed with closeTCPSocket when its owner goes.
using ownedSocket = descriptorOwner<socketClose>;

// The calling thread's last error number (errno; WSAGetLastError on Windows).
int lastErrorCode();
// True for the code of a call that a signal interrupted (EINTR; WinSock 10004).
bool interrupted(int code);
// Sets the code lastErrorCode() gives next.
void setLastErrorCode(int code);
// True for the codes of a non-blocking call that is to be tried again later:
// would block (EAGAIN, EWOULDBLOCK; WinSock 10035) and in progress
// (EINPROGRESS; WinSock 10036).
bool wouldBlock(int code);
// The platform's text for the code, or "error code " and the code in decimal
// when the platform has none.
std::string errorText(int code);
std::string lastErrorText();
// The code in decimal followed by its text in parentheses, for failure texts
// that carry the number ("Socket error 104 (Connection reset by peer)").
std::string numberAndText(int code);
// The text connectWithin gives when nothing listens at the address and the
// peer's system refuses the connection (ECONNREFUSED; WinSock 10061).
std::string refusedText();

} // namespace socketOps

#ifdef _WIN32
// What a pipe is on POSIX systems (foundation/descriptorOwner.h) for waking
// a thread that polls: a connected pair of loopback sockets, as WinSock polls
// sockets only. Both ends are non-blocking, whatever the flags.
struct ownedPipe {
    socketOps::ownedSocket readEnd;
    socketOps::ownedSocket writeEnd;

    // Both ends are non-blocking and no child process sees them anyway.
    static constexpr int wakeFlags = 0;

    // Makes a new pair, closing the one held; false (and nothing held) when
    // the system refuses.
    bool open(int flags);
    // Sends one byte for the reader's poll to see; false when it could not.
    bool wake() const;
    // Reads one waiting byte, if there is one, so the reader's next poll
    // waits again.
    void takeWake() const;
};
#endif
