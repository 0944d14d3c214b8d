#include "sources/djProtocolRanzel.h"

#include "audio/decoders/decoderFactory.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/functionName.h"
#include "foundation/logger.h"
#include "foundation/urlCoding.h"
#include "sources/djMgr.h"

#include <cerrno>
#include <stdexcept>
#include "foundation/socketSystem.h"

namespace {

const char *const ranzelTag = "[DJPROTOCOLRANZEL] ";
const char *const greeting = "OK2\r\nicy-caps:11\r\n\r\n";
const char *const refusal = "invalid password\r\n";
const char *const contentTypeMarker = "content-type:audio/";
constexpr std::size_t streamChunkBytes = 16384;


// Failures and refusals are caused by the peer: their lines go through the
// log's limit for outside input.
void logRanzelPeer(const ZEV_logger::message &m) { logLimited(ranzelTag, m); }

std::string cleanedForLog(const std::string &text) { return ZEV_logger::cleanLogText(text); }

} // namespace

bool splitUserPassword(const std::string &text, std::string &user, std::string &password)
{
    const std::string::size_type colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    user = text.substr(0, colon);
    password = text.substr(colon + 1);
    return true;
}

bool splitUserPassword(const uniString::utf8 &text, uniString::utf8 &user, uniString::utf8 &password)
{
    std::string u, p;
    if (!splitUserPassword(text.toStdString(), u, p))
        return false;
    user = uniString::utf8(u);
    password = uniString::utf8(p);
    return true;
}

bool parseHttpRequestLine(const std::string &line, std::string &method, std::string &path)
{
    const std::string::size_type methodEnd = line.find(' ');
    if (methodEnd == 0 || methodEnd == std::string::npos)
        return false;
    for (std::string::size_type i = 0; i < methodEnd; ++i)
        if (line[i] < 'A' || line[i] > 'Z')
            return false;
    const std::string::size_type targetEnd = line.find(' ', methodEnd + 1);
    if (targetEnd == std::string::npos || targetEnd == methodEnd + 1 || line.compare(targetEnd + 1, 5, "HTTP/") != 0)
        return false;
    // The target may carry a login wherever a client puts it
    // ("http://user:password@host/x", "user:password@host/x"): it is kept
    // only in its log form.
    method = line.substr(0, methodEnd);
    path = urlForLog(line.substr(methodEnd + 1, targetEnd - methodEnd - 1));
    return true;
}

djLineStep takeLoginBytes(std::string &line, const char *data, std::size_t count, std::size_t &used)
{
    used = 0;
    while (used < count) {
        const char byte = data[used++];
        if (byte == '\n')
            return djLineStep::complete;
        if (byte == '\r')
            continue;
        line += byte;
        if (line.size() > djLoginMaxLength)
            return djLineStep::tooLong;
    }
    return djLineStep::incomplete;
}

djLineStep takeICYLineBytes(buffer<char, nullLock> &line, const char *data, std::size_t count, std::size_t &used)
{
    used = 0;
    while (used < count) {
        const char byte = data[used++];
        if (byte == '\n')
            return djLineStep::complete;
        if (byte == '\r' || byte == '\0')
            continue;
        line.writeTHROW(&byte, 1);
    }
    return djLineStep::incomplete;
}

bool parseICYLine(const std::string &line, std::string &streamType, std::string &extension)
{
    std::string lower = line;
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const std::string::size_type at = lower.find(contentTypeMarker);
    if (at == std::string::npos)
        return false;
    streamType = liveStreamSubtype(lower.substr(at + std::char_traits<char>::length(contentTypeMarker)));
    if (streamType == "mp3" || streamType == "mpeg")
        extension = "mp3";
    else if (streamType == "aac" || streamType == "aacp")
        extension = "aac";
    else
        extension = streamType;
    return true;
}

djProtocolRanzel::djProtocolRanzel(const std::string &peerAddress, int peerPort)
    : m_peerAddress(peerAddress), m_peerPort(peerPort), m_acceptTime(steadySeconds()), m_lastActivity(m_acceptTime)
{
}

djProtocolRanzel::~djProtocolRanzel()
{
    try {
        stateKILL();
    } catch (const std::exception &e) {
        logError(std::string(ranzelTag) + "~djProtocolRanzel() - " + e.what());
    } catch (...) {
        logError(std::string(ranzelTag) + "~djProtocolRanzel() - Unknown exception");
    }
}

void djProtocolRanzel::debug(const char *text) const
{
    // Most come before the login: through the log's limit, of their own kind.
    if (gConfig.djdebug())
        logLimited("[DJPROTOCOLRANZEL] debug", ZEV_logger::debugMsg(std::string(ranzelTag) + text));
}

bool djProtocolRanzel::timedOut(int64_t since) const
{
    return steadySeconds() - since > gConfig.autodumpsourcetime();
}

stateResult djProtocolRanzel::run(socketOps::tSOCKET socket)
{
    try {
        switch (m_state) {
        case EMPTY:
            return stateEMPTY();
        case NEEDPASS:
            return stateNEEDPASS(socket);
        case CHECKPASS:
            return stateCHECKPASS();
        case KILL:
            return stateKILL();
        case SENDREPLY:
            return stateSENDREPLY(socket);
        case GETICY:
            return stateGETICY(socket);
        case GETSTREAM:
            return stateGETSTREAM(socket);
        default:
            throw std::runtime_error("Unknown state " + std::to_string(m_state));
        }
    } catch (const djConnectionClosed &e) {
        // Of a kind of its own: closes cannot crowd out the refusals.
        logLimited("[DJPROTOCOLRANZEL] closed", e.line(ranzelTag));
    } catch (const std::exception &e) {
        logRanzelPeer(ZEV_logger::errorMsg(std::string(ranzelTag) + e.what()));
    } catch (...) {
        logRanzelPeer(ZEV_logger::errorMsg(std::string(ranzelTag) + "Unknown exception"));
    }
    m_state = KILL;
    return stateResult::runAgain();
}

stateResult djProtocolRanzel::stateEMPTY()
{
    debug("State EMPTY");
    m_loginLine.clear();
    m_buffer.clear();
    m_nextState = EMPTY;
    m_lastActivity = steadySeconds();
    m_state = NEEDPASS;
    return stateResult::readable();
}

stateResult djProtocolRanzel::stateNEEDPASS(socketOps::tSOCKET socket)
{
    debug("State NEEDPASS");
    // Counted from the accept, so that a client dripping bytes cannot hold
    // the connection longer than a silent one.
    if (timedOut(m_acceptTime))
        throw std::runtime_error("Timeout while waiting to receive password");
    if (m_loginLine.size() > djLoginMaxLength)
        return refuseOverlongLogin();
    for (;;) {
        char byte = 0;
        const long n = socketOps::receiveBytes(socket, &byte, 1, 0);
        if (n == 0)
            throw djConnectionClosed("Remote socket was closed while waiting for password", false);
        if (n < 0) {
            if (socketOps::retryLater(socketOps::lastErrorCode()))
                return stateResult::readable();
            throw std::runtime_error("Socket error " + socketOps::numberAndText(socketOps::lastErrorCode()));
        }
        m_lastActivity = steadySeconds();
        std::size_t used = 0;
        const djLineStep step = takeLoginBytes(m_loginLine, &byte, 1, used);
        if (step == djLineStep::tooLong)
            return refuseOverlongLogin();
        if (step == djLineStep::complete)
            break;
    }
    // An encoder that speaks HTTP gets a line that says so rather than a
    // puzzle about the password's format.
    std::string method, path;
    if (parseHttpRequestLine(m_loginLine, method, path))
        throw std::runtime_error("Received an HTTP " + cleanedForLog(method) + " request for `" +
                                 cleanedForLog(path) +
                                 "'; this port takes ICY-style encoders, whose first line is the password "
                                 "line name:password, and no HTTP source clients");
    // Some encoders probe the port ("!POKE" and header lines) on a
    // connection of its own before each login: no fault, so no error line.
    if (m_loginLine.rfind("!POKE", 0) == 0)
        throw djConnectionClosed("Probe (\"!POKE\") before a login; closing", false);
    if (!splitUserPassword(uniString::utf8(m_loginLine), m_userName, m_password))
        throw std::runtime_error("Received password is in wrong format");
    m_state = CHECKPASS;
    return stateResult::writable();
}

stateResult djProtocolRanzel::refuseOverlongLogin()
{
    const std::string::size_type colon = m_loginLine.find(':');
    const std::string dj =
        colon == std::string::npos ? std::string() : " DJ " + cleanedForLog(m_loginLine.substr(0, colon));
    logRanzelPeer(ZEV_logger::warningMsg(std::string(ranzelTag) + "Login denied from " + m_peerAddress + ":" +
                                       std::to_string(m_peerPort) + dj + ": the login line is longer than " +
                                       std::to_string(djLoginMaxLength) + " bytes"));
    m_state = KILL;
    return stateResult::runAgain();
}

void djProtocolRanzel::reply(const char *text, int nextState)
{
    m_buffer.clear();
    m_buffer.writeStringTHROW(text, true);
    m_state = SENDREPLY;
    m_nextState = nextState;
}

stateResult djProtocolRanzel::stateCHECKPASS()
{
    debug("State CHECKPASS");
    m_lastActivity = steadySeconds();
    const djMgr::answer permission = requestRunPermission(m_userName, m_password, m_peerAddress, m_peerPort, m_archive);
    if (permission == djMgr::answer::notNow) {
        stateResult again;
        again.microseconds = 500000;
        return again;
    }
    if (permission == djMgr::answer::heldBack)
        return refusalWait();
    if (permission != djMgr::answer::granted) {
        // The login line holds the password: only the peer and the name.
        logRanzelPeer(ZEV_logger::warningMsg(std::string(ranzelTag) + "Login denied from " + m_peerAddress + ":" +
                                           std::to_string(m_peerPort) + " DJ " +
                                           cleanedForLog(m_userName.toStdString()) + ": " + denialReason()));
        reply(refusal, KILL);
        return stateResult::writable();
    }
    logInfo(std::string(ranzelTag) + "Connected");
    reply(greeting, GETICY);
    m_headerLines = 0;
    m_loginTime = steadySeconds();
    return stateResult::writable();
}

stateResult djProtocolRanzel::stateSENDREPLY(socketOps::tSOCKET socket)
{
    debug("State SENDREPLY");
    if (m_buffer.send(socket) > 0)
        m_lastActivity = steadySeconds();
    else if (socketOps::lastErrorCode() != 0 && !socketOps::retryLater(socketOps::lastErrorCode()))
        throw std::runtime_error("Socket error " + socketOps::numberAndText(socketOps::lastErrorCode()));
    if (m_buffer.pending() == 0) {
        m_buffer.clear();
        m_state = m_nextState;
        m_nextState = EMPTY;
        m_lastActivity = steadySeconds();
        return stateResult::runAgain();
    }
    if (timedOut(m_lastActivity))
        throw std::runtime_error(std::string("Timeout error in ") +
                                 failureFunctionName("stateSENDREPLY", "djProtocolRanzel::stateSENDREPLY"));
    return stateResult::writable();
}

stateResult djProtocolRanzel::stateGETICY(socketOps::tSOCKET socket)
{
    debug("State GETICY");
    if (continuePermission(m_userName, m_password, "") == 1) {
        m_state = KILL;
        return stateResult::runAgain();
    }
    // Counted from the login, so that a DJ dripping header lines cannot
    // hold its slot longer than a silent one.
    if (timedOut(m_loginTime))
        throw std::runtime_error("Timeout waiting for icy data");
    for (;;) {
        char byte = 0;
        const long n = socketOps::receiveBytes(socket, &byte, 1, 0);
        if (n == 0)
            throw std::runtime_error("Remote socket closed while waiting for ICY data");
        if (n < 0) {
            if (socketOps::retryLater(socketOps::lastErrorCode()))
                return stateResult::readable();
            throw std::runtime_error("Socket error while waiting for ICY data " + socketOps::numberAndText(socketOps::lastErrorCode()));
        }
        m_lastActivity = steadySeconds();
        std::size_t used = 0;
        if (takeICYLineBytes(m_buffer, &byte, 1, used) == djLineStep::complete)
            break;
    }
    const std::string line = m_buffer.contents();
    m_buffer.clear();
    if (!line.empty()) {
        ++m_headerLines;
        parseICYLine(line, m_streamType, m_extension);
        return stateResult::readable();
    }
    if (m_headerLines == 0)
        throw std::runtime_error("Empty ICY data line");
    endOfHeaders();
    return stateResult::readable();
}

void djProtocolRanzel::endOfHeaders()
{
    // A type no DJ decoder plays would keep the air silent for the whole
    // show; refusing it lets the playlist come back.
    if (!isPlayableLiveStreamType(m_streamType))
        throw std::runtime_error("Unsupported content type " + cleanedForLog(m_streamType));
    m_state = GETSTREAM;
    streamTypeKnown(m_streamType, ranzelTag);
    if (m_archive)
        m_recording.open(recordingFileName(m_userName, m_extension).toStdString(), ranzelTag);
}

stateResult djProtocolRanzel::stateGETSTREAM(socketOps::tSOCKET socket)
{
    if (!m_streamStateLogged) {
        debug("State GETSTREAM");
        m_streamStateLogged = true;
    }
    if (continuePermission(m_userName, m_password, m_streamType) == 1) {
        m_state = KILL;
        m_streamStateLogged = false;
        return stateResult::runAgain();
    }
    if (timedOut(m_lastActivity))
        throw std::runtime_error("Auto dump timeout receiving stream");
    judgeAir(m_recording, ranzelTag);
    char chunk[streamChunkBytes];
    const long n = socketOps::receiveBytes(socket, chunk, sizeof chunk, 0);
    if (n > 0) {
        m_lastActivity = steadySeconds();
        takeAudio(chunk, static_cast<std::size_t>(n), m_recording, ranzelTag);
        return stateResult::readable();
    }
    if (n < 0 && socketOps::retryLater(socketOps::lastErrorCode()))
        return stateResult::readable();
    if (n == 0)
        throw djConnectionClosed("DJ `" + cleanedForLog(m_userName.toStdString()) +
                                     "' closed the connection while streaming",
                                 true);
    throw std::runtime_error("Source dropped connection. Disconnecting.");
}

stateResult djProtocolRanzel::stateKILL()
{
    m_lastActivity = steadySeconds();
    m_streamStateLogged = false;
    debug("State KILL");
    m_state = EMPTY;
    m_buffer.clear();
    m_recording.close();
    m_loginLine.clear();
    done();
    return stateResult::closeConnection();
}
