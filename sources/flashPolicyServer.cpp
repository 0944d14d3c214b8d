/*
 * Answers Flash policy requests with one state machine per connection, driven by the server's poll
 * loop. A connection starts in EMPTY, which clears the request and waits until the socket is
 * readable. NEEDREQ reads bytes until a zero byte arrives, and CHECKREQ compares the request and
 * copies the server's policy into m_reply. SENDREPLY writes as much as the socket takes and then
 * moves to KILL, which asks the server to close the connection. Any exception a step raises is
 * logged at a limited rate and turns the state into KILL.
 */
#include "sources/flashPolicyServer.h"

#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/xmlNode.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include "foundation/socketSystem.h"

namespace {

// The most of a refused request that its log line shows.
const std::size_t shownRequestBytes = 64;

// Raised when the client closed its connection; no fault.
class clientClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

// The server constructs this object in createProtocol right after an accept, so m_acceptTime marks
// the accept and bounds the whole wait for the request.
flashPolicyProtocol::flashPolicyProtocol(const std::string &policy)
    : m_acceptTime(steadySeconds()), m_policy(policy)
{
}

flashPolicyProtocol::~flashPolicyProtocol()
{
    // A destructor that let an exception escape would end the program, so every exception is
    // caught and only logged.
    try {
        stateKILL();
    } catch (const std::exception &e) {
        logError(std::string("[FLASHPOLICYSERVER] ~flashPolicyProtocol() - ") + e.what());
    } catch (...) {
        logError("[FLASHPOLICYSERVER] ~flashPolicyProtocol() - Unknown exception");
    }
}

void flashPolicyProtocol::debug(const char *text) const
{
    // Every line of this server is caused by a client: limited, of its own kind.
    if (gConfig.flashpolicyserverdebug())
        logLimited("[FLASHPOLICYSERVER] debug", ZEV_logger::debugMsg(text));
}

stateResult flashPolicyProtocol::run(socketOps::tSOCKET socket)
{
    try {
        switch (m_state) {
        case EMPTY:
            return stateEMPTY();
        case NEEDREQ:
            return stateNEEDREQ(socket);
        case KILL:
            return stateKILL();
        case SENDREPLY:
            return stateSENDREPLY(socket);
        case CHECKREQ:
            return stateCHECKREQ();
        default:
            throw std::runtime_error("Unknown state " + std::to_string(m_state));
        }
    } catch (const clientClosed &e) {
        // A client that closes is no fault (a port probe, a client that
        // gave up): a debug line, limited as every other.
        logLimited("[FLASHPOLICYSERVER] closed", ZEV_logger::debugMsg(std::string("[FLASHPOLICYSERVER] ") + e.what()));
    } catch (const std::exception &e) {
        // Every failure here is caused by a peer: limited, and cleaned.
        logLimited("[FLASHPOLICYSERVER]",
                   ZEV_logger::errorMsg("[FLASHPOLICYSERVER] " + ZEV_logger::cleanLogText(e.what())));
    } catch (...) {
        logLimited("[FLASHPOLICYSERVER]", ZEV_logger::errorMsg("[FLASHPOLICYSERVER] Unknown exception"));
    }
    // After any failure, runAgain asks for a 1 µs wait, so the next pass runs stateKILL and the
    // server closes the connection.
    m_state = KILL;
    return stateResult::runAgain();
}

policyRequestStep takePolicyRequestBytes(std::string &request, const unsigned char *data, std::size_t count,
                                         std::size_t maxLength, std::size_t &used)
{
    used = 0;
    // Bytes other than zero and 32 to 126 are dropped and never count toward maxLength. For
    // example, "<policy-file-request/>\r\n\0" completes with the 22 printable characters only.
    while (used < count) {
        const unsigned char byte = data[used++];
        if (byte == 0)
            return policyRequestStep::complete;
        if (byte >= 32 && byte <= 126) {
            request += static_cast<char>(byte);
            // The check follows the append, so with maxLength 1024 the 1025th printable character
            // gives tooLong.
            if (request.size() > maxLength)
                return policyRequestStep::tooLong;
        }
    }
    return policyRequestStep::incomplete;
}

bool isPolicyRequest(const std::string &request) { return request == "<policy-file-request/>"; }

bool isPolicyDocument(const std::string &bytes, std::string &why)
{
    // The size is checked before parsing because a caller may pass bytes that readRegularFile
    // never bounded.
    if (bytes.size() > maxPolicyFileBytes) {
        why = "is larger than " + std::to_string(maxPolicyFileBytes) + " bytes";
        return false;
    }
    try {
        // The size fits an int because of the check above.
        const std::unique_ptr<xmlNode> root = xmlNode::parse(bytes.data(), static_cast<int>(bytes.size()));
        if (root->name() == "cross-domain-policy")
            return true;
        why = "is not a cross-domain policy (its root element is another)";
    } catch (const std::exception &e) {
        why = "is not a cross-domain policy (" + ZEV_logger::cleanLogText(e.what()) + ")";
    }
    return false;
}

bool readPolicyFile(const std::string &path, std::string &bytes, std::string &why)
{
    regularFileRead read = readRegularFile(path, maxPolicyFileBytes);
    if (!read.ok()) {
        why = read.why;
        return false;
    }
    if (!isPolicyDocument(read.bytes, why))
        return false;
    bytes = std::move(read.bytes);
    return true;
}

stateResult flashPolicyProtocol::stateEMPTY()
{
    debug("[FLASHPOLICYSERVER] State EMPTY");
    m_request.clear();
    m_nextState = EMPTY;
    m_state = NEEDREQ;
    m_lastActivity = steadySeconds();
    return stateResult::readable();
}

stateResult flashPolicyProtocol::stateNEEDREQ(socketOps::tSOCKET socket)
{
    debug("[FLASHPOLICYSERVER] State NEEDREQ");
    if (m_request.size() > maxRequestLength)
        throw std::runtime_error("Request length has been exceeded");
    // Only one byte is received per call, so bytes after the zero byte stay in the socket and are
    // never taken as part of the request.
    for (;;) {
        // Counted from the accept: dripping bytes does not extend it.
        if (steadySeconds() - m_acceptTime > requestTimeoutSeconds)
            throw std::runtime_error("Timeout while waiting for request");
        unsigned char byte = 0;
        const long n = socketOps::receiveBytes(socket, &byte, 1, 0);
        // A zero-byte receive means the peer closed, which is logged as a debug line and not as an
        // error.
        if (n == 0)
            throw clientClosed("Remote socket was closed while waiting for request");
        if (n < 0) {
            // When no byte is waiting, the request read so far is kept and the step waits until
            // the socket is readable again.
            if (socketOps::wouldBlock(socketOps::lastErrorCode()))
                return stateResult::readable();
            throw std::runtime_error("Socket error " + socketOps::numberAndText(socketOps::lastErrorCode()));
        }
        m_lastActivity = steadySeconds();
        std::size_t used = 0;
        const policyRequestStep step = takePolicyRequestBytes(m_request, &byte, 1, maxRequestLength, used);
        if (step == policyRequestStep::tooLong)
            throw std::runtime_error("Request length has been exceeded");
        if (step == policyRequestStep::complete)
            break;
    }
    m_state = CHECKREQ;
    return stateResult::runAgain();
}

stateResult flashPolicyProtocol::stateCHECKREQ()
{
    debug("[FLASHPOLICYSERVER] State CHECKREQ");
    // At most shownRequestBytes characters of the request are logged, followed by "..." when the
    // request is longer.
    if (!isPolicyRequest(m_request))
        throw std::runtime_error("Unknown request " + m_request.substr(0, shownRequestBytes) +
                                 (m_request.size() > shownRequestBytes ? "..." : ""));
    // m_policy refers to the server's string, so each connection copies it and sends its own copy.
    m_reply = m_policy;
    m_sent = 0;
    if (m_reply.empty())
        throw std::runtime_error("Flash policy file is missing");
    m_state = SENDREPLY;
    // One reply per connection: once the policy is sent, SENDREPLY hands over to KILL.
    m_nextState = KILL;
    m_lastActivity = steadySeconds();
    return stateResult::writable();
}

stateResult flashPolicyProtocol::stateSENDREPLY(socketOps::tSOCKET socket)
{
    debug("[FLASHPOLICYSERVER] State SENDREPLY");
    if (m_reply.empty())
        throw std::runtime_error("Flash policy file is missing");
    const long n = socketOps::sendBytes(socket, m_reply.data() + m_sent, m_reply.size() - m_sent);
    // A send that would block counts as no progress, and the step waits until the socket is
    // writable again.
    if (n < 0 && !socketOps::wouldBlock(socketOps::lastErrorCode()))
        throw std::runtime_error("Socket error " + socketOps::numberAndText(socketOps::lastErrorCode()));
    if (n > 0) {
        m_sent += static_cast<std::size_t>(n);
        m_lastActivity = steadySeconds();
    }
    if (m_sent < m_reply.size()) {
        // A client that stops reading costs its connection, nothing more.
        if (steadySeconds() - m_lastActivity > sendTimeoutSeconds)
            throw std::runtime_error("Timeout while sending reply");
        return stateResult::writable();
    }
    m_reply.clear();
    m_sent = 0;
    // Moving to m_nextState (KILL) and asking runAgain makes the next pass close the connection.
    m_state = m_nextState;
    m_nextState = EMPTY;
    return stateResult::runAgain();
}

stateResult flashPolicyProtocol::stateKILL()
{
    debug("[FLASHPOLICYSERVER] State KILL");
    // The state returns to EMPTY and the request is cleared, so a later run would start a fresh
    // request.
    m_state = EMPTY;
    m_request.clear();
    return stateResult::closeConnection();
}

void checkPolicyFileValue(const uniString::utf8 &value)
{
    // An empty value means no policy, so it is accepted without reading any file.
    if (value.empty())
        return;
    std::string policy, why;
    if (!readPolicyFile(value.toStdString(), policy, why))
        throw std::runtime_error("flashpolicyfile refused: the file " + why);
}
