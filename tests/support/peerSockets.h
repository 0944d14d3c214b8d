#pragma once
// What the stand-alone test servers share: listening sockets, non-blocking
// descriptors and the clocks they stamp their records with. Plain POSIX, so
// the peers stay independent of the program.

#include <cstdint>
#include <string>

namespace testsupport {

// Milliseconds of the steady clock.
int64_t steadyMs();
// Microseconds since 1970 by the system clock.
int64_t wallUs();

void setNonblocking(int fd);

// A non-blocking listening TCP socket on address:port (0: any free port), or
// -1 when it cannot be made or bound.
int listenOn(const std::string &address, int port);

// The port a socket is bound to (0 when it cannot be read).
int boundPort(int fd);

// Binds a client socket to a local address (port chosen by the system)
// before it connects; false when it cannot.
bool bindToAddress(int fd, const std::string &address);

} // namespace testsupport
