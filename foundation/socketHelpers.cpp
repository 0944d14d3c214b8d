/*
 * Thin POSIX wrappers for the procedural code. Each reports failure through its return value: the
 * thread starter, socket close, the non-blocking switch, and a listening socket built step by step
 * from socketOps calls, closed again on any failed step.
 */
#include "foundation/socketHelpers.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

pthread_t createThread(void *(*routine)(void *), void *argument)
{
    pthread_t id{};
    const int r = ::pthread_create(&id, nullptr, routine, argument);
    if (r != 0) {
        // pthread_create reports through its result, not errno.
        errno = r;
        std::perror("pthread_create");
        return pthread_t{};
    }
    return id;
}

void endThread()
{
}

void clearSocketError()
{
}

void closeSocket(socketOps::tSOCKET s)
{
    socketOps::closeTCPSocket(s);
}

socketOps::tSOCKET listenOnPort(int32_t port, int backlog)
{
    const socketOps::tSOCKET s = socketOps::createTCPSocket();
    if (s == socketOps::invalidSocket)
        return socketOps::invalidSocket;
    // SO_REUSEADDR lets a restarted run bind the port while connections of the previous run linger
    // in TIME_WAIT; the option's result is ignored.
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The empty host makes socketOps::bind listen on INADDR_ANY.
    if (socketOps::bind(s, port, std::string()) == -1) {
        const std::string reason = socketOps::lastErrorText();
        // printf, not the logger: the program's own printf hands the line to
        // the log where it has one.
        std::printf("Bind error: %s\n", reason.c_str());
        closeSocket(s);
        return socketOps::invalidSocket;
    }
    if (::listen(s, backlog) == -1) {
        closeSocket(s);
        return socketOps::invalidSocket;
    }
    return s;
}

void setSocketNonblocking(socketOps::tSOCKET s, int on)
{
    socketOps::setNonblock(s, on != 0);
}
