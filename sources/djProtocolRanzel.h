#pragma once
// The ICY-style DJ source protocol, served on `djport` + 1. The DJ's encoder
// sends one login line "name:password" (LF ended, CR ignored, at most 250
// bytes), gets "OK2\r\nicy-caps:11\r\n\r\n" when granted the air or "invalid
// password\r\n" and a closed connection for any refusal, sends header lines
// up to an empty one, then raw audio until it leaves. The login and header
// lines are read one byte per recv() so that audio after the headers stays
// in the socket for the stream state. The header lines must be complete
// within `autodumpsourcetime` of the login, however they are spread.
//
// Runs on its server's thread only (see djProtocol).

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/buffer.h"
#include "foundation/uniString.h"
#include "sources/djProtocol.h"

// Splits text at its first ":" into user and password; false (outputs
// unchanged) when it holds none.
bool splitUserPassword(const std::string &text, std::string &user, std::string &password);
bool splitUserPassword(const uniString::utf8 &text, uniString::utf8 &user, uniString::utf8 &password);

// An HTTP request line ("SOURCE /live HTTP/1.0", "PUT /live HTTP/1.1"),
// which an encoder that speaks HTTP sends where an ICY-style one sends its
// login line: a method of capital letters, one space, a target without
// spaces, one space and "HTTP/". True then, with method and the target in
// its log form (urlForLog: no login wherever the target puts one, no query),
// so that no password is kept.
bool parseHttpRequestLine(const std::string &line, std::string &method, std::string &path);

// What the bytes received so far make of a login or header line.
enum class djLineStep { incomplete, complete, tooLong };

// The longest login line, CR and LF not counted.
constexpr std::size_t djLoginMaxLength = 250;
// The header line buffer, which is also the reply buffer.
constexpr std::size_t djRanzelBufferBytes = 1024;

// Takes received bytes into a login line: CR and LF are not kept, an LF
// completes it. used is set to the bytes taken (the LF included); tooLong
// once the line holds more than djLoginMaxLength bytes.
djLineStep takeLoginBytes(std::string &line, const char *data, std::size_t count, std::size_t &used);

// Takes received bytes into a header line held in line: CR and zero bytes
// add nothing, an LF completes it. Throws the buffer's overflow error for a
// line longer than the buffer.
djLineStep takeICYLineBytes(buffer<char, nullLock> &line, const char *data, std::size_t count, std::size_t &used);

// Examines one header line: when its lower-cased form holds
// "content-type:audio/", streamType becomes the rest of it (without its
// parameters, as liveStreamSubtype reads it) and extension
// "mp3" (mp3, mpeg), "aac" (aac, aacp) or the type itself. True then.
bool parseICYLine(const std::string &line, std::string &streamType, std::string &extension);

class djProtocolRanzel : public djProtocol {
public:
    enum state { EMPTY = 0, NEEDPASS = 1, CHECKPASS = 2, KILL = 3, SENDREPLY = 4, GETICY = 5, GETSTREAM = 6 };

    djProtocolRanzel(const std::string &peerAddress, int peerPort);
    ~djProtocolRanzel() override;

    // One step; a failure logs "[DJPROTOCOLRANZEL] <text>" and ends the
    // connection through KILL.
    stateResult run(socketOps::tSOCKET socket) override;

private:
    stateResult stateEMPTY();
    stateResult stateNEEDPASS(socketOps::tSOCKET socket);
    stateResult stateCHECKPASS();
    stateResult stateKILL();
    stateResult stateSENDREPLY(socketOps::tSOCKET socket);
    stateResult stateGETICY(socketOps::tSOCKET socket);
    stateResult stateGETSTREAM(socketOps::tSOCKET socket);
    void endOfHeaders();
    // Logs the refusal of a login line longer than djLoginMaxLength in the
    // form of every refused login, with the name before its first colon if
    // it has one (never the rest, which is the password), and ends the
    // connection without a reply.
    stateResult refuseOverlongLogin();
    void reply(const char *text, int nextState);
    void debug(const char *text) const;
    bool timedOut(int64_t since) const;

    std::string m_peerAddress;
    int32_t m_peerPort;
    buffer<char, nullLock> m_buffer{djRanzelBufferBytes};
    uniString::utf8 m_userName;
    uniString::utf8 m_password;
    std::string m_loginLine;
    int m_state = EMPTY;
    int m_nextState = EMPTY;
    int64_t m_acceptTime;        // the login must be complete within autodumpsourcetime of it
    int64_t m_lastActivity;
    int64_t m_loginTime = 0;     // the header lines must be complete within autodumpsourcetime of it
    int32_t m_headerLines = 0;
    djRecording m_recording;
    bool m_streamStateLogged = false;
    bool m_archive = false;
    std::string m_extension = "mp3";
    std::string m_streamType = "mpeg";
};
