#pragma once
// The system's socket headers, and the calls whose form differs between
// POSIX sockets and WinSock under one name each, for the files that make
// socket calls of their own (the rest use foundation/socketOps.h only).
// WinSock takes byte counts as int, has no SIGPIPE to suppress and polls
// sockets only (never pipes or files).

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>

#include "foundation/socketOps.h"

namespace socketOps {

// The recv() flag for one call that does not wait. WinSock has none: there
// it is 0 and used on sockets set non-blocking only.
#ifdef _WIN32
constexpr int dontWait = 0;
#else
constexpr int dontWait = MSG_DONTWAIT;
#endif

// poll() over sockets.
int pollSockets(pollfd *entries, std::size_t count, int timeoutMs);

} // namespace socketOps
