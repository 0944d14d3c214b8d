#pragma once
// Plain socket and thread helpers for the procedural parts of the program
// (the embedded web server and the stream senders). None of them raises.

#include <pthread.h>

#include "foundation/socketOps.h"

// Starts a thread with default attributes on routine(argument) and returns its
// identifier. When the start fails, the system's text is written to standard
// error after "pthread_create" and a value-initialised identifier returned,
// which the caller cannot tell from a real one.
pthread_t createThread(void *(*routine)(void *), void *argument);

// Does nothing on POSIX: a thread ends by returning from its start routine.
void endThread();

// Does nothing on POSIX (the socket error is errno, reset by the next call).
void clearSocketError();

// Shuts both directions down, then closes; results ignored.
void closeSocket(socketOps::tSOCKET s);

// A listening TCP socket on any local address and the port (SO_REUSEADDR
// set), or -1. A failed bind prints "Bind error: " and the system's text.
socketOps::tSOCKET listenOnPort(int32_t port, int backlog);

// Sets (on != 0) or clears the non-blocking flag, keeping every other file
// status flag; nothing changes when the flags cannot be read.
void setSocketNonblocking(socketOps::tSOCKET s, int on);
