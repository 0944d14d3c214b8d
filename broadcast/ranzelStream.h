#pragma once
// The audio sender of one Ranzel 1 endpoint: it reads the endpoint encoder's
// output ring, logs in to the server on port + 1 with the password line,
// announces the stream with its ICY header block and then sends the audio
// paced to the bit rate. After any failure it drops the connection, waits
// through the stall manager (26 to 30 s after a failed connect, 6 to 10 s
// after a dropped connection, as the failure line says) and connects again.
// Until its header block has been sent it counts as down with the stall
// manager, so that while no output streams the playlist is held. Its socket
// asks for a send buffer of two seconds of the stream (streamHost.h).
//
// Wire exchange (client side):
//   -> <password>\r\n
//   <- lines up to an empty line; the first must contain "OK"
//   -> icy-name:..\r\n icy-genre:..\r\n icy-url:..\r\n icy-irc:..\r\n
//      icy-zorp:..\r\n icy-vuk:..\r\n icy-pub:..\r\n content-type:audio/..\r\n
//      icy-prebuffer:<4 s of bytes>\r\n icy-br:<kbit/s>\r\n\r\n
//   -> audio, in chunks of at most one second, loaded when at least a third
//      of a second of credit has built up at the measured (else configured)
//      bit rate.
//
// Every wait for the server is bounded: connecting, the login reply and a
// socket that takes no more data each get 15 s on the process clock, then
// the connection is dropped. A server that reads none of the stream for 15 s
// is dropped the same way, judged by its window and what it acknowledges (serverReadWatch.h)
// where the system tells it, so about as soon at any bit rate; one into
// which the system retransmits gets 45 s. No text from the server can stop the program;
// the password never appears in a log line or an exception.
//
// Made and owned by the source and endpoint manager as a
// Tthread<ranzelStream>; its thread runs operator() until the global stop
// flag is set. Not thread-safe beyond what baseBroadcaster guards (status and
// byte count); the ring locks itself.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "broadcast/baseBroadcaster.h"
#include "broadcast/sendPacer.h"
#include "broadcast/serverReadWatch.h"
#include "foundation/socketOps.h"
#include "foundation/uniString.h"

class encoderOutputBuffer;

class ranzelStream : public baseBroadcaster {
public:
    enum class state : int {
        empty = 0,       // no connection; the connect step runs
        sendPass = 1,    // connected; the login line is to be queued
        kill = 2,        // the connection is to be dropped
        sendMsg = 3,     // the message buffer is being sent, then the next state
        sendStream = 4,  // audio is being sent
        getReply = 5,    // the server's reply lines are being read
        sendInfo = 6,    // the header block is to be queued
    };

    // Capacities of the two buffers.
    static constexpr std::size_t messageCapacity = 4096;
    static constexpr std::size_t dataCapacity = 262144;
    // Limit of every wait for the server, in milliseconds.
    static constexpr int64_t serverTimeoutMs = 15000;
    // The longest wait for a full socket between two looks at the server's
    // side, where the system tells it.
    static constexpr int64_t lookMilliseconds = 1000;

    // host, port and password of the endpoint's server (the stream connects
    // to port + 1), its bit rate in bits per second and encoder type ("mp3",
    // "mpeg", "aac", "aacp"), and the encoder's output ring, which must
    // outlive the stream, and the endpoint's name, which failure lines carry
    // (none when empty). Registers with the process's stall manager.
    ranzelStream(const uniString::utf8 &host, int32_t port, const uniString::utf8 &password, int32_t bitRate,
                 const uniString::utf8 &encoderType, encoderOutputBuffer &ring,
                 const uniString::utf8 &endpointName = uniString::utf8());
    ~ranzelStream() override;

    // "Ranzel 1.0".
    std::string protocolName() const override;

    // Called on the stream's thread each time a connection has been accepted
    // and the header block is queued: the endpoint's current title is queued
    // again then, since a server that was down may have dropped the one sent
    // meanwhile. Set before the thread starts.
    void setStreamUpHook(std::function<void()> hook) { m_streamUp = std::move(hook); }

    // The thread body: waits for the playlist manager's head start, then
    // connects, streams and reconnects until the global stop flag is set.
    // An exception that reaches it is logged as an error and stops the run
    // as a fault (a socket that cannot be created is such a fatal error).
    int operator()();

    // The login reply reader, one received byte at a time: CR and NUL are
    // dropped, LF ends the line (line then holds it), any other byte is added
    // to line unless line already holds messageCapacity bytes (tooLong).
    enum class replyByte { more, lineEnded, tooLong };
    static replyByte takeReplyByte(char c, std::string &line);
    // True when the first reply line accepts the login: it holds "OK".
    static bool loginAccepted(const std::string &firstLine);

    // The state's name: "EMPTY", "SENDPASS", "KILL", "SENDMSG",
    // "SENDSTREAM", "GETREPLY" or "SENDINFO".
    static const char *stateName(state s);

    // The header block for the current options (each line ended by "\r\n",
    // the block by an empty line); values have CR, LF and NUL removed. The
    // block always fits the message buffer: when the texts of `streamtitle',
    // `genre', `streamurl', `irc', `zorp' and `vuk' together are too long,
    // the longest are cut (at a character boundary) until it fits, and the
    // names of the options cut are added to cut when it is given.
    static std::string headerBlock(int32_t bitRate, const uniString::utf8 &encoderType,
                                   std::vector<std::string> *cut = nullptr);

    // Total audio bytes sent since construction.
    uint64_t totalBytesSent() const { return m_totalSent; }

private:
    void setState(state s);
    void connectStep();
    // Logs "<what> [waiting <pause>] (...)" and the hint, if any, sets what
    // as the status and waits before the next connect.
    void failConnect(const std::string &what, const std::string &cause, const std::string &hint = std::string());
    // " (<name> at host:port, cause)" for a failure line.
    std::string detail(int32_t port, const std::string &cause) const;
    // Notes why the connection goes and moves to the kill state.
    void dropConnection(const std::string &cause);
    bool waitWritable();
    // "took no data for <limit>s", the limit that held when the server was
    // judged.
    std::string noDataCause() const;
    // The stream's rate, measured (else configured), in bytes a second.
    uint64_t bytesPerSecond() const;
    // Looks at the server's side: true once it has read nothing for
    // serverTimeoutMs.
    bool serverReadNothing();
    void stepSendPass();
    void stepSendMsg();
    bool stepGetReply();
    void stepSendInfo();
    bool stepSendStream();
    void stepKill();
    void writeMessage(const std::string &text);
    void closeSocket();

    std::function<void()> m_streamUp;
    const std::string m_prefix;  // "[STREAM] <random>"
    const std::string m_endpointName;
    const uniString::utf8 m_host;
    const int32_t m_port;
    const uniString::utf8 m_password;
    const int32_t m_bitRate;
    const uniString::utf8 m_encoderType;
    encoderOutputBuffer &m_ring;

    socketOps::ownedSocket m_socket;
    state m_state = state::empty;
    state m_nextState = state::empty;

    // The login line, then the reply line being read, then the header block.
    std::string m_message;
    std::size_t m_messageSent = 0;
    // The audio chunk being sent.
    std::vector<char> m_data;
    std::size_t m_dataStored = 0;
    std::size_t m_dataSent = 0;

    bool m_didWork = false;
    // How long a pass that did nothing sleeps: the 10 ms pass, or until the
    // pacing credit is due (at most a second).
    static constexpr int64_t passMilliseconds = 10;
    static constexpr int64_t maxIdleMilliseconds = 1000;
    int64_t m_idleMilliseconds = passMilliseconds;
    int m_replyLines = 0;
    // Why the connection is being dropped (a server's answer, a system
    // error); the disconnect line names it.
    std::string m_dropCause;
    int64_t m_replyStartMs = 0;  // steady clock, when the login line went out

    sendPacer m_pacer;
    serverReadWatch m_readWatch;
    uint64_t m_totalSent = 0;
};
