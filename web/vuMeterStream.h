#pragma once
// The VU level streams for web pages, served over the admin port.
//
// The levels the decoder-encoder link measures (audio/vuLevels.h, 0 to 102
// per channel) reach "/vu.bin" clients as a never-ending HTTP response: after
// the head "HTTP/1.1 200 OK\r\nContent-Type: misc/rz-vu\r\n\r\n", one packet
// per period: 0xA5, the left level, the right level; a negative level adds no
// byte (mono gives 0xA5 L), and with both negative nothing is sent. One thread
// per client, at most maxStreams at once and perAddressStreams of them for
// one client address. The VU images are web/vuPush.h.
//
// Streams only write to their sockets (non-blocking, handed over by the admin
// server, whose send buffer the stream keeps small); a send that would block
// waits until the socket takes more or the stream stops. A client is
// measured by what it takes: one that takes none of the bytes waiting for it
// (queued in its socket or in the stream) for clientStallMs is ended, however
// large the system lets its queue grow; a failed send ends the client. The
// clients give no password, so every line
// they cause goes through the log's limit (logLimited): a client that closes
// its stream is a debug line, another socket failure a warning.

#include <cstddef>
#include <string>

#include "foundation/socketOps.h"

// The level streams. Process-wide: every running stream sends the latest
// levels. Thread-safe.
class vuMeterStream {
public:
    // The most streams served at once; the next request gets "503 Service
    // Unavailable" and is closed.
    static constexpr std::size_t maxStreams = 32;
    // The most streams one client address holds at once; its next request
    // gets "503 Service Unavailable" too.
    static constexpr std::size_t perAddressStreams = 4;
    // The send buffer asked of the system for each stream's socket, so that
    // the system does not grow it for a client that does not read.
    static constexpr int sendBufferBytes = 4096;
    // How long a client may take no bytes before its stream ends (ms).
    static constexpr int clientStallMs = 30000;
    // The period a request asks for is clamped to this range (ms).
    static constexpr int minPeriodMs = 10;
    static constexpr int maxPeriodMs = 60000;

    // The period in milliseconds clamped to minPeriodMs..maxPeriodMs.
    static int clampedPeriod(int periodMs);

    // Frees the streams that have ended, then serves the socket of the
    // client at peerAddress with one packet every periodMs, or closes it
    // while the streams are disabled. An empty owner is ignored.
    static void start(int periodMs, socketOps::ownedSocket socket, const std::string &peerAddress);
    // Lets start() serve clients again (after stopAll).
    static void enable();
    // Hands the levels to every running stream; right is -1 for a mono
    // programme. Levels start at -1 (no packet before the first update).
    static void setLevels(int left, int right);
    // Disables the streams, stops every stream, joins each thread once and
    // frees it (closing its socket).
    static void stopAll();
    // Streams not yet freed (running or ended and waiting to be joined).
    static std::size_t streamCount();

    class impl;
};

// Logs the end of a VU client's stream (tag "[VUMETERSTREAM]" or
// "[VUPUSH]") after a send failed with the code (0: the peer closed), or,
// with peerClosed, after its close was seen: a client gone is a debug line,
// another failure a warning, both limited per tag.
void logVuClientEnd(const char *tag, int code, bool peerClosed = false);
// Logs the end of a VU client's stream that took nothing for
// vuMeterStream::clientStallMs (limited per tag).
void logVuClientStalled(const char *tag);
