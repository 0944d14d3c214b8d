#pragma once
// One accepted client socket of the admin HTTP server: reads a request
// (httpRequestReader over the bytes received so far), has it answered by the
// handler of its path, sends the answer, then waits for the next request on
// the same socket or closes it. Bytes of a following request that arrive with
// the current one are kept and start the next request (pipelining).
//
// Bounds: a request must be complete within requestTimeoutMs of the accept
// (the first) or of its first byte (later ones), else it gets "408 Request
// Timeout"; a kept-alive connection idle for idleTimeoutMs is closed; a
// reply that makes no progress for idleTimeoutMs is dropped. A request that
// waits for the main thread is never timed out; its answer goes out no
// earlier than the entry's answerAtMs (a refused login held back), without
// holding up the other connections. Requests over a limit get the
// reader's status with "Connection: close", and the connection closes.
//
// A state machine run on the runner thread only (refCountedTimeSlicer,
// web/fsm.h); its listener gives it a time slice after every wake-up.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/addressShares.h"
#include "foundation/refCount.h"
#include "foundation/socketOps.h"
#include "web/fsm.h"
#include "web/httpRequestReader.h"
#include "web/httpServer_Handler.h"
#include "web/httpServer_RequestEntry.h"

class httpServer_SocketListener;

class httpServer_Connection : public fsmBase<httpServer_Connection> {
public:
    static constexpr int64_t requestTimeoutMs = 10000;
    static constexpr int64_t idleTimeoutMs = 60000;
    // The most bytes one receive takes from the socket.
    static constexpr std::size_t receiveChunk = 32768;

    // Takes the socket (switched to non-blocking). Throws std::logic_error
    // for an empty owner and what setNonblockTHROW throws; the socket is
    // closed then.
    httpServer_Connection(socketOps::ownedSocket s, httpServer_SocketListener &listener);
    ~httpServer_Connection();
    httpServer_Connection(const httpServer_Connection &) = delete;
    httpServer_Connection &operator=(const httpServer_Connection &) = delete;

    // Closes the socket unless it is closed or handed over. Never fails.
    void closeSocket();
    // The share of its address the connection holds until it goes.
    void holdShare(addressShare share) { m_share = std::move(share); }
    // The server stops: an idle connection finishes at its next slice, one
    // in the middle of a request is served to the end first.
    void setShutdown() { m_shutdown = true; }
    // How many descriptors the connection holds now: its socket and the
    // response pipe of its request (at most descriptorsAtMost).
    std::size_t descriptorsHeld() const;
    static constexpr std::size_t descriptorsAtMost = 3;

    trigger initialState(const message_t &m);
    trigger readRequestLineState(const message_t &m);
    trigger readHeaderLineState(const message_t &m);
    trigger readBodyState(const message_t &m);
    trigger readBodyChunkedState(const message_t &m);
    trigger readBodyChunkedSizeState(const message_t &m);
    trigger readBodyChunkedContentState(const message_t &m);
    trigger readBodyChunkedTrailersState(const message_t &m);
    trigger requestCompleteState(const message_t &m);
    trigger sendResponseState(const message_t &m);
    trigger failedState(const message_t &m);
    trigger closeState(const message_t &m);

private:
    enum class received { data, nothing, closed, error };

    // One non-blocking recv() of at most receiveChunk bytes, appended to the
    // input buffer.
    received receiveSome();
    // The step of every reading state: parse what is buffered, receive once
    // more when that is not enough, and move to the state of the reader's
    // phase (or to the answer, the refusal or the close).
    trigger readStep();
    // readStep on run, with every failure turned into failedState.
    trigger readingState(const message_t &m);
    void newRequest();
    // Answers with a refusal page and closes after sending it.
    void refuse(int status);
    trigger answerQueued();
    // Before a close after a refusal: takes what the client has already sent,
    // so the close does not reset the connection before the reply is read.
    void drainInput();

    addressShare m_share;             // given back as the connection goes
    socketOps::ownedSocket m_socket;  // empty once closed or handed over
    std::string m_input;              // received bytes the reader has not taken yet
    std::size_t m_readPosition = 0;   // the first byte of m_input not yet parsed (0 between parses)
    refPtr<httpServer_RequestEntry> m_request;
    httpServer_Handler m_handler;     // chosen for the current request
    httpServer_SocketListener &m_listener;
    bool m_shutdown = false;
    httpRequestReader m_reader;
    std::string m_peerAddress;
    int32_t m_peerPort = 0;
    bool m_closeAfterSend = false;
    bool m_responseReady = false;     // the main thread answered; sent once the entry's answerAtMs comes
    bool m_keptAlive = false;         // a request has been answered before
    int64_t m_requestDeadline = 0;    // steady ms; 0 while idle between requests
    int64_t m_idleDeadline = 0;
    int64_t m_sendDeadline = 0;
};

// Whether a connection stays open after answering request: "keep-alive"
// stays; otherwise HTTP/1.0 closes; otherwise no Connection header stays,
// "close" closes and any other value stays.
bool keepsAlive(const httpServer_RequestEntry &request);
