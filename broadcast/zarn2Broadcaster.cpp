#include "broadcast/zarn2Broadcaster.h"

#include "foundation/socketSystem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "broadcast/broadcastStallManager.h"
#include "broadcast/streamHost.h"
#include "broadcast/upperServices.h"
#include "broadcast/zarnophReplies.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "foundation/urlCoding.h"
#include "metadata/metadata.h"
#include "metadata/metadataText.h"

namespace {

// A failure of the protocol: the connection is dropped with it as reason;
// cause is the system's error behind it, when one is.
class protocolFailure : public std::runtime_error {
public:
    protocolFailure(const std::string &text, std::string cause) : std::runtime_error(text), m_cause(std::move(cause)) {}
    const std::string &cause() const { return m_cause; }

private:
    std::string m_cause;
};

[[noreturn]] void failProtocol(const std::string &text, const std::string &cause = "") {
    throw protocolFailure(text, cause);
}

// Why a send of the send buffer failed: the system's error, or, when the
// send took nothing without one (the buffer then leaves the code at 0), just
// that.
std::string sendFailureCause(int code) {
    return code == 0 ? std::string("nothing sent") : socketOps::errorText(code);
}

// Outside text as it may appear in a log line or a status.
using ZEV_logger::cleanLogText;

// At most 255 bytes of a configuration text, without zero bytes, cut
// before a character that does not fit whole.
std::string icyText(const uniString::utf8 &value) {
    const std::string text = value.toStdString();
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = std::max<std::size_t>(utf8CharLength(text, i), 1);
        if (out.size() + length > 255)
            break;
        if (text[i] != '\0')
            out.append(text, i, length);
        i += length;
    }
    return out;
}

std::string withZero(const std::string &text) { return text + std::string(1, '\0'); }

uint16_t dataTypeFor(const std::string &lowerType) {
    static const std::map<std::string, uint16_t> codes = {
        {"mp3", zarnoph::audioMpeg}, {"mpeg", zarnoph::audioMpeg}, {"aacp", zarnoph::audioAac},
        {"aac", zarnoph::audioAac},  {"vlb", zarnoph::audioVlb},   {"ogg", zarnoph::audioOgg},
    };
    const auto it = codes.find(lowerType);
    return it == codes.end() ? 0 : it->second;
}

const char *mimeTypeFor(const std::string &type) {
    static const std::map<std::string, const char *> mimes = {
        {"mp3", "audio/mpeg"}, {"mpeg", "audio/mpeg"}, {"aacp", "audio/aacp"},
        {"aac", "audio/aac"},  {"vlb", "audio/vlb"},   {"ogg", "audio/ogg"},
    };
    const auto it = mimes.find(type);
    return it == mimes.end() ? nullptr : it->second;
}

} // namespace

// ---- construction ----

zarn2Broadcaster::zarn2Broadcaster(const uniString::utf8 &host, int32_t port, int32_t streamId,
                                   const uniString::utf8 &userId, const uniString::utf8 &password,
                                   const uniString::utf8 &encoderType, int32_t bitRate, bool radioMetadata,
                                   bool newMetadata, encoderOutputBuffer &ring, bool is21,
                                   const uniString::utf8 &endpointName)
    : m_is21(is21),
      m_prefix("[ZARN2] " + std::to_string(std::rand()) + " "),
      m_endpointName(endpointName.toStdString()),
      m_host(host),
      m_port(port),
      m_streamId(streamId),
      m_userId(userId),
      m_password(password),
      m_encoderType(encoderType),
      m_bitRate(bitRate),
      m_radioMetadata(radioMetadata),
      m_newMetadata(newMetadata),
      m_ring(ring),
      m_sendBuffer(sendBufferSize),
      m_reader(new zarnoph::frameReader()),
      m_queue(m_prefix),
      m_files(m_prefix) {
    setStatus("Disconnected");
}

zarn2Broadcaster::~zarn2Broadcaster() {
    closeSocket();
}

std::string zarn2Broadcaster::protocolName() const { return "Ranzel 2.0/2.1"; }

// ---- thread body and states ----

int zarn2Broadcaster::operator()() {
    int result = 0;
    try {
        logInfo(m_prefix + "Giving replay gain calculator a head start");
        // A run that stops before the head start ends the wait.
        const std::function<bool(int)> &headStart = installedBroadcastUpperServices().waitForHeadStart;
        if (headStart)
            headStart(-1);
        logInfo(m_prefix + "Running");
        m_stack.clear();
        push(state::start);
        while (!stopFlag() && !m_stack.empty()) {
            const state s = m_stack.back();
            m_stack.pop_back();
            run(s);
        }
    } catch (const std::exception &e) {
        logError(m_prefix + e.what());
        result = 1;
    } catch (...) {
        logError(m_prefix + "Unknown exception");
        result = 1;
    }
    closeSocket();
    return result;
}

void zarn2Broadcaster::run(state s) {
    try {
        switch (s) {
        case state::start: stepStart(); break;
        case state::createSocket: stepCreateSocket(); break;
        case state::connect: stepConnect(); break;
        case state::requestCipher:
            request(state::cipherReply, zarnoph::cipherKey, "2.1", "");
            break;
        case state::authenticate: {
            const std::string sid = std::to_string(m_streamId);
            std::string login;
            if (m_is21) {
                login = "2.1:" + sid + ":" + zarnoph::xteaEncipherToHex(m_userId.toStdString(), m_cipherKey) + ":" +
                        zarnoph::xteaEncipherToHex(m_password.toStdString(), m_cipherKey);
            } else {
                login = "2:" + sid + ":" + m_userId.toStdString() + ":" + m_password.toStdString();
            }
            request(state::authenticateReply, zarnoph::authenticate, login,
                    m_is21 ? "Sending Zarnoph 2.1 authentication" : "Sending Zarnoph2 authentication");
            break;
        }
        case state::mimeType: {
            logInfo(m_prefix + "Mime type");
            const char *mime = mimeTypeFor(m_encoderType.toStdString());
            if (mime == nullptr)
                logError(m_prefix + "No mime type for encoder " + cleanLogText(m_encoderType.toStdString()));
            request(state::mimeTypeReply, zarnoph::mimeType, withZero(mime ? mime : ""), "");
            break;
        }
        case state::broadcastSetup: {
            const std::string br = std::to_string(m_bitRate);
            request(state::broadcastSetupReply, zarnoph::broadcastSetup, withZero(br + ":" + br), "Broadcast setup");
            break;
        }
        case state::negotiateBufferSize:
            request(state::bufferSizeReply, zarnoph::bufferSize, withZero(std::to_string(m_bitRate / 400) + ":0"),
                    "Negotiating buffer sizes");
            break;
        case state::negotiatePayloadSize:
            m_maxPayload = zarnoph::maxPayload;
            request(state::payloadSizeReply, zarnoph::payloadSize,
                    withZero(std::to_string(zarnoph::maxPayload) + ":0"), "Negotiating payload sizes");
            break;
        case state::icyName: {
            const std::string t = icyText(gConfig.streamtitle());
            request(state::icyNameReply, zarnoph::icyName, t, "Configuring ICY-NAME [" + cleanLogText(t) + "]");
            break;
        }
        case state::icyGenre: {
            const std::string t = icyText(gConfig.genre());
            request(state::icyGenreReply, zarnoph::icyGenre, t, "Configuring ICY-GENRE [" + cleanLogText(t) + "]");
            break;
        }
        case state::icyUrl: {
            const std::string t = icyText(gConfig.streamurl());
            request(state::icyUrlReply, zarnoph::icyUrl, t, "Configuring ICY-URL [" + cleanLogText(t) + "]");
            break;
        }
        case state::icyPub: {
            const std::string t = std::to_string(gConfig.public_());
            request(state::icyPubReply, zarnoph::icyPub, withZero(t), "Configuring ICY-PUB [" + t + "]");
            break;
        }
        case state::flushMetadata:
            logInfo(m_prefix + "Flush metadata");
            setStatus("Flush metadata");
            request(state::flushMetadataReply, zarnoph::flushMetadata, "", "");
            break;
        case state::standby:
            logInfo(m_prefix + "Standby");
            setStatus("Standby");
            request(state::standbyReply, zarnoph::standby, "", "");
            break;
        case state::stream: stepStream(); break;
        case state::writeBuffer: stepWriteBuffer(); break;
        case state::readFrame: stepReadFrame(); break;
        case state::fileTransferReply: fileTransferReply(); break;
        default: handleReply(s); break;
        }
    } catch (const protocolFailure &e) {
        disconnect(e.what(), e.cause());
    }
}

void zarn2Broadcaster::closeSocket() {
    m_socket.reset();
}

void zarn2Broadcaster::stepStart() {
    closeSocket();
    push(state::createSocket);
}

void zarn2Broadcaster::stepCreateSocket() {
    logInfo(m_prefix + "Creating stream socket");
    closeSocket();
    m_readWatch.restart();
    m_socket.reset(socketOps::createTCPSocket());
    if (!m_socket.valid()) {
        // Out of descriptors, say: the next try after the pause may succeed.
        m_stack.clear();
        push(state::createSocket);
        failConnect("Error creating stream socket", socketOps::lastErrorText());
        return;
    }
    push(state::connect);
    const std::string host = m_host.toStdString();
    if (!isDottedStreamHost(host))
        logInfo(m_prefix + "Resolving stream host");
    std::string cause;
    if (!streamHostAddress(host, m_address, &cause)) {
        m_stack.clear();
        push(state::createSocket);
        failConnect("Error resolving stream host", cause);
    }
}

void zarn2Broadcaster::stepConnect() {
    logInfo(m_prefix + "Connecting to stream host");
    // Non-blocking from the start, so that a server that never answers costs
    // at most the time-out and a stop is never held up.
    socketOps::setNonblock(m_socket.get(), true);
    // A server that stops reading is then seen within seconds.
    boundStreamSendBuffer(m_socket.get(), m_bitRate, m_ring.bitrate());
    std::string error;
    const socketOps::connectEnd end =
        socketOps::connectWithin(m_socket.get(), m_address, m_port, serverTimeoutMs, error);
    if (end == socketOps::connectEnd::stopped)
        return;
    if (end != socketOps::connectEnd::connected) {
        if (end == socketOps::connectEnd::timedOut)
            error = "no answer within " + std::to_string(serverTimeoutMs / 1000) + "s";
        // A socket whose connect failed is not used again.
        push(state::createSocket);
        failConnect("Error connecting to stream host", error);
        return;
    }
    setStatus("Negotiating");
    push(m_is21 ? state::requestCipher : state::authenticate);
}

void zarn2Broadcaster::request(state reply, uint16_t type, const std::string &payload, const std::string &logLine) {
    if (!logLine.empty())
        logInfo(m_prefix + logLine);
    m_reader->reset();
    push(reply);
    push(state::readFrame);
    push(state::writeBuffer);
    m_sendBuffer.clear();
    zarnoph::writeFrame(m_sendBuffer, type, payload.data(), payload.size());
    m_replyDeadline = steadyMilliseconds() + serverTimeoutMs;
    m_writeDeadline = 0;
}

// Waits until the socket can take data (or the stop). Where the server's
// side is known (serverReadWatch.h), it decides: false once the server has
// read nothing for its limit, the wait ending at the next look (a second at
// most, so that the end of a retransmission back-off is seen). Where it is
// not, false once the socket has taken nothing for serverTimeoutMs
// (deadline counts from the first refusal).
bool zarn2Broadcaster::waitWritable(int64_t &deadline) {
    const int64_t now = steadyMilliseconds();
    if (deadline == 0)
        deadline = now + serverTimeoutMs;
    const int64_t readLeft = m_readWatch.millisecondsLeft(now, serverTimeoutMs);
    if (readLeft < 0) {
        if (now >= deadline)
            return false;
        socketOps::waitForSocketOrStop(m_socket.get(), false, true, deadline - now);
        return true;
    }
    if (readLeft > 0 && socketOps::waitForSocketOrStop(m_socket.get(), false, true,
                                                       std::min(readLeft, lookMilliseconds)) !=
                            socketOps::socketWait::timedOut)
        return true;
    return !serverReadNothing();
}

std::string zarn2Broadcaster::noDataCause() const {
    return "took no data for " + std::to_string(m_readWatch.limitMs(serverTimeoutMs) / 1000) + "s";
}

bool zarn2Broadcaster::serverReadNothing() {
    const double measured = m_ring.bitrate();
    const double bits = measured < 0 ? static_cast<double>(std::max<int32_t>(m_bitRate, 0)) : measured;
    const int64_t now = steadyMilliseconds();
    m_readWatch.look(m_socket.get(), now, static_cast<uint64_t>(bits / 8));
    return m_readWatch.millisecondsLeft(now, serverTimeoutMs) == 0;
}

void zarn2Broadcaster::stepWriteBuffer() {
    if (m_sendBuffer.pending() == 0)
        return;
    if (m_sendBuffer.send(m_socket.get()) > 0) {
        m_writeDeadline = 0;
    } else {
        const int code = socketOps::lastErrorCode();
        if (!socketOps::retryLater(code))
            failProtocol("Socket write error.", sendFailureCause(code));
        if (!waitWritable(m_writeDeadline))
            failProtocol("Socket write error.", noDataCause());
    }
    // A message the socket took only in part stays queued until all of it
    // is gone; the reply is not awaited before.
    if (m_sendBuffer.pending() > 0) {
        push(state::writeBuffer);
        return;
    }
    m_replyDeadline = steadyMilliseconds() + serverTimeoutMs;
    if (!m_uploadDoneLine.empty()) {
        logInfo(m_uploadDoneLine);
        m_uploadDoneLine.clear();
    }
}

void zarn2Broadcaster::stepReadFrame() {
    push(state::readFrame);
    bool complete = false;
    try {
        complete = m_reader->readStep(m_socket.get());
    } catch (const std::runtime_error &e) {
        failProtocol(e.what(), m_reader->socketError());
    }
    if (complete) {
        m_stack.pop_back();
        return;
    }
    const int64_t left = m_replyDeadline - steadyMilliseconds();
    if (left <= 0)
        failProtocol("Timeout waiting for reply");
    socketOps::waitForSocketOrStop(m_socket.get(), true, false, left);
}

std::string zarn2Broadcaster::detail(const std::string &cause) const {
    return streamFailureDetail(m_endpointName, m_host.toStdString(), m_port, cause);
}

void zarn2Broadcaster::failConnect(const std::string &what, const std::string &cause) {
    closeSocket();
    logWarning(m_prefix + what + " " + pauseAfterFailedConnect.waitingTag() + detail(cause));
    stallManager().pauseBeforeReconnect(this, pauseAfterFailedConnect, m_ring);
}

void zarn2Broadcaster::disconnect(const std::string &reason, const std::string &cause) {
    setStatus("Disconnected - " + reason);
    logError(m_prefix + reason + detail(cause));
    // Closed at once, so that the server lets the stream go now.
    closeSocket();
    m_stack.clear();
    push(state::start);
    logError(m_prefix + "Waiting " + pauseAfterFailedConnect.text() + " seconds");
    stallManager().pauseBeforeReconnect(this, pauseAfterFailedConnect, m_ring);
    requeueAfterDisconnect();
}

// ---- replies ----

zarnoph::replyVerdict zarn2Broadcaster::judged(zarnoph::request req) const {
    return zarnoph::judgeReply(req, m_reader->data(), m_reader->size());
}

// A reply that must be accepted for the login to go on.
void zarn2Broadcaster::accepted(const zarnoph::replyVerdict &v) {
    if (!v.ok())
        failProtocol(v.failure);
    if (!v.warning.empty())
        logWarning(m_prefix + v.warning);  // a refused description is no reason to stop
}

void zarn2Broadcaster::handleReply(state s) {
    // The request each reply state answers, and the state that follows.
    struct step {
        state reply;
        zarnoph::request req;
        state next;
    };
    static const step steps[] = {
        {state::cipherReply, zarnoph::request::cipherKey, state::authenticate},
        {state::authenticateReply, zarnoph::request::authenticate, state::mimeType},
        {state::mimeTypeReply, zarnoph::request::mimeType, state::broadcastSetup},
        {state::broadcastSetupReply, zarnoph::request::broadcastSetup, state::negotiateBufferSize},
        {state::bufferSizeReply, zarnoph::request::bufferSize, state::negotiatePayloadSize},
        {state::payloadSizeReply, zarnoph::request::payloadSize, state::icyName},
        {state::icyNameReply, zarnoph::request::icyName, state::icyGenre},
        {state::icyGenreReply, zarnoph::request::icyGenre, state::icyUrl},
        {state::icyUrlReply, zarnoph::request::icyUrl, state::icyPub},
        {state::icyPubReply, zarnoph::request::icyPub, state::flushMetadata},
        {state::flushMetadataReply, zarnoph::request::flushMetadata, state::standby},
        {state::standbyReply, zarnoph::request::standby, state::stream},
    };
    const step *found = nullptr;
    for (const step &st : steps) {
        if (st.reply == s)
            found = &st;
    }
    if (found == nullptr)
        throw std::logic_error("zarn2Broadcaster: no handler for a state");
    const zarnoph::replyVerdict v = judged(found->req);
    accepted(v);
    state next = found->next;
    switch (s) {
    case state::cipherReply:
        m_cipherKey = v.value;
        break;
    case state::authenticateReply:
        if (!m_is21)
            next = state::broadcastSetup;
        break;
    case state::bufferSizeReply:
        logInfo(m_prefix + "Negotiated buffer size is " + cleanLogText(v.value) + "KB");
        break;
    case state::payloadSizeReply:
        m_maxPayload = v.grant;
        logInfo(m_prefix + "Negotiated payload size is " + std::to_string(v.grant));
        break;
    case state::standbyReply:
        m_pacer.restart();
        m_readWatch.restart();
        m_dataType = dataTypeFor(toLower(m_encoderType.toStdString()));
        if (m_dataType == 0)
            failProtocol("Could not find zarnoph type code for encoder type " +
                         cleanLogText(m_encoderType.toStdString()));
        logInfo(m_prefix + "Streaming");
        setStatus("OK");
        // The server takes audio again: the other outputs no longer hold
        // the programme for this one.
        stallManager().setStall(this, false);
        break;
    default:
        break;
    }
    push(next);
}

// ---- streaming ----

void zarn2Broadcaster::stepStream() {
    push(state::stream);
    if (m_totalSent == 0 && m_ring.stored() == 0)
        m_pacer.restart();

    if (m_sendBuffer.pending() == 0) {
        if (metadataStep() || specialFileCheck())
            return;
        const uint64_t credit = m_pacer.credit(m_bitRate, m_ring.bitrate(), gConfig.zarndebug(), m_prefix);
        m_sendBuffer.clear();
        const uint64_t oneSecond = m_bitRate > 0 ? static_cast<uint64_t>(m_bitRate) / 8 : 0;
        const uint64_t chunk =
            std::min<uint64_t>({credit, m_ring.stored(), oneSecond, static_cast<uint64_t>(m_maxPayload)});
        if (chunk == 0) {
            idle(credit);
            return;
        }
        if (gConfig.zarndebug()) {
            logDebug(m_prefix + "readavail=" + std::to_string(m_ring.stored()) +
                     " writespace=" + std::to_string(m_ring.freeSpace()));
        }
        zarnoph::writeFrameFromRing(m_sendBuffer, m_dataType, m_ring, static_cast<std::size_t>(chunk), m_prefix);
        m_pacer.loaded(chunk);
    }

    const int n = m_sendBuffer.send(m_socket.get());
    if (n > 0) {
        m_writeDeadline = 0;
        addBytesSent(static_cast<uint64_t>(n));
        m_totalSent += static_cast<uint64_t>(n);
        if (gConfig.zarndebug())
            logDebug(m_prefix + "bytes sent=" + std::to_string(n));
        // The socket takes the stream, but the server behind it may have
        // stopped reading: its buffer would take most of a minute of a slow
        // stream before the socket showed it.
        m_readWatch.sent(steadyMilliseconds());
        if (serverReadNothing())
            failProtocol("socket send error.", noDataCause());
        return;
    }
    // A full socket may drain; one that takes nothing for 15 s is dead.
    const int code = socketOps::lastErrorCode();
    if (socketOps::retryLater(code) && waitWritable(m_writeDeadline))
        return;
    failProtocol("socket send error.",
                 socketOps::retryLater(code) ? noDataCause() : sendFailureCause(code));
}

void zarn2Broadcaster::idle(uint64_t credit) {
    // Before the first audio the pass sleeps until the encoder writes, and
    // the pacing clock starts then. Otherwise nothing can go out before the
    // credit is due (or, with credit left, before the encoder writes), a
    // title comes due or a title or file is posted: the pass sleeps until
    // the first of these, at most maxIdleMilliseconds in case the measured
    // rate changes meanwhile. While a file goes up, the pass is the upload's
    // pace (a chunk every second pass): it sleeps passMilliseconds at most.
    const bool beforeAudio = m_totalSent == 0 && m_ring.stored() == 0;
    const auto audioReady = [this, credit, beforeAudio] {
        return (credit > 0 || beforeAudio) && m_ring.stored() > 0;
    };
    int64_t ms = maxIdleMilliseconds;
    if (filesPending()) {
        ms = passMilliseconds;
    } else if (credit == 0 && !beforeAudio) {
        const int64_t multiplier = std::max<int64_t>(timeMultiplier.load(), 1);
        const uint64_t wait = m_pacer.millisecondsUntilCredit(m_bitRate, m_ring.bitrate()) /
                              static_cast<uint64_t>(multiplier);
        ms = static_cast<int64_t>(std::min<uint64_t>(std::max<uint64_t>(wait, passMilliseconds), maxIdleMilliseconds));
    }
    const int64_t titleDue = msUntilTitleDue();
    if (titleDue >= 0)
        ms = std::min(ms, std::max<int64_t>(titleDue, 1));
    sleepWatching(ms, [&] { return stopFlag() || m_poked.exchange(false) || audioReady(); }, m_ring.changeSignal());
    if (beforeAudio && m_ring.stored() > 0)
        m_pacer.restart();
}

int64_t zarn2Broadcaster::msUntilTitleDue() const {
    if (m_titleOwed)
        return 0;
    return m_queue.millisecondsUntilDue(steadyMilliseconds());
}

bool zarn2Broadcaster::filesPending() const {
    return m_files.pending();
}

void zarn2Broadcaster::poke() {
    m_poked.store(true);
    m_ring.changeSignal().notify();
}

// ---- metadata sink ----

void zarn2Broadcaster::putMetadata(const metadataRecord &record) {
    m_queue.push(record);
    poke();
}

metadataRecord zarn2Broadcaster::currentMetadata() const { return m_queue.current(); }

metadataSink::delay zarn2Broadcaster::queueDelay() const {
    delay d = queueDelayRaw();
    d.seconds = gConfig.zarnmetadatafudgefactor();
    return d;
}

metadataSink::delay zarn2Broadcaster::queueDelayRaw() const {
    delay d;
    d.bytes = static_cast<int32_t>(m_sendBuffer.pending());
    return d;
}

uniString::utf8 zarn2Broadcaster::songForm(const metadataRecord &r) {
    uniString::utf8 text;
    if (r.is3901) {
        text = r.rawXml;
    } else if (r.is3902) {
        try {
            text = metadata::convert3902To3901(r.rawXml);
        } catch (const std::exception &e) {
            logError(std::string("[ZARN2] ") + "Could not parse 3902 metadata " + cleanLogText(e.what()));
        } catch (...) {
            logError(std::string("[ZARN2] ") + "Could not parse 3902 metadata due to unknown exception");
        }
    } else if (r.isTitle()) {
        text = metadata::filenameTo3901Xml(r.name, "%N");
    } else if (r.metadata.titleMissing() || !gConfig.usemetadata()) {
        text = metadata::filenameTo3901Xml(r.name, gConfig.metadatapattern());
    } else {
        text = metadata::to3901Xml(r.metadata);
    }
    return cleanMetadataText(text);
}

uniString::utf8 zarn2Broadcaster::frameForm(const metadataRecord &r) {
    uniString::utf8 text;
    if (r.is3901) {
        try {
            text = metadata::convert3901To3902(r.rawXml);
        } catch (const std::exception &e) {
            logError(std::string("[ZARN2] ") + "Could not parse 3901 metadata " + cleanLogText(e.what()));
        } catch (...) {
            logError(std::string("[ZARN2] ") + "Could not parse 3901 metadata due to unknown exception");
        }
    } else if (r.is3902) {
        text = r.rawXml;
    } else if (r.isTitle()) {
        text = metadata::filenameTo3902Xml(r.name, "%N", "");
    } else if (r.metadata.titleMissing() || !gConfig.usemetadata()) {
        text = metadata::filenameTo3902Xml(r.name, gConfig.metadatapattern(), r.lookAheadXml);
    } else {
        text = metadata::to3902Xml(r.metadata, r.lookAheadXml);
    }
    return cleanMetadataText(text);
}

bool zarn2Broadcaster::metadataStep() {
    if (m_titleOwed) {
        // The server has not had the title of what it receives since the
        // reconnect: it goes first, whatever waits in the queue.
        m_titleOwed = false;
        return sendRecord(m_titleOnAir);
    }
    // Of the titles due by now only the newest goes out.
    metadataRecord record;
    const int64_t now = steadyMilliseconds();
    if (!m_queue.takeNewestDue(now, record))
        return false;
    m_queue.setCurrent(record);
    if (now > record.sendTime + staleSeconds * 1000) {
        logWarning(m_prefix + "Dropped stale metadata");
        return false;
    }
    return sendRecord(record);
}

// A rebuilt DJ or relayed document always fits into one message.
static_assert(metadata::maxXmlBytes == static_cast<std::size_t>(zarnoph::maxPayload - zarnoph::fragmentHeaderSize) *
                                           zarnoph::fragmentAssembly::maxFragments,
              "metadata documents are bounded by what one Zarnoph message carries");

bool zarn2Broadcaster::sendRecord(const metadataRecord &record) {
    const std::string song = songForm(record).toStdString();
    const std::string frame = frameForm(record).toStdString();
    const std::size_t limit = static_cast<std::size_t>(m_maxPayload - zarnoph::fragmentHeaderSize) * 32;
    if (m_radioMetadata && song.size() > limit) {
        logWarning(m_prefix + "Metadata is too large [" + cleanLogText(song) + "]");
        return false;
    }
    if (m_newMetadata && frame.size() > limit) {
        logWarning(m_prefix + "Metadata is too large [" + cleanLogText(frame) + "]");
        return false;
    }
    m_sendBuffer.clear();
    if (m_radioMetadata)
        sendMetadataFragments(zarnoph::songMetadata, song);
    if (m_newMetadata)
        sendMetadataFragments(zarnoph::frameMetadata, frame);
    push(state::writeBuffer);
    m_writeDeadline = 0;
    m_titleOnAir = record;
    m_titleSent = true;
    return true;
}

void zarn2Broadcaster::sendMetadataFragments(uint16_t type, const std::string &text) {
    const std::size_t size = static_cast<std::size_t>(m_maxPayload) - zarnoph::fragmentHeaderSize;
    const std::size_t total = text.size();
    const auto span = static_cast<uint16_t>((total + size - 1) / size);
    uint16_t index = 1;
    for (std::size_t at = 0; at < total; at += size, ++index) {
        const std::size_t chunk = std::min(size, total - at);
        const std::string payload = zarnoph::fragmentHeader(1, span, index) + text.substr(at, chunk);
        zarnoph::writeFrame(m_sendBuffer, type, payload.data(), payload.size());
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", type);
    // One log line per message: the XML's own line breaks are escaped too.
    logInfo(m_prefix + "Sending metadata " + hex + " [" + std::to_string(total) + " bytes] content=" +
            cleanLogText(text));
}

// ---- special files ----

void zarn2Broadcaster::relaySpecialFile(FILE *file, const uniString::utf8 &name, int type) {
    if (!m_is21)
        throw std::runtime_error("Zarnoph 2.0 does not support special file relays");
    if (file == nullptr || name.empty()) {
        logWarning(m_prefix + "relaySpecialFile() got null file handle or empty name");
        return;
    }
    m_files.add(file, name.toStdString(), type);
    poke();
}

void zarn2Broadcaster::clearSpecialFile(int type) {
    if (!m_is21)
        throw std::runtime_error("Zarnoph 2.0 does not support special file relays");
    m_files.addClear(type);
    poke();
}

bool zarn2Broadcaster::specialFileCheck() {
    const bool acts = m_fileToggle;
    m_fileToggle = !m_fileToggle;
    if (!acts)
        return false;
    try {
        return specialFileStep(m_files.next(static_cast<std::size_t>(m_maxPayload)));
    } catch (const std::exception &e) {
        logError(std::string("[ZARN2] ") + "specialFileCheck" + " " + e.what());
    } catch (...) {
        logError(std::string("[ZARN2] ") + "specialFileCheck" + " unknown exception");
    }
    return false;
}

// Turns the upload queue's step into frames; true when something was queued
// for sending.
bool zarn2Broadcaster::specialFileStep(const zarnophUploadQueue::step &next) {
    using kind = zarnophUploadQueue::step::kind;
    if (next.what == kind::none)
        return false;
    const std::string type = zarnophUploadQueue::typeName(next.type);
    switch (next.what) {
    case kind::none:
        return false;
    case kind::clear:
        request(state::fileTransferReply, zarnoph::specialFileAnnounce, type + ":0", "");
        logInfo(m_prefix + "Clearing " + type + " file from server.");
        return true;
    case kind::announce:
        request(state::fileTransferReply, zarnoph::specialFileAnnounce, type + ":" + std::to_string(next.length),
                "");
        // "Transfering" is the log text as readers of this line know it.
        logInfo(m_prefix + "Transfering " + type + " file to server. Length=" + std::to_string(next.length));
        return true;
    case kind::chunk:
        m_sendBuffer.clear();
        zarnoph::writeFrame(m_sendBuffer, zarnoph::specialFileData, next.data.data(), next.data.size());
        push(state::writeBuffer);
        m_writeDeadline = 0;
        if (next.last) {
            // No reply follows the file's data: it is the server's once its
            // last piece has gone onto the connection (stepWriteBuffer).
            std::string name = type;
            name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
            m_uploadDoneLine = m_prefix + name + " successfully transferred to server";
        }
        return true;
    }
    return false;
}

void zarn2Broadcaster::fileTransferReply() {
    const zarnoph::replyVerdict v = judged(zarnoph::request::fileTransfer);
    if (v.ok())
        return;
    // A refused file costs the file, not the connection. A clear request has
    // already been recorded: the entry now at the front is another one and
    // stays.
    logError(std::string("[ZARN2] ") + v.failure);
    m_files.refused();
}

void zarn2Broadcaster::requeueAfterDisconnect() {
    // A file whose last piece did not get out is not the server's: it goes
    // again with the others.
    m_uploadDoneLine.clear();
    // The title on air goes out again at once on the new connection, ahead
    // of any newer record, which follows at its time: the connection goes on
    // with the audio of the song the server had the title of.
    m_titleOwed = m_titleSent;
    // Files the server had go again from their first byte, intro first.
    m_files.requeueAll();
}
