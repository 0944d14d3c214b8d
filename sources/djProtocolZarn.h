#pragma once
// The Zarnoph DJ source protocol, served on `djport2`: the receiving side of
// the message-framed Zarnoph protocol (frames as broadcast/zarnophFrame.h
// describes them). Every request is answered with a text reply under its own
// message type ("ACK..." or "NAK:..."); audio and metadata frames are not
// answered.
//
// A DJ's encoder may ask for the cipher key (0x1009 "2.1") and then send its
// user name and password enciphered in the login (0x1001 "version:stream
// id:user:password"). Until the DJ manager grants the air only those two
// are served; every other message asks the manager first and ends the
// connection without a reply when this DJ may not go on. The MIME type
// (0x1040) sets the stream type and opens the recording; audio frames go to
// the DJ input ring and the recording; metadata fragments are joined and
// handed to the source and endpoint manager under the DJ's source key.
//
// Framing errors never end the connection: bytes before a sync byte are
// skipped, a frame with a bad terminator is dropped and the search goes on
// after it, a frame of an unknown type is dropped. A length above 16377
// ends it. A connection that has not sent its login within
// `autodumpsourcetime` of its accept, its first audio frame within that time
// of its login, or stays silent that long, is closed.
//
// Runs on its server's thread only (see djProtocol).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "broadcast/zarnophFrame.h"
#include "foundation/buffer.h"
#include "foundation/uniString.h"
#include "sources/djProtocol.h"

class djProtocolZarn : public djProtocol {
public:
    enum state {
        EMPTY = 0,
        KILL = 1,
        GETMESSAGE = 2,
        SENDREPLY = 3,
        AUTHENTICATIONREQUEST = 4,
        CIPHER = 5,
        BROADCASTSETUP = 6,
        NEGOTIATEBUFFERSIZE = 7,
        STANDBY = 8,
        FLUSHCACHEDMETADATA = 9,
        LISTENERAUTHENTICATION = 10,
        MAX_PAYLOAD_SIZE = 11,
        MSGMIMETYPE = 12,
        TERMINATE = 13,
        ICYNAME = 14,
        ICYGENRE = 15,
        ICYURL = 16,
        ICYPUB = 17,
        METADATAXML = 18,
        METADATAXMLNEW = 19,
        FILETRANSFERBEGIN = 20,
        DATA = 21,
    };

    // The state that serves a message type; -1 for a type this side does
    // not take.
    static int stateOfMessage(uint16_t type);

    djProtocolZarn(const std::string &peerAddress, int peerPort);
    ~djProtocolZarn() override;

    // One step; a failure logs "[DJPROTOCOLZARN] <text>" and ends the
    // connection through KILL.
    stateResult run(socketOps::tSOCKET socket) override;

private:
    stateResult stateEMPTY();
    stateResult stateKILL();
    stateResult stateGETMESSAGE(socketOps::tSOCKET socket);
    stateResult stateSENDREPLY(socketOps::tSOCKET socket);
    stateResult stateCIPHER();
    stateResult stateAUTHENTICATIONREQUEST();
    stateResult stateMSGMIMETYPE();
    stateResult stateTwoFields(const char *infoText, const char *faultText, bool replyFirstField);
    stateResult stateMAX_PAYLOAD_SIZE();
    stateResult stateSTANDBY();
    stateResult stateMetadata();
    stateResult stateDATA();
    stateResult stateReplyOnly(const std::string &infoText, const char *replyText, int nextState);
    stateResult handleMessage();

    // Receives into the message buffer until it holds target bytes; false
    // when the socket has no more for now.
    bool recvUntil(socketOps::tSOCKET socket, std::size_t target);
    uint16_t messageType() const;
    std::size_t payloadLength() const;
    const char *payload() const { return m_message + zarnoph::headerSize; }
    // The payload without its trailing zero bytes.
    std::string payloadText() const;
    // Queues text + NUL as the reply under the request's type and goes to
    // SENDREPLY, then nextState.
    stateResult reply(const std::string &text, int nextState);
    void debug(const std::string &text) const;
    std::string user() const;
    // The line for a peer that closed the connection: what it was doing.
    std::string closedText() const;
    bool timedOut(int64_t since) const;

    std::string m_peerAddress;
    int32_t m_peerPort;
    const std::string m_cipherKey;
    char m_message[zarnoph::maxFrameSize];  // the frame being received
    std::size_t m_held = 0;                 // bytes of it received
    uint32_t m_maxPayload = zarnoph::maxPayload;
    uint32_t m_minPayload = 1;
    bool m_ciphered = false;
    bool m_loginReceived = false;  // a login message arrived on this connection
    bool m_streaming = false;      // the DJ on the air has sent audio
    buffer<char, nullLock> m_send{1024};
    uniString::utf8 m_userName;
    uniString::utf8 m_password;
    std::string m_streamType;
    zarnoph::fragmentAssembly m_metadata;
    int m_state = EMPTY;
    int m_nextState = EMPTY;
    int64_t m_acceptTime;
    int64_t m_lastActivity;
    int64_t m_loginTime = 0;  // the first audio frame must come within autodumpsourcetime of it
    djRecording m_recording;
    bool m_archive = false;
    std::string m_extension = "mp3";
};
