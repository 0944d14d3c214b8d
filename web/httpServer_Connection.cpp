/*
 * Drives one client connection of the admin HTTP server as a state machine. The reading states
 * feed received bytes to the request reader, requestCompleteState picks the route's handler and
 * builds or awaits the reply, and sendResponseState writes it out. The machine then goes back to
 * reading for keep-alive or ends in closeState. A state that changes state answers noWait so the
 * driver runs the new state at once; otherwise it waits on the socket, the response pipe or a
 * deadline. Three deadlines bound the time spent: one while a request is read, an idle one between
 * requests, and a send deadline that every write renews.
 */
#include "web/httpServer_Connection.h"

#include "foundation/clock.h"
#include "foundation/fileUtils.h"
#include "foundation/socketSystem.h"
#include "foundation/textUtils.h"
#include "web/httpReplies.h"
#include "web/httpServer_SocketListener.h"

#include <cstdio>
#include <stdexcept>

namespace {

// The largest file a file route answers.
constexpr std::uint64_t maxFileRouteBytes = 16u << 20;

// A file route's reply: the file as it is now, or the 404 page (also for a
// file that is empty, no regular file or larger than maxFileRouteBytes).
std::string fileReply(const httpServer_Handler &handler)
{
    const regularFileRead read = readRegularFile(handler.fileOrText, maxFileRouteBytes);
    if (!read.ok() || read.bytes.empty())
        return fileNotFoundReply();
    return okHead(handler.contentType, read.bytes.size()) + read.bytes;
}

} // namespace

// HTTP/1.0 with no Connection header closes, and HTTP/1.1 with none keeps alive. "Keep-Alive" in
// any letter case keeps either version alive, and only "close" ends an HTTP/1.1 connection.
bool keepsAlive(const httpServer_RequestEntry &request)
{
    const std::string connection = toLower(request.header("connection"));
    if (connection == "keep-alive")
        return true;
    if (request.version == "HTTP/1.0")
        return false;
    return connection != "close";
}

httpServer_Connection::httpServer_Connection(socketOps::ownedSocket s, httpServer_SocketListener &listener)
    : m_socket(std::move(s)), m_listener(listener)
{
    // The socket must be valid. The non-blocking mode set next is what lets receive and send
    // return at once in the states below.
    if (!m_socket)
        throw std::logic_error("httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
                               "httpServer_SocketListener&) - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket.get(), true);
    (void)socketOps::getPeerAddress(m_socket.get(), m_peerAddress, m_peerPort);
    // The first request's deadline runs from construction, so a client that connects and sends
    // nothing gets 408.
    m_requestDeadline = steadyMilliseconds() + requestTimeoutMs;
}

httpServer_Connection::~httpServer_Connection()
{
    closeSocket();
}

void httpServer_Connection::closeSocket()
{
    if (!m_socket)
        return;
    (void)socketOps::setNonblock(m_socket.get(), false);
    m_socket.reset();
}

std::size_t httpServer_Connection::descriptorsHeld() const
{
    const bool pipe = m_request.get() != nullptr && m_request->responsePipe() != socketOps::invalidSocket;
    // The response pipe counts as two descriptors, so a connection waiting on a queued answer
    // holds 3.
    return (m_socket ? 1 : 0) + (pipe ? 2 : 0);
}

httpServer_Connection::received httpServer_Connection::receiveSome()
{
    char block[receiveChunk];
    const long n = socketOps::receiveBytes(m_socket.get(), block, sizeof block);
    if (n > 0) {
        m_input.append(block, static_cast<std::size_t>(n));
        return received::data;
    }
    if (n == 0)
        return received::closed;
    // A would-block error means nothing has arrived yet. Any other error ends the connection, just
    // as a close does.
    return socketOps::retryLater(socketOps::lastErrorCode()) ? received::nothing : received::error;
}

void httpServer_Connection::newRequest()
{
    // Each request gets its own entry, so the entry queued with the listener for one request is
    // not the one the next request fills.
    m_request = refPtr<httpServer_RequestEntry>(new httpServer_RequestEntry());
    m_request->peerAddress = m_peerAddress;
    m_request->peerPort = m_peerPort;
    m_reader.start(*m_request);
    // Only the part already read is dropped. Bytes of a pipelined next request stay in m_input and
    // start at position 0.
    m_input.erase(0, m_readPosition);
    m_readPosition = 0;
    m_closeAfterSend = false;
    m_responseReady = false;
    if (m_keptAlive) {
        const int64_t now = steadyMilliseconds();
        // With nothing buffered the connection is idle: a deadline of 0 leaves the timing to
        // m_idleDeadline, and readStep starts the request deadline with the first byte.
        m_requestDeadline = m_input.empty() ? 0 : now + requestTimeoutMs;
        m_idleDeadline = now + idleTimeoutMs;
    }
}

void httpServer_Connection::refuse(int status)
{
    m_request->response = refusalReply(status);
    m_closeAfterSend = true;
    // The refusal is sent even when the request is only half read. Because of m_closeAfterSend,
    // the connection drains its input and closes after sending.
    changeState(&httpServer_Connection::sendResponseState);
}

void httpServer_Connection::drainInput()
{
    char block[receiveChunk];
    // Reads without waiting and discards at most 32 blocks, stopping at the first call that gives
    // nothing.
    for (int i = 0; i < 32 && socketOps::receiveBytes(m_socket.get(), block, sizeof block, socketOps::dontWait) > 0; ++i) {
    }
}

trigger httpServer_Connection::readStep()
{
    trigger t;
    t.noWait = true;
    typedef httpRequestReader::phase phase;
    // Each slice receives at most once: it parses what is buffered, receives once, parses again,
    // and then waits.
    for (bool receivedOnce = false;; receivedOnce = true) {
        const phase p = m_reader.parse(m_input, m_readPosition);
        // A deadline of 0 means idle between requests, so the first byte of a new request starts
        // its request deadline here.
        if (m_requestDeadline == 0 && !m_input.empty())
            m_requestDeadline = steadyMilliseconds() + requestTimeoutMs;
        // What the reader has taken is kept in the request entry: the input
        // holds only what it has yet to read.
        m_input.erase(0, m_readPosition);
        m_readPosition = 0;
        if (p == phase::complete) {
            // The noWait answer makes the driver run the new state at once.
            changeState(&httpServer_Connection::requestCompleteState);
            return t;
        }
        if (p == phase::failed) {
            refuse(m_reader.failureStatus());
            return t;
        }
        if (receivedOnce)
            break;
        const received r = receiveSome();
        if (r == received::closed || r == received::error) {
            changeState(&httpServer_Connection::failedState);
            return t;
        }
        // On would-block, the loop falls through to set the state and wait on the socket.
        if (r == received::nothing)
            break;
    }

    // The state follows the reader's phase, and changeState does nothing when it already matches.
    // In the requestLine phase the state stays as it is.
    switch (m_reader.current()) {
    case phase::headerLine:
        changeState(&httpServer_Connection::readHeaderLineState);
        break;
    case phase::body:
        changeState(&httpServer_Connection::readBodyState);
        break;
    case phase::chunkSize:
        // Coming from the header lines, chunkSize means the first chunk. Later, it means a chunk
        // after the previous one.
        changeState(inState(&httpServer_Connection::readHeaderLineState)
                        ? &httpServer_Connection::readBodyChunkedState
                        : &httpServer_Connection::readBodyChunkedSizeState);
        break;
    case phase::chunkContent:
        changeState(&httpServer_Connection::readBodyChunkedContentState);
        break;
    case phase::chunkTrailers:
        changeState(&httpServer_Connection::readBodyChunkedTrailersState);
        break;
    default:
        break;
    }

    const int64_t now = steadyMilliseconds();
    // A request still unfinished at its deadline gets 408. Between requests, the idle deadline
    // closes the connection without a reply.
    if (m_requestDeadline != 0) {
        if (now >= m_requestDeadline) {
            refuse(408);
            return t;
        }
        t.wakeAt = m_requestDeadline;
    } else {
        if (now >= m_idleDeadline) {
            changeState(&httpServer_Connection::closeState);
            return t;
        }
        t.wakeAt = m_idleDeadline;
    }
    t.noWait = false;
    t.readFds.push_back(m_socket.get());
    return t;
}

trigger httpServer_Connection::initialState(const message_t &m)
{
    trigger t;
    t.noWait = true;
    if (m.kind == message_t::run)
        changeState(&httpServer_Connection::readRequestLineState);
    return t;
}

trigger httpServer_Connection::readRequestLineState(const message_t &m)
{
    trigger t;
    t.noWait = true;
    // Shutdown ends the machine only before the reader has finished a request line. A request
    // already under way is answered first.
    if (m_shutdown && (m_request.get() == nullptr || m_reader.current() == httpRequestReader::phase::requestLine)) {
        t.done = true;
        t.noWait = false;
        return t;
    }
    if (m.kind != message_t::enter)
        return readingState(m);
    try {
        // Entering this state starts the next request; run messages go on to reading.
        newRequest();
    } catch (...) {
        changeState(&httpServer_Connection::failedState);
    }
    return t;
}

trigger httpServer_Connection::readingState(const message_t &m)
{
    trigger t;
    t.noWait = true;
    if (m.kind != message_t::run)
        return t;
    try {
        return readStep();
    } catch (...) {
        changeState(&httpServer_Connection::failedState);
    }
    return t;
}

// The other reading states differ only in which part of the request the
// reader stands at; each runs the same step.
trigger httpServer_Connection::readHeaderLineState(const message_t &m) { return readingState(m); }
trigger httpServer_Connection::readBodyState(const message_t &m) { return readingState(m); }
trigger httpServer_Connection::readBodyChunkedState(const message_t &m) { return readingState(m); }
trigger httpServer_Connection::readBodyChunkedSizeState(const message_t &m) { return readingState(m); }
trigger httpServer_Connection::readBodyChunkedContentState(const message_t &m) { return readingState(m); }
trigger httpServer_Connection::readBodyChunkedTrailersState(const message_t &m) { return readingState(m); }

// Runs on each slice while a queued handler answers. The first call opens the response pipe and
// queues the request with the listener. Later calls test the response event without waiting.
trigger httpServer_Connection::answerQueued()
{
    trigger t;
    t.noWait = true;
    if (!m_request->queued) {
        try {
            m_request->openResponsePipe();
        } catch (const std::exception &) {
            refuse(503);
            return t;
        }
        m_request->queued = true;
        m_listener.queueRequest(m_request);
    } else {
        if (!m_responseReady) {
            // A time-out of 0 only tests the event: 1 means signalled, 0 means not yet, and
            // anything else is an error.
            const int signalled = WaitForSingleObject(&m_request->responseEvent(), 0);
            if (signalled == 1) {
                m_request->takeResponseWake();
                m_responseReady = true;
            } else if (signalled != 0) {
                changeState(&httpServer_Connection::failedState);
                return t;
            }
        }
        if (m_responseReady) {
            // A response can be ready before answerAtMs, and the connection then sleeps until that
            // time before sending.
            if (steadyMilliseconds() < m_request->answerAtMs) {
                t.noWait = false;
                t.wakeAt = m_request->answerAtMs;
                return t;
            }
            m_responseReady = false;
            changeState(&httpServer_Connection::sendResponseState);
            return t;
        }
    }
    t.noWait = false;
    // Until the answer is signalled, the connection waits until the response pipe is readable.
    t.readFds.push_back(m_request->responsePipe());
    return t;
}

trigger httpServer_Connection::requestCompleteState(const message_t &m)
{
    trigger t;
    t.noWait = true;
    if (m.kind == message_t::enter) {
        m_request->response.clear();
        m_request->sendPosition = 0;
        // Clearing the handler on enter makes the first run look up the route. Later runs of a
        // queued request find kind queued and skip the lookup.
        m_handler = httpServer_Handler();
        return t;
    }
    if (m.kind != message_t::run)
        return t;
    try {
        bool unknownPath = false;
        if (m_handler.kind == httpServer_Handler::none) {
            m_handler = m_listener.findHandler(m_request->path);
            if (m_handler.kind == httpServer_Handler::none) {
                m_handler = m_listener.defaultHandler();
                unknownPath = true;
            }
            // The handler's value becomes the request's id, also for the default handler of an
            // unknown path.
            m_request->id = m_handler.value;
        }
        switch (m_handler.kind) {
        case httpServer_Handler::queued:
            return answerQueued();
        case httpServer_Handler::file:
            m_request->response = fileReply(m_handler);
            break;
        case httpServer_Handler::socketHandOver: {
            if (m_handler.handOver == nullptr) {
                changeState(&httpServer_Connection::failedState);
                return t;
            }
            // The socket moves to the hand-over function together with the request, and this
            // machine goes on only to close.
            m_handler.handOver(m_request, std::move(m_socket));
            changeState(&httpServer_Connection::closeState);
            return t;
        }
        default:
            // A known route's handler answers its own text with its content type. For an unknown
            // path, the 404 page replaces the default handler's text.
            m_request->response = unknownPath ? unknownPathReply()
                                              : okHead(m_handler.contentType, m_handler.fileOrText.size()) +
                                                    m_handler.fileOrText;
            break;
        }
        changeState(&httpServer_Connection::sendResponseState);
    } catch (...) {
        changeState(&httpServer_Connection::failedState);
    }
    return t;
}

trigger httpServer_Connection::sendResponseState(const message_t &m)
{
    trigger t;
    t.noWait = true;
    if (m.kind == message_t::enter) {
        m_request->sendPosition = 0;
        m_sendDeadline = steadyMilliseconds() + idleTimeoutMs;
        return t;
    }
    if (m.kind != message_t::run)
        return t;
    const std::string &text = m_request->response;
    // Sends as much as the socket takes. After a partial send, sendPosition lets the next run
    // resume where this one stopped.
    while (m_request->sendPosition < text.size()) {
        const std::size_t left = text.size() - m_request->sendPosition;
        const long n = socketOps::sendBytes(m_socket.get(), text.data() + m_request->sendPosition, left);
        if (n < 0 && socketOps::retryLater(socketOps::lastErrorCode())) {
            const int64_t now = steadyMilliseconds();
            if (now >= m_sendDeadline) {
                changeState(&httpServer_Connection::failedState);
                return t;
            }
            t.noWait = false;
            t.writeFds.push_back(m_socket.get());
            t.wakeAt = m_sendDeadline;
            return t;
        }
        // A byte count larger than what was asked for is treated like an error.
        if (n < 0 || static_cast<std::size_t>(n) > left) {
            changeState(&httpServer_Connection::failedState);
            return t;
        }
        m_request->sendPosition += static_cast<uint32_t>(n);
        // Every write renews the send deadline, so a slow but steady reader keeps the connection,
        // while one that takes nothing for idleTimeoutMs fails it.
        m_sendDeadline = steadyMilliseconds() + idleTimeoutMs;
    }
    // From the first answered request on, newRequest sets the keep-alive deadlines.
    m_keptAlive = true;
    if (m_closeAfterSend) {
        drainInput();
        changeState(&httpServer_Connection::closeState);
    } else {
        changeState(keepsAlive(*m_request) ? &httpServer_Connection::readRequestLineState
                                           : &httpServer_Connection::closeState);
    }
    return t;
}

// A failure passes through this state to closeState on the next run, and nothing is sent to the
// client.
trigger httpServer_Connection::failedState(const message_t &m)
{
    trigger t;
    t.noWait = true;
    if (m.kind == message_t::run)
        changeState(&httpServer_Connection::closeState);
    return t;
}

trigger httpServer_Connection::closeState(const message_t &m)
{
    trigger t;
    t.noWait = true;
    if (m.kind == message_t::run) {
        // done makes the driver's pass drop this machine from its list.
        closeSocket();
        t.done = true;
        t.noWait = false;
    }
    return t;
}
