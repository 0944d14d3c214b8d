/*
 * Streams one endpoint's encoded audio to a server. operator() runs a connect loop and, for each
 * connection, a pass loop that runs the step for the current state: queue the password line, read
 * the reply lines, queue the header block, then send paced audio chunks read from the encoder's
 * ring. m_message is shared in turn by the login line, the reply line being read and the header
 * block; stepSendMsg sends whatever is queued and then moves to m_nextState. Any failure records
 * m_dropCause and sets the kill state. stepKill then logs it, closes the socket, resets the
 * per-connection state and pauses through the stall manager before the next connect.
 */
#include "broadcast/ranzelStream.h"

#include "foundation/socketSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "broadcast/broadcastStallManager.h"
#include "broadcast/streamHost.h"
#include "broadcast/upperServices.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"

namespace {

// Configuration text made safe for one header line.
std::string headerValue(const uniString::utf8 &value) {
    // Dropping CR, LF and NUL keeps a configured text from ending its header line early or adding
    // a line of its own; "a\r\nb" becomes "ab".
    std::string out;
    for (char c : value.toStdString()) {
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    }
    return out;
}


} // namespace

ranzelStream::ranzelStream(const uniString::utf8 &host, int32_t port, const uniString::utf8 &password,
                           int32_t bitRate, const uniString::utf8 &encoderType, encoderOutputBuffer &ring,
                           const uniString::utf8 &endpointName)
    : m_prefix("[STREAM] " + std::to_string(std::rand())),
      m_endpointName(endpointName.toStdString()),
      m_host(host),
      m_port(port),
      m_password(password),
      m_bitRate(bitRate),
      m_encoderType(encoderType),
      m_ring(ring),
      m_data(dataCapacity) {
    // messageCapacity is the limit writeMessage and takeReplyByte enforce, so appends up to it
    // need no further allocation.
    m_message.reserve(messageCapacity);
    setStatus("Disconnected");
    // The block is built here only to learn which options it would cut, so the warning is given
    // once. stepSendInfo builds it again for each connection.
    std::vector<std::string> cut;
    headerBlock(bitRate, encoderType, &cut);
    for (const std::string &option : cut)
        logWarning(m_prefix + " Option `" + option + "' is too long for the stream header; it is cut to fit");
}

ranzelStream::~ranzelStream() { closeSocket(); }

std::string ranzelStream::protocolName() const { return "Ranzel 1.0"; }

const char *ranzelStream::stateName(state s) {
    switch (s) {
    case state::empty: return "EMPTY";
    case state::sendPass: return "SENDPASS";
    case state::kill: return "KILL";
    case state::sendMsg: return "SENDMSG";
    case state::sendStream: return "SENDSTREAM";
    case state::getReply: return "GETREPLY";
    case state::sendInfo: return "SENDINFO";
    }
    return "UNKNOWN";
}

std::string ranzelStream::headerBlock(int32_t bitRate, const uniString::utf8 &encoderType,
                                      std::vector<std::string> *cut) {
    // "mp3" is announced as audio/mpeg; any other type goes out cleaned as it stands.
    const std::string type = encoderType == "mp3" ? std::string("mpeg") : headerValue(encoderType);
    const int64_t b = bitRate;
    struct field {
        const char *line;
        const char *option;
        std::string value;
    };
    field texts[] = {{"icy-name:", "streamtitle", headerValue(gConfig.streamtitle())},
                     {"icy-genre:", "genre", headerValue(gConfig.genre())},
                     {"icy-url:", "streamurl", headerValue(gConfig.streamurl())},
                     {"icy-irc:", "irc", headerValue(gConfig.irc())},
                     {"icy-zorp:", "zorp", headerValue(gConfig.zorp())},
                     {"icy-vuk:", "vuk", headerValue(gConfig.vuk())}};
    std::string tail;
    tail += "icy-pub:" + std::to_string(gConfig.public_()) + "\r\n";
    tail += "content-type:audio/" + type + "\r\n";
    // Four seconds of bytes: 128000 bit/s gives (128000 / 8) * 4 = 64000, and icy-br then reads
    // 128.
    tail += "icy-prebuffer:" + std::to_string((b / 8) * 4) + "\r\n";
    tail += "icy-br:" + std::to_string(b / 1000) + "\r\n\r\n";

    // fixed counts the tail plus each line's label and its CRLF; total counts only the six option
    // texts, the only part that may be cut.
    std::size_t fixed = tail.size();
    std::size_t total = 0;
    for (const field &f : texts) {
        fixed += std::strlen(f.line) + 2;
        total += f.value.size();
    }
    if (fixed + total > messageCapacity) {
        // The largest length every text may keep so that all fit: the short
        // ones stay whole, the long ones share what is left.
        const std::size_t room = fixed < messageCapacity ? messageCapacity - fixed : 0;
        std::size_t cap = room;
        // Lowers cap one byte at a time until the texts, each clipped to cap, fit. With room 100
        // and texts of 10, 200 and 300 bytes (the rest empty), cap ends at 45: 10 + 45 + 45 = 100,
        // while cap 46 would give 102.
        for (;;) {
            std::size_t used = 0;
            for (const field &f : texts) used += std::min(f.value.size(), cap);
            // cap reaching 0 also ends the search.
            if (used <= room || cap == 0) break;
            --cap;
        }
        for (field &f : texts) {
            if (f.value.size() <= cap) continue;
            std::size_t keep = cap;
            // Never end inside a UTF-8 character.
            while (keep > 0 && (static_cast<unsigned char>(f.value[keep]) & 0xC0) == 0x80) --keep;
            f.value.resize(keep);
            // These names are what the constructor warns about.
            if (cut != nullptr) cut->push_back(f.option);
        }
    }
    std::string block;
    for (const field &f : texts) block += f.line + f.value + "\r\n";
    return block + tail;
}

int ranzelStream::operator()() {
    try {
        logInfo(m_prefix + " Giving replay gain calculator a head start");
        // A run that stops before the head start ends the wait.
        const std::function<bool(int)> &headStart = installedBroadcastUpperServices().waitForHeadStart;
        // An empty function means no head start is installed, and the run begins at once.
        if (headStart)
            headStart(-1);
        logInfo(m_prefix + " Running");
        setState(state::empty);
        m_replyLines = 0;

        // Each turn tries one connection. connectStep leaves the socket invalid after a failure
        // (having already paused) or a stop, so the pass loop is skipped.
        while (!stopFlag()) {
            connectStep();
            if (!m_socket.valid())
                continue;
            setState(state::sendPass);
            logInfo(m_prefix + " Connected to host server");
            // The steps run in this order within one pass, so a step that changes the state lets
            // the next run at once: sendPass queues the line and sendMsg starts sending it. kill
            // comes last, so a failure in the same pass is handled before the loop checks the
            // socket, which stepKill has reset.
            while (m_socket.valid() && !stopFlag()) {
                m_didWork = false;
                if (m_state == state::sendPass)
                    stepSendPass();
                if (m_state == state::sendMsg)
                    stepSendMsg();
                if (m_state == state::getReply && !stepGetReply())
                    setState(state::kill);
                if (m_state == state::sendInfo)
                    stepSendInfo();
                if (m_state == state::sendStream && !stepSendStream())
                    setState(state::kill);
                if (m_state == state::kill)
                    stepKill();
                // Only a pass that moved no byte sleeps. The length then falls back to 10 ms, so a
                // longer pacing wait set by stepSendStream covers a single sleep.
                if (!m_didWork && !stopFlag()) {
                    sleepUntilStopped(m_idleMilliseconds);
                    m_idleMilliseconds = passMilliseconds;
                }
            }
        }
    } catch (const std::exception &e) {
        logError(m_prefix + " " + e.what());
        stopForFault();
    } catch (...) {
        logError(m_prefix + " Unknown exception");
        stopForFault();
    }
    // Reached on every way out, so the socket never outlives the run.
    closeSocket();
    return 0;
}

void ranzelStream::setState(state s) {
    m_state = s;
    if (gConfig.ranzeldebug())
        logDebug(m_prefix + " State Transition " + stateName(s));
}

void ranzelStream::closeSocket() {
    m_socket.reset();
}

std::string ranzelStream::detail(int32_t port, const std::string &cause) const {
    return streamFailureDetail(m_endpointName, m_host.toStdString(), port, cause);
}

void ranzelStream::dropConnection(const std::string &cause) {
    m_dropCause = cause;
    setState(state::kill);
}

void ranzelStream::failConnect(const std::string &what, const std::string &cause, const std::string &hint) {
    // The line names port + 1, the port the connect actually used.
    logWarning(m_prefix + " " + what + " " + pauseAfterFailedConnect.waitingTag() + detail(m_port + 1, cause) + hint);
    setStatus(what);
    closeSocket();
    // Blocks this thread for the pause, then returns to the connect loop.
    stallManager().pauseBeforeReconnect(this, pauseAfterFailedConnect, m_ring);
}

void ranzelStream::connectStep() {
    setStatus("Connecting");
    logInfo(m_prefix + " Creating stream socket");
    m_socket.reset(socketOps::createTCPSocket());
    if (!m_socket.valid()) {
        // Out of descriptors, say: the next try after the pause may succeed.
        failConnect("Error creating stream socket", socketOps::lastErrorText());
        return;
    }

    const std::string host = m_host.toStdString();
    // Dotted addresses need no lookup, so only names get the resolving line.
    if (!isDottedStreamHost(host))
        logInfo(m_prefix + " Resolving stream host");
    std::string address;
    std::string cause;
    if (!streamHostAddress(host, address, &cause)) {
        failConnect("Error resolving stream host", cause);
        return;
    }

    // A server that stops reading is then seen within seconds.
    boundStreamSendBuffer(m_socket.get(), m_bitRate, m_ring.bitrate());
    // Non-blocking from the start, so that a server that never answers the
    // connect costs at most the time-out and stopping is never held up.
    socketOps::setNonblock(m_socket.get(), true);
    std::string error;
    // A connected socket returns valid and the caller moves to sendPass. A stop closes it so the
    // connect loop sees the stop flag without pausing.
    switch (socketOps::connectWithin(m_socket.get(), address, m_port + 1, serverTimeoutMs, error)) {
    case socketOps::connectEnd::connected:
        return;
    case socketOps::connectEnd::stopped:
        closeSocket();
        return;
    case socketOps::connectEnd::failed:
        // The audio goes to the port after serverport, which a server's
        // plain listening port does not take: say what to set up there.
        failConnect("Error connecting to stream host", error,
                    error == socketOps::refusedText()
                        ? "; a Ranzel 1 server takes the audio on the port after serverport: is a listening port "
                          "for ICY-style sources open there?"
                        : std::string());
        return;
    case socketOps::connectEnd::timedOut:
        // serverTimeoutMs / 1000 gives the 15 in the text.
        failConnect("Error connecting to stream host",
                    "no answer within " + std::to_string(serverTimeoutMs / 1000) + "s");
        return;
    }
}

bool ranzelStream::waitWritable() {
    // Where the server's side is known, it decides: the wait ends at the
    // next look at it (a second at most, so that the end of a
    // retransmission back-off is seen), and the connection goes once the
    // server has read nothing for the limit. Where it is not, 15 s of a
    // socket that takes nothing. A stop ends the wait at once; the pass loop
    // then ends by itself.
    const int64_t readLeft = m_readWatch.millisecondsLeft(steadyMilliseconds(), serverTimeoutMs);
    const int64_t limit = readLeft < 0 ? serverTimeoutMs : std::min(readLeft, lookMilliseconds);
    // Readiness or a stop both count as success; a limit of 0 skips the wait and goes straight to
    // judging the server.
    if (limit > 0 &&
        socketOps::waitForSocketOrStop(m_socket.get(), false, true, limit) != socketOps::socketWait::timedOut)
        return true;
    // After a timed-out wait with a view of the server, the connection stays unless the server has
    // read nothing for the limit. With no view, a timeout always fails.
    if (readLeft >= 0 && !serverReadNothing())
        return true;
    logWarning(m_prefix + " Stream host " + noDataCause());
    return false;
}

std::string ranzelStream::noDataCause() const {
    // The limit in force may differ from serverTimeoutMs and is shown in whole seconds.
    return "took no data for " + std::to_string(m_readWatch.limitMs(serverTimeoutMs) / 1000) + "s";
}

uint64_t ranzelStream::bytesPerSecond() const {
    const double measured = m_ring.bitrate();
    // A negative measured rate means none yet, so the configured bit rate is used, clamped at 0:
    // 128000 bit/s gives 16000 bytes a second.
    const double bits = measured < 0 ? static_cast<double>(std::max<int32_t>(m_bitRate, 0)) : measured;
    return static_cast<uint64_t>(bits / 8);
}

bool ranzelStream::serverReadNothing() {
    const int64_t now = steadyMilliseconds();
    // The watch is updated with the current rate; zero milliseconds left means the limit has
    // passed.
    m_readWatch.look(m_socket.get(), now, bytesPerSecond());
    return m_readWatch.millisecondsLeft(now, serverTimeoutMs) == 0;
}

void ranzelStream::writeMessage(const std::string &text) {
    // Written as a subtraction so it cannot overflow. This check keeps m_message.size() at or
    // below messageCapacity.
    if (text.size() > messageCapacity - m_message.size())
        throw std::runtime_error("writeTHROW overflow error.");
    m_message += text;
    // The sent offset starts over, so callers clear the buffer before queuing a new message.
    m_messageSent = 0;
}

void ranzelStream::stepSendPass() {
    setStatus("Negotiating");
    m_message.clear();
    // The password travels only in this buffer and is never logged.
    writeMessage(m_password.toStdString() + "\r\n");
    m_nextState = state::getReply;
    setState(state::sendMsg);
}

void ranzelStream::stepSendMsg() {
    // Partial sends advance m_messageSent across passes. A full socket waits for writability
    // within the server limits, an interrupted send is retried on the next pass, and a zero or
    // other error drops the connection.
    if (m_messageSent < m_message.size()) {
        const long n =
            socketOps::sendBytes(m_socket.get(), m_message.data() + m_messageSent, m_message.size() - m_messageSent);
        if (n > 0) {
            m_messageSent += static_cast<std::size_t>(n);
            m_didWork = true;
        } else if (n < 0 && socketOps::wouldBlock(socketOps::lastErrorCode())) {
            if (!waitWritable())
                dropConnection(noDataCause());
            return;
        } else if (n < 0 && socketOps::interrupted(socketOps::lastErrorCode())) {
            return;
        } else {
            const std::string error = n == 0 ? std::string("nothing sent") : socketOps::errorText(socketOps::lastErrorCode());
            logWarning(m_prefix + " Socket error while negotiating with stream host (" + error + ")");
            dropConnection(error);
            return;
        }
    }
    // Once the message is fully sent, the buffer is emptied for the reply line and m_nextState is
    // used up, so a stale next state cannot repeat.
    if (m_messageSent >= m_message.size()) {
        m_message.clear();
        m_messageSent = 0;
        const state next = m_nextState;
        m_nextState = state::empty;
        // The 15 s reply limit starts when the last byte of the password line has left.
        if (next == state::getReply)
            m_replyStartMs = steadyMilliseconds();
        setState(next);
    }
}

ranzelStream::replyByte ranzelStream::takeReplyByte(char c, std::string &line) {
    if (c == '\r' || c == '\0')
        return replyByte::more;
    if (c == '\n')
        return replyByte::lineEnded;
    // Checked before the byte is added, so a line never exceeds messageCapacity.
    if (line.size() >= messageCapacity)
        return replyByte::tooLong;
    line += c;
    return replyByte::more;
}

// "OK" may appear anywhere in the line, so "OK2" also passes.
bool ranzelStream::loginAccepted(const std::string &firstLine) { return firstLine.find("OK") != std::string::npos; }

bool ranzelStream::stepGetReply() {
    // Reads one byte per receive, so nothing past the reply is taken from the socket; each
    // complete line returns so the pass loop can go on.
    while (true) {
        char c = 0;
        const long n = socketOps::receiveBytes(m_socket.get(), &c, 1, 0);
        if (n == 0) {
            // A close before any reply byte gets its own cause, which points at the password
            // exchange.
            m_dropCause = m_replyLines == 0 && m_message.empty()
                              ? "the server closed the connection without an answer to the password"
                              : "the server closed the connection";
            return false;
        }
        if (n < 0) {
            if (socketOps::interrupted(socketOps::lastErrorCode()))
                continue;
            if (!socketOps::wouldBlock(socketOps::lastErrorCode())) {
                m_dropCause = socketOps::errorText(socketOps::lastErrorCode());
                return false;
            }
            // Time left of the reply limit: after 12000 ms, at most 3000 ms more are waited.
            const int64_t left = serverTimeoutMs - (steadyMilliseconds() - m_replyStartMs);
            if (left <= 0) {
                logWarning(m_prefix + " No reply from stream host within 15s");
                m_dropCause = "no reply within 15s";
                m_replyLines = 0;
                return false;
            }
            // The next byte, the time-out or the stop ends the wait; the
            // pass then goes on at once.
            socketOps::waitForSocketOrStop(m_socket.get(), true, false, left);
            // Counted as work so the pass does not add its idle sleep after this wait.
            m_didWork = true;
            return true;
        }
        m_didWork = true;
        const replyByte taken = takeReplyByte(c, m_message);
        if (taken == replyByte::more)
            continue;
        if (taken == replyByte::tooLong) {
            // A server that never ends its line is a refused login, never a
            // reason to stop the program.
            logWarning(m_prefix + " Got response from server[" +
                       ZEV_logger::cleanLogText(m_message.substr(0, 64)) + "...] longer than " +
                       std::to_string(messageCapacity) + " bytes");
            m_dropCause = "an answer longer than " + std::to_string(messageCapacity) + " bytes";
            m_message.clear();
            m_replyLines = 0;
            return false;
        }
        // Copied and cleared so the next line starts empty in the shared buffer.
        const std::string line = m_message;
        m_message.clear();
        // An empty line ends the reply and moves on to the header block.
        if (line.empty()) {
            setState(state::sendInfo);
            m_replyLines = 0;
            return true;
        }
        // Only the first line is judged; later lines are counted and otherwise ignored.
        if (m_replyLines == 0) {
            if (!loginAccepted(line)) {
                logWarning(m_prefix + " Got response from server[" + ZEV_logger::cleanLogText(line) + "]");
                m_dropCause = "the server answered \"" + line + "\"";
                m_replyLines = 0;
                return false;
            }
            logInfo(m_prefix + " Host server gave success (" + ZEV_logger::cleanLogText(line) + ")");
            logInfo(m_prefix + " Stream to " + (m_host.empty() ? std::string("server") : m_host.toStdString()) +
                    " established");
        }
        ++m_replyLines;
        return true;
    }
}

void ranzelStream::stepSendInfo() {
    m_message.clear();
    // Built from the current options each time, so a change reaches the next connection; the cut
    // list is not asked for here.
    writeMessage(headerBlock(m_bitRate, m_encoderType));
    m_nextState = state::sendStream;
    setState(state::sendMsg);
    // Audio counters, pacer and read watch start over for each connection, so the first stream
    // pass loads a fresh chunk.
    m_dataStored = m_dataSent = 0;
    m_pacer.restart();
    m_readWatch.restart();
    logInfo(m_prefix + " Sending stream information");
    setStatus("OK");
    // The server takes audio again: the other outputs no longer hold the
    // programme for this one.
    stallManager().setStall(this, false);
    // Runs while the header block is still only queued, before it has been sent.
    if (m_streamUp)
        m_streamUp();
}

bool ranzelStream::stepSendStream() {
    // The pacing clock starts with the first audio.
    if (m_totalSent == 0 && m_ring.stored() == 0)
        m_pacer.restart();

    // A new chunk is loaded only once the last has been fully sent; credit gives how many bytes
    // may go now.
    if (m_dataSent >= m_dataStored) {
        uint64_t amount = m_pacer.credit(m_bitRate, m_ring.bitrate(), gConfig.ranzeldebug(), m_prefix + " ");
        m_dataStored = m_dataSent = 0;
        if (amount == 0) {
            // Nothing may leave before the credit reaches its threshold, so
            // the pass sleeps until then (at most maxIdleMilliseconds, in
            // case the measured rate changes meanwhile). Before the first
            // audio the 10 ms pass stays, so the clock starts with it.
            if (m_totalSent == 0 && m_ring.stored() == 0)
                return true;
            // The multiplier, at least 1, shortens the wait. A credit due in 250 ms sleeps 250,
            // one due in 4 ms sleeps 10, and one due in 3000 ms sleeps 1000.
            const int64_t multiplier = std::max<int64_t>(timeMultiplier.load(), 1);
            const uint64_t wait = m_pacer.millisecondsUntilCredit(m_bitRate, m_ring.bitrate()) / multiplier;
            m_idleMilliseconds = static_cast<int64_t>(std::min<uint64_t>(
                std::max<uint64_t>(wait, passMilliseconds), maxIdleMilliseconds));
            return true;
        }
        const bool debug = gConfig.ranzeldebug();
        if (debug) {
            logDebug(m_prefix + " readavail=" + std::to_string(m_ring.stored()) +
                     " writespace=" + std::to_string(m_ring.freeSpace()));
        }
        // A chunk is the smallest of the credit, one second at the configured rate and the buffer:
        // 128000 bit/s with a credit of 40000 loads at most 16000 bytes.
        const uint64_t oneSecond = m_bitRate > 0 ? static_cast<uint64_t>(m_bitRate) / 8 : 0;
        amount = std::min<uint64_t>({amount, oneSecond, dataCapacity});
        const uint32_t got = m_ring.read(m_data.data(), static_cast<uint32_t>(amount));
        if (debug)
            logDebug(m_prefix + " amt loaded=" + std::to_string(got));
        if (got == 0) {
            // Nothing encoded yet: wait up to 333 ms for the encoder's next
            // write.
            m_ring.waitFor([this] { return stopFlag() || m_ring.stored() > 0; }, 333);
            return true;
        }
        // The pacer is charged only for the bytes actually read, which may be fewer than asked.
        m_pacer.loaded(got);
        m_dataStored = got;
    }

    // Sends what is left of the chunk; a partial send continues on the next pass from m_dataSent.
    const long n = socketOps::sendBytes(m_socket.get(), m_data.data() + m_dataSent, m_dataStored - m_dataSent);
    if (n > 0) {
        m_dataSent += static_cast<std::size_t>(n);
        // Feeds baseBroadcaster's shared count; m_totalSent is this stream's own total.
        addBytesSent(static_cast<uint64_t>(n));
        m_totalSent += static_cast<uint64_t>(n);
        if (gConfig.ranzeldebug())
            logDebug(m_prefix + " bytes sent=" + std::to_string(n));
        m_didWork = true;
        // The socket takes the stream, but the server behind it may have
        // stopped reading: its buffer would take most of a minute of a slow
        // stream before the socket showed it.
        m_readWatch.sent(steadyMilliseconds());
        if (serverReadNothing()) {
            m_dropCause = noDataCause();
            logWarning(m_prefix + " Stream host " + m_dropCause);
            return false;
        }
        return true;
    }
    // A full or retryable socket is waited on; success means the send is tried again on the next
    // pass.
    if (n < 0 && socketOps::retryLater(socketOps::lastErrorCode())) {
        // A full socket may drain; one that stays full for 15 s is dead.
        if (waitWritable()) {
            m_didWork = true;
            return true;
        }
        m_dropCause = noDataCause();
    } else {
        m_dropCause = n == 0 ? std::string("nothing sent") : socketOps::errorText(socketOps::lastErrorCode());
        logWarning(m_prefix + " Socket error while sending stream (" + m_dropCause + ")");
    }
    // A short pause before the caller sets the kill state.
    sleepMilliseconds(10);
    return false;
}

void ranzelStream::stepKill() {
    setStatus("Disconnected");
    logWarning(m_prefix + " Disconnecting from stream host " + pauseAfterDroppedConnection.waitingTag() +
               detail(m_port + 1, m_dropCause.empty() ? std::string("connection dropped") : m_dropCause));
    // Clearing the cause and the message, reply and state values makes the next connection start
    // again from the password line.
    m_dropCause.clear();
    closeSocket();
    m_pacer.restart();
    m_readWatch.restart();
    setState(state::empty);
    m_message.clear();
    m_messageSent = 0;
    m_replyLines = 0;
    // Waits here before the connect loop tries again; the stall manager is told of the ring as
    // well.
    stallManager().pauseBeforeReconnect(this, pauseAfterDroppedConnection, m_ring);
}
