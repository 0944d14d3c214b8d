/*
 * Runs the receiving side of the Zarnoph DJ protocol as a state machine that run() steps once per
 * call. GETMESSAGE collects one frame into m_message: a sync byte, the header, then the payload
 * and its terminator. It maps the frame's type to a state, and handleMessage dispatches that state
 * to its handler. Handlers answer through reply(), which queues a frame and passes through
 * SENDREPLY to the next state; audio and metadata frames go straight back to GETMESSAGE. m_held is
 * the cursor shared by all of them, and each handler that has used a frame sets it back to 0. Any
 * exception in a step is logged, and the state becomes KILL, which closes the connection.
 */
#include "sources/djProtocolZarn.h"

#include "audio/metadataRecord.h"
#include "audio/sourceKey.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "metadata/metadata.h"
#include "sources/djMgr.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include "foundation/socketSystem.h"

namespace {

// The prefix of every log line here; it is also handed to the shared djProtocol helpers, so their
// lines carry it too.
const char *const zarnTag = "[DJPROTOCOLZARN] ";


// Warnings and errors caused by the peer go through the log's limit for
// outside input: refusals and failures, framing errors and bad metadata
// fragments each under their own kind, so that a flood of one kind hides
// none of the others.
void logZarnPeer(const ZEV_logger::message &m) { logLimited(zarnTag, m); }
// Framing faults are limited under the kind "framing", apart from refusals and metadata faults.
void logFramingError(const std::string &text)
{
    logLimited("[DJPROTOCOLZARN] framing", ZEV_logger::errorMsg(zarnTag + text));
}
// Metadata faults are limited under the kind "metadata".
void logMetadataError(const std::string &text)
{
    logLimited("[DJPROTOCOLZARN] metadata", ZEV_logger::errorMsg(zarnTag + text));
}

// All peer-sent text passes through this before it is logged.
std::string clean(const std::string &text) { return ZEV_logger::cleanLogText(text); }

// A decimal field as the peer sent it; text that is no number reads as 0.
uint32_t decimalField(const std::string &text)
{
    // strtoll stops at the first non-digit, so "12ab" reads as 12 and "ab" as 0.
    return static_cast<uint32_t>(std::strtoll(text.c_str(), nullptr, 10));
}

} // namespace

// The four audio types share DATA. A result of -1 makes stateGETMESSAGE drop the frame and keep
// the connection.
int djProtocolZarn::stateOfMessage(uint16_t type)
{
    switch (type) {
    case zarnoph::authenticate: return AUTHENTICATIONREQUEST;
    case zarnoph::cipherKey: return CIPHER;
    case zarnoph::broadcastSetup: return BROADCASTSETUP;
    case zarnoph::bufferSize: return NEGOTIATEBUFFERSIZE;
    case zarnoph::standby: return STANDBY;
    case zarnoph::flushMetadata: return FLUSHCACHEDMETADATA;
    case zarnoph::listenerAuthentication: return LISTENERAUTHENTICATION;
    case zarnoph::payloadSize: return MAX_PAYLOAD_SIZE;
    case zarnoph::mimeType: return MSGMIMETYPE;
    case zarnoph::terminate: return TERMINATE;
    case zarnoph::icyName: return ICYNAME;
    case zarnoph::icyGenre: return ICYGENRE;
    case zarnoph::icyUrl: return ICYURL;
    case zarnoph::icyPub: return ICYPUB;
    case zarnoph::songMetadata: return METADATAXML;
    case zarnoph::frameMetadata: return METADATAXMLNEW;
    case zarnoph::specialFileAnnounce: return FILETRANSFERBEGIN;
    case zarnoph::audioMpeg:
    case zarnoph::audioAac:
    case zarnoph::audioVlb:
    case zarnoph::audioOgg: return DATA;
    default: return -1;
    }
}

// The cipher key is read from the configuration once, at construction. The accept time starts both
// the login deadline and the silence deadline.
djProtocolZarn::djProtocolZarn(const std::string &peerAddress, int peerPort)
    : m_peerAddress(peerAddress), m_peerPort(peerPort), m_cipherKey(gConfig.djcipher().toStdString()),
      m_acceptTime(steadySeconds()), m_lastActivity(m_acceptTime)
{
}

// stateKILL runs here even after a KILL step has already run. Its exceptions are caught and logged
// so that none leaves the destructor.
djProtocolZarn::~djProtocolZarn()
{
    try {
        stateKILL();
    } catch (const std::exception &e) {
        logError(std::string(zarnTag) + "~djProtocolZarn() - " + e.what());
    } catch (...) {
        logError(std::string(zarnTag) + "~djProtocolZarn() - Unknown exception");
    }
}

// Only when djdebug is set.
void djProtocolZarn::debug(const std::string &text) const
{
    // Most come before the login: through the log's limit, of their own kind.
    if (gConfig.djdebug())
        logLimited("[DJPROTOCOLZARN] debug", ZEV_logger::debugMsg(zarnTag + text));
}

// The user name cleaned for log lines.
std::string djProtocolZarn::user() const { return clean(m_userName.toStdString()); }

// Registration and m_streaming choose among three texts: waiting for the login, while streaming,
// or while setting up.
std::string djProtocolZarn::closedText() const
{
    if (!registered())
        return "Remote socket was closed while waiting for the login";
    if (m_streaming)
        return "DJ `" + user() + "' closed the connection while streaming";
    return "DJ `" + user() + "' closed the connection before streaming (while setting up the stream)";
}

// Strictly greater: with autodumpsourcetime 30 and since 100, the time 130 is still in time and
// 131 is not.
bool djProtocolZarn::timedOut(int64_t since) const { return steadySeconds() - since > gConfig.autodumpsourcetime(); }

// States 4 to 21 (AUTHENTICATIONREQUEST to DATA) all go to handleMessage. A close by the peer is
// logged under its own kind, and every other exception under the peer kind.
stateResult djProtocolZarn::run(socketOps::tSOCKET socket)
{
    try {
        switch (m_state) {
        case EMPTY:
            return stateEMPTY();
        case KILL:
            return stateKILL();
        case GETMESSAGE:
            return stateGETMESSAGE(socket);
        case SENDREPLY:
            return stateSENDREPLY(socket);
        default:
            if (m_state > SENDREPLY && m_state <= DATA)
                return handleMessage();
            throw std::runtime_error("Unknown state " + std::to_string(m_state));
        }
    } catch (const djConnectionClosed &e) {
        // Of a kind of its own: closes cannot crowd out the refusals.
        logLimited("[DJPROTOCOLZARN] closed", e.line(zarnTag));
    } catch (const std::exception &e) {
        logZarnPeer(ZEV_logger::errorMsg(std::string(zarnTag) + e.what()));
    } catch (...) {
        logZarnPeer(ZEV_logger::errorMsg(std::string(zarnTag) + "Unknown exception"));
    }
    // The close itself happens in the next step, through stateKILL, so that its clean-up always
    // runs.
    m_state = KILL;
    return stateResult::runAgain();
}

// Clears the per-login data and waits for the first byte. m_acceptTime is not reset, so the login
// deadline still counts from the accept.
stateResult djProtocolZarn::stateEMPTY()
{
    debug("State EMPTY");
    m_userName.clear();
    m_password.clear();
    m_send.clear();
    m_held = 0;
    m_lastActivity = steadySeconds();
    m_state = GETMESSAGE;
    m_nextState = EMPTY;
    return stateResult::readable();
}

// Closes the recording, clears the login, calls done() and returns to EMPTY, then asks the caller
// to close the socket.
stateResult djProtocolZarn::stateKILL()
{
    debug("State KILL");
    m_state = EMPTY;
    m_send.clear();
    m_recording.close();
    m_userName.clear();
    m_password.clear();
    m_streaming = false;
    done();
    m_lastActivity = steadySeconds();
    return stateResult::closeConnection();
}

// Asks only for target - m_held bytes, so bytes of the next frame stay in the socket. A return of
// false keeps the partial bytes in m_held for the next step.
bool djProtocolZarn::recvUntil(socketOps::tSOCKET socket, std::size_t target)
{
    while (m_held < target) {
        const long n = socketOps::receiveBytes(socket, m_message + m_held, target - m_held, 0);
        // A zero-byte receive means the peer closed the connection; the text says what it was
        // doing then.
        if (n == 0)
            throw djConnectionClosed(closedText(), registered());
        if (n < 0) {
            if (socketOps::retryLater(socketOps::lastErrorCode()))
                return false;
            throw std::runtime_error("Socket error " + socketOps::numberAndText(socketOps::lastErrorCode()));
        }
        m_held += static_cast<std::size_t>(n);
        m_lastActivity = steadySeconds();
    }
    return true;
}

// The type is read from offset 2 of the header and the length from offset 4.
uint16_t djProtocolZarn::messageType() const { return zarnoph::readWord16(m_message + 2); }

std::size_t djProtocolZarn::payloadLength() const { return zarnoph::readWord16(m_message + 4); }

// An all-zero payload yields empty text: find_last_not_of gives npos, npos + 1 is 0, and erase(0)
// clears it all.
std::string djProtocolZarn::payloadText() const
{
    std::string text(payload(), payloadLength());
    text.erase(text.find_last_not_of('\0') + 1);
    return text;
}

// Three deadlines are checked on every step: silence, a missing login, and a missing first audio
// frame.
stateResult djProtocolZarn::stateGETMESSAGE(socketOps::tSOCKET socket)
{
    // Until the login arrives the deadline counts from the accept, so that
    // a peer sending anything else cannot hold the connection.
    if (timedOut(m_lastActivity) || (!m_loginReceived && timedOut(m_acceptTime)))
        throw std::runtime_error("Timeout while waiting to receive packet");
    // Until its first audio frame the deadline counts from the login, so
    // that a DJ dripping set-up messages cannot hold its slot longer than a
    // silent one.
    if (registered() && !m_streaming && timedOut(m_loginTime))
        throw std::runtime_error("Timeout while waiting for the stream to begin");
    // The manager's decision on the air is applied before any new input is read.
    judgeAir(m_recording, zarnTag);
    for (;;) {
        // A byte other than the sync byte is dropped by setting m_held back to 0, so the next byte
        // lands at offset 0 again. This repeats until a sync byte arrives or the socket is empty.
        while (m_held == 0) {
            if (!recvUntil(socket, 1))
                return stateResult::readable();
            if (static_cast<uint8_t>(m_message[0]) != zarnoph::syncByte) {
                debug("Searching for sync");
                m_held = 0;
            }
        }
        if (!recvUntil(socket, zarnoph::headerSize))
            return stateResult::readable();
        // Such a frame cannot fit the message buffer: the peer is not
        // speaking this protocol.
        if (payloadLength() > static_cast<std::size_t>(zarnoph::maxPayload))
            throw std::runtime_error("Payload is larger than allowed maximum");
        // A payload of 100 bytes needs 100 + frameOverhead bytes in all, the terminator included.
        const std::size_t frameSize = payloadLength() + zarnoph::frameOverhead;
        if (!recvUntil(socket, frameSize))
            return stateResult::readable();
        m_lastActivity = steadySeconds();
        // The last byte of the frame must be zero. Otherwise the whole frame is dropped, and the
        // search goes on with the next byte from the socket; the dropped bytes are not scanned
        // again.
        if (m_message[frameSize - 1] != '\0') {
            logFramingError("Message had invalid terminator, tossing and retrying");
            m_held = 0;
            continue;
        }
        const int next = stateOfMessage(messageType());
        // The frame is dropped, and the state stays GETMESSAGE for the next frame.
        if (next < 0) {
            logFramingError("No support for msg code " + std::to_string(messageType()));
            m_held = 0;
            return stateResult::runAgain();
        }
        // m_held keeps the frame, which the handler state reads from m_message.
        m_state = next;
        return stateResult::runAgain();
    }
}

stateResult djProtocolZarn::stateSENDREPLY(socketOps::tSOCKET socket)
{
    debug("State SENDREPLY");
    if (timedOut(m_lastActivity))
        throw std::runtime_error("Timeout int SENDREPLY");
    // The error code is cleared so that a stale code cannot decide whether a send that moved
    // nothing failed.
    socketOps::setLastErrorCode(0);
    if (m_send.send(socket) > 0)
        m_lastActivity = steadySeconds();
    else if (socketOps::lastErrorCode() != 0 && !socketOps::retryLater(socketOps::lastErrorCode()))
        throw std::runtime_error("Socket error " + socketOps::numberAndText(socketOps::lastErrorCode()));
    // A partial send waits for the socket to become writable again.
    if (m_send.pending() > 0)
        return stateResult::writable();
    m_send.clear();
    // The state chosen by reply() takes over, and m_nextState returns to EMPTY.
    m_state = m_nextState;
    m_nextState = EMPTY;
    m_lastActivity = steadySeconds();
    return stateResult::runAgain();
}

// messageType() still reads the request in m_message, so the reply carries the request's type. The
// length counts the trailing NUL. m_held = 0 frees the buffer for the next frame.
stateResult djProtocolZarn::reply(const std::string &text, int nextState)
{
    m_send.clear();
    zarnoph::writeFrame(m_send, messageType(), text.c_str(), text.size() + 1);
    m_held = 0;
    m_nextState = nextState;
    m_state = SENDREPLY;
    m_lastActivity = steadySeconds();
    return stateResult::writable();
}

// names is indexed by m_state - AUTHENTICATIONREQUEST and covers 4 to 20. DATA is never logged, so
// it needs no entry.
stateResult djProtocolZarn::handleMessage()
{
    static const char *const names[] = {"AUTHENTICATIONREQUEST", "CIPHER", "BROADCASTSETUP", "NEGOTIATEBUFFERSIZE",
                                        "STANDBY", "FLUSHCACHEDMETADATA", "LISTENERAUTHENTICATION",
                                        "MAX_PAYLOAD_SIZE", "MSGMIMETYPE", "TERMINATE", "ICYNAME", "ICYGENRE",
                                        "ICYURL", "ICYPUB", "METADATAXML", "METADATAXMLNEW", "FILETRANSFERBEGIN"};
    if (m_state != DATA)
        debug(std::string(m_state >= ICYGENRE && m_state <= ICYPUB ? "" : "State ") +
              names[m_state - AUTHENTICATIONREQUEST]);
    if (m_state == CIPHER)
        return stateCIPHER();
    if (m_state == AUTHENTICATIONREQUEST)
        return stateAUTHENTICATIONREQUEST();

    // Everything else only for the DJ on the air, and only while it may
    // stay there: otherwise the connection ends without a reply.
    if (!registered() ||
        continuePermission(m_userName, m_password, m_state == MSGMIMETYPE ? std::string() : m_streamType) == 1) {
        m_held = 0;
        m_state = KILL;
        return stateResult::runAgain();
    }
    // Only the ICY cases use this text.
    const std::string text = payloadText();
    switch (m_state) {
    case MSGMIMETYPE:
        return stateMSGMIMETYPE();
    case BROADCASTSETUP:
        return stateTwoFields("Bitrate for ", "Bitrate parse error (", false);
    case NEGOTIATEBUFFERSIZE:
        return stateTwoFields("Buffer sizes for ", "Negotiate buffer size parse error (", true);
    case MAX_PAYLOAD_SIZE:
        return stateMAX_PAYLOAD_SIZE();
    case STANDBY:
        return stateSTANDBY();
    case ICYNAME:
    case ICYGENRE:
    case ICYURL:
    case ICYPUB:
        // An ICYNAME payload "Night Show" from dj1 logs "ICYNAME for dj1 is Night Show" and is
        // answered "ACK".
        return stateReplyOnly(std::string(names[m_state - AUTHENTICATIONREQUEST]) + " for " + user() + " is " +
                                  clean(text),
                              "ACK", GETMESSAGE);
    case FLUSHCACHEDMETADATA:
    case LISTENERAUTHENTICATION:
        return stateReplyOnly(std::string(), "ACK:Ok", GETMESSAGE);
    case FILETRANSFERBEGIN:
        return stateReplyOnly("FILETRANSFERBEGIN for " + user(), "NAK:DJs may not update intro/backup files",
                              GETMESSAGE);
    case TERMINATE:
        return stateReplyOnly("Terminate received from DJ `" + user() + "'", "ACK:Ok", KILL);
    case METADATAXML:
    case METADATAXMLNEW:
        return stateMetadata();
    default:
        return stateDATA();
    }
}

stateResult djProtocolZarn::stateReplyOnly(const std::string &infoText, const char *replyText, int nextState)
{
    if (!infoText.empty())
        logInfo(zarnTag + infoText);
    return reply(replyText, nextState);
}

// "2.1" gets "ACK:<key>" and sets m_ciphered, so the login's name and password are deciphered. "2"
// gets "NAK:2:Version Error". "2.1:x" gets "NAK:2.1:Parse Error", and both refusals end the
// connection.
stateResult djProtocolZarn::stateCIPHER()
{
    const std::string text = payloadText();
    const std::vector<std::string> parts = tokenize(text, ':');
    const std::string version = parts.empty() ? std::string("2") : parts[0];
    if (parts.size() == 1 && version == "2.1") {
        m_ciphered = true;
        return reply("ACK:" + m_cipherKey, GETMESSAGE);
    }
    if (parts.size() == 1) {
        logZarnPeer(ZEV_logger::warningMsg(zarnTag + std::string("Cipher request version error (") + clean(text) + ")"));
        return reply("NAK:" + version + ":Version Error", KILL);
    }
    logZarnPeer(ZEV_logger::warningMsg(zarnTag + std::string("Cipher request parse error (") + clean(text) + ")"));
    return reply("NAK:" + version + ":Parse Error", KILL);
}

// m_loginReceived is set first, so the accept deadline stops counting even when this login is
// refused or parked.
stateResult djProtocolZarn::stateAUTHENTICATIONREQUEST()
{
    m_loginReceived = true;
    const std::vector<std::string> parts = tokenize(payloadText(), ':');
    const std::string version = parts.empty() ? std::string("2") : parts[0];
    // A connection holds one login: a second one would take the air under
    // another name while the first still holds it.
    if (registered()) {
        logZarnPeer(ZEV_logger::warningMsg(zarnTag + std::string("Second login refused for DJ `") + user() + "'"));
        return reply("NAK:" + version + ":Deny", KILL);
    }
    // "2.1:id:name:pass" has four fields; three or five are refused with "NAK:2.1:ParseError".
    if (parts.size() != 4) {
        // The payload carries the password: only the peer and the count.
        logZarnPeer(ZEV_logger::warningMsg(zarnTag + std::string("Authentication string parse error from ") +
                                      m_peerAddress + ":" + std::to_string(m_peerPort) + " (" +
                                      std::to_string(parts.size()) + " fields)"));
        return reply("NAK:" + version + ":ParseError", KILL);
    }
    // Field 1, the stream id, is not used.
    std::string name = parts[2], password = parts[3];
    if (m_ciphered) {
        name = zarnoph::xteaDecipherHex(name, m_cipherKey);
        password = zarnoph::xteaDecipherHex(password, m_cipherKey);
    }
    m_userName = uniString::utf8(name);
    m_password = uniString::utf8(password);
    const djMgr::answer permission = requestRunPermission(m_userName, m_password, m_peerAddress, m_peerPort, m_archive);
    m_lastActivity = steadySeconds();
    // m_state and m_held stay as they are, so after half a second (500000 microseconds) the same
    // frame is handled again and the manager is asked again.
    if (permission == djMgr::answer::notNow) {
        // The frame stays in the message buffer and is read again.
        stateResult again;
        again.microseconds = 500000;
        return again;
    }
    if (permission == djMgr::answer::heldBack)
        return refusalWait();  // the frame is read again as for notNow
    if (permission != djMgr::answer::granted) {
        logZarnPeer(ZEV_logger::warningMsg(zarnTag + std::string("Login denied from `") + user() + "' at " +
                                           m_peerAddress + ":" + std::to_string(m_peerPort) + ": " +
                                           denialReason()));
        return reply("NAK:" + version + ":Deny", KILL);
    }
    logInfo(zarnTag + std::string("DJ `") + user() + "' connected using version " + clean(version));
    // Starts the deadline for the first audio frame.
    m_loginTime = steadySeconds();
    return reply("ACK:" + version + ":Allow", GETMESSAGE);
}

// "audio/mpeg" gives stream type "mp3" and extension "mp3". "audio/aac" and "audio/aacp" both give
// "aacp" and "aac". Any other type, or text without exactly one "/", ends the connection.
stateResult djProtocolZarn::stateMSGMIMETYPE()
{
    const std::string text = payloadText();
    const std::vector<std::string> parts = tokenize(text, '/');
    if (parts.size() != 2) {
        logZarnPeer(ZEV_logger::warningMsg(zarnTag + std::string("Mime type parse error (") + clean(text) + ")"));
        return reply("NAK:Parse error", KILL);
    }
    // Only what a DJ decoder plays live: an Ogg show would keep the air
    // silent for its whole slot.
    const std::string &subtype = parts[1];
    if (parts[0] != "audio" || (subtype != "mpeg" && subtype != "aacp" && subtype != "aac")) {
        logZarnPeer(ZEV_logger::warningMsg(zarnTag + std::string("Unsupported mime type (") + clean(text) + ")"));
        return reply("NAK:Unsupported mime type", KILL);
    }
    logInfo(zarnTag + std::string("Mime type for ") + user() + " is " + clean(text));
    m_streamType = subtype == "mpeg" ? "mp3" : "aacp";
    m_extension = subtype == "mpeg" ? "mp3" : "aac";
    streamTypeKnown(m_streamType, zarnTag);
    // A later MIME message closes the current recording and starts a new file, but only when
    // m_archive is set.
    m_recording.close();
    if (m_archive)
        m_recording.open(recordingFileName(m_userName, m_extension).toStdString(), zarnTag);
    return reply("ACK:Ok", GETMESSAGE);
}

// BROADCASTSETUP is answered "ACK". For NEGOTIATEBUFFERSIZE, the payload "64:128" is answered
// "ACK:64". Any count of fields other than two ends the connection.
stateResult djProtocolZarn::stateTwoFields(const char *infoText, const char *faultText, bool replyFirstField)
{
    const std::string text = payloadText();
    const std::vector<std::string> parts = tokenize(text, ':');
    if (parts.size() != 2) {
        logZarnPeer(ZEV_logger::warningMsg(zarnTag + std::string(faultText) + clean(text) + ")"));
        return reply("NAK:Parse error", KILL);
    }
    logInfo(zarnTag + std::string(infoText) + user() + (replyFirstField ? " are " : " is ") + clean(text));
    return reply(replyFirstField ? "ACK:" + parts[0] : std::string("ACK"), GETMESSAGE);
}

// The limits can only tighten. With m_maxPayload at 16377, "8192:100" sets it to 8192 and
// m_minPayload to 100, and the reply is "ACK:8192"; a later "20000:1" leaves both as they are.
stateResult djProtocolZarn::stateMAX_PAYLOAD_SIZE()
{
    const std::string text = payloadText();
    const std::vector<std::string> parts = tokenize(text, ':');
    if (parts.size() != 2) {
        logZarnPeer(ZEV_logger::warningMsg(zarnTag + std::string("Max payload size parse error (") + clean(text) + ")"));
        return reply("NAK:Parse error", KILL);
    }
    // These serve the reply only: frames keep the 16377-byte limit.
    m_maxPayload = std::min(m_maxPayload, decimalField(parts[0]));
    m_minPayload = std::max(m_minPayload, decimalField(parts[1]));
    logInfo(zarnTag + std::string("Payload sizes for ") + user() + " are " + std::to_string(m_maxPayload) + "/" +
            std::to_string(m_minPayload));
    return reply("ACK:" + std::to_string(m_maxPayload), GETMESSAGE);
}

stateResult djProtocolZarn::stateSTANDBY()
{
    // m_streamType stays empty until a MIME message sets it.
    if (m_streamType.empty()) {
        logZarnPeer(ZEV_logger::warningMsg(zarnTag + std::string("Standby received but no decoder set.")));
        return reply("NAK:Configuration Error", KILL);
    }
    logInfo(zarnTag + std::string("Ready to receive stream"));
    return reply("ACK:Data transfer mode", GETMESSAGE);
}

// Metadata frames get no reply. m_held is reset before the payload is read, which still works
// because nothing is received until this step returns. A payload shorter than the fragment header
// is dropped without a log line.
stateResult djProtocolZarn::stateMetadata()
{
    const uint16_t type = messageType();
    const std::size_t length = payloadLength();
    m_held = 0;
    m_state = GETMESSAGE;
    m_lastActivity = steadySeconds();
    if (length < zarnoph::fragmentHeaderSize)
        return stateResult::readable();
    const zarnoph::fragmentFields f = zarnoph::readFragmentHeader(payload());
    std::string text;
    const std::string who = "DJ `" + user() + "' sent metadata ";
    // m_metadata joins the fragments across frames, and only the complete outcome fills text.
    switch (m_metadata.add(f, payload() + zarnoph::fragmentHeaderSize, length - zarnoph::fragmentHeaderSize, text)) {
    case zarnoph::fragmentAssembly::spanOutOfRange:
        logMetadataError(who + "with out of range span " + std::to_string(f.span));
        break;
    case zarnoph::fragmentAssembly::indexOutOfRange:
        logMetadataError(who + "with out of range index " + std::to_string(f.index));
        break;
    case zarnoph::fragmentAssembly::indexOverSpan:
        logMetadataError(who + "index value greater than span " + std::to_string(f.span) + "/" +
                         std::to_string(f.index));
        break;
    case zarnoph::fragmentAssembly::incomplete:
        break;
    case zarnoph::fragmentAssembly::complete: {
        // Read as the title server reads a title and written again, so that
        // every output gets the same valid title.
        metadataRecord record;
        // A songMetadata frame is marked 3901 and a frameMetadata frame 3902. The rebuild depends
        // on the same choice.
        record.is3901 = type == zarnoph::songMetadata;
        record.is3902 = !record.is3901;
        try {
            record.rawXml = metadata::rebuiltXml(text, record.is3901);
        } catch (const std::exception &e) {
            logLimited("[DJPROTOCOLZARN] metadata XML",
                       ZEV_logger::errorMsg(zarnTag + who + "that is not XML: " + ZEV_logger::cleanLogText(e.what())));
            break;
        }
        // A DJ may send titles as fast as the connection takes them.
        logLimited("[DJPROTOCOLZARN] metadata relayed",
                   ZEV_logger::infoMsg(zarnTag + std::string("Relaying metadata for DJ `") + user() + "'"));
        // The title goes to the source and endpoint manager under the DJ's source key.
        gSourceAndEndpointManager.setSourceMetadata(record, sourceKey::dj(m_userName));
        break;
    }
    }
    return stateResult::readable();
}

// m_streaming ends the first-audio deadline and changes the text of a later close.
stateResult djProtocolZarn::stateDATA()
{
    m_streaming = true;
    // The time-out counts from the frame's arrival: the time its audio takes
    // to be recorded and judged does not stretch it.
    m_lastActivity = steadySeconds();
    takeAudio(payload(), payloadLength(), m_recording, zarnTag);
    m_held = 0;
    m_state = GETMESSAGE;
    return stateResult::readable();
}
