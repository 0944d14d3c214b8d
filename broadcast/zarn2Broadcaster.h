#pragma once
// The sender of one Zarnoph 2.0 or 2.1 endpoint: it logs in to the server,
// negotiates, then streams the endpoint encoder's output paced by bit rate,
// with the timed titles in both XML forms between the audio frames and, on
// 2.1, the intro and backup files uploaded in chunks between them. It is the
// endpoint's metadata sink and its broadcaster.
//
// Exchange for 2.1 (2.0 leaves out 0x1009 and 0x1040 and logs in with
// "2:<streamid>:<userid>:<password>"); every request waits for its reply:
//   0x1009 "2.1"                              <- "ACK:<key>"
//   0x1001 "2.1:<sid>:<hex user>:<hex pass>"  <- "ACK:..:.." (3 fields)
//   0x1040 "<mime>\0", 0x1002 "<br>:<br>\0", 0x1003 "<br/400>:0\0",
//   0x1008 "16377:0\0" (<- "ACK:<granted max payload>"),
//   0x1100-0x1102 stream title, genre, URL (at most 255 bytes),
//   0x1103 "<public>\0", 0x1006, 0x1004 (status "OK", streaming).
// Then audio frames (0x7000 mp3/mpeg, 0x8003 aac/aacp, 0x8000 vlb, 0x8004
// ogg), title fragments (0x3901, 0x3902) and uploads (0x1050 announcement
// with reply, 0x1051 data) whenever the send buffer is empty.
//
// Every wait for the server is bounded: connect, each reply and a socket
// that takes no data get 15 s, then the connection is dropped; so does a
// server that reads none of the stream for 15 s, judged by its window and what
// it acknowledges where the system tells them (serverReadWatch.h), or for
// 45 s while the system retransmits into it. Any failure
// closes the socket, waits 26 to 30 s through the stall manager (as the
// failure line says) and logs in again; the new connection gets the title the server had at once, ahead of
// any newer one (which follows at its time), and the uploaded files again. Only a socket
// that cannot be created or an internal error ends the thread (this endpoint
// then stays silent; the program goes on). The password, the user id and
// the cipher key never appear in a log line, a status or an exception.
//
// Made and owned by the source and endpoint manager as a
// Tthread<zarn2Broadcaster>. The metadata sink and special-file operations
// are thread-safe; everything else belongs to the broadcaster's thread.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "broadcast/baseBroadcaster.h"
#include "broadcast/metadataSink.h"
#include "broadcast/metadataSinkQueue.h"
#include "broadcast/sendPacer.h"
#include "broadcast/serverReadWatch.h"
#include "broadcast/zarnophFrame.h"
#include "broadcast/zarnophReplies.h"
#include "broadcast/zarnophUploadQueue.h"
#include "foundation/buffer.h"
#include "foundation/socketOps.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"

class encoderOutputBuffer;

class zarn2Broadcaster : public metadataSink, public baseBroadcaster {
public:
    // The send buffer: both title forms at their size limit (32 full
    // fragments each) and one audio frame.
    static constexpr std::size_t sendBufferSize = 2 * 32 * 16384 + 16384;
    // Limit of every wait for the server, in milliseconds.
    static constexpr int64_t serverTimeoutMs = 15000;
    // The longest wait for a full socket between two looks at the server's
    // side, where the system tells it.
    static constexpr int64_t lookMilliseconds = 1000;
    // A record more than this many seconds past its send time is dropped.
    static constexpr int64_t staleSeconds = 300;
    // The shortest and the longest an idle pass sleeps while the pacing
    // credit or the encoder's output is still to come; passMilliseconds is
    // also the pass of an upload.
    static constexpr int64_t passMilliseconds = 10;
    static constexpr int64_t maxIdleMilliseconds = 1000;

    // The endpoint's server, port, stream id and credentials, its encoder
    // type and bit rate (bits per second), the two title flags (0x3901 and
    // 0x3902), the encoder's output ring (which must outlive this object)
    // whether the server speaks 2.1, and the endpoint's name, which failure
    // lines carry (none when empty). Registers with the process's stall
    // manager; opens no connection.
    zarn2Broadcaster(const uniString::utf8 &host, int32_t port, int32_t streamId, const uniString::utf8 &userId,
                     const uniString::utf8 &password, const uniString::utf8 &encoderType, int32_t bitRate,
                     bool radioMetadata, bool newMetadata, encoderOutputBuffer &ring, bool is21,
                     const uniString::utf8 &endpointName = uniString::utf8());
    ~zarn2Broadcaster() override;

    // The thread body: waits for the playlist manager's head start, then
    // connects, streams and reconnects until the global stop flag is set.
    // Returns 1 when an internal error ended it early.
    int operator()();

    // metadataSink
    void putMetadata(const metadataRecord &record) override;
    metadataRecord currentMetadata() const override;
    // Bytes not yet sent, and the zarnmetadatafudgefactor option.
    delay queueDelay() const override;
    delay queueDelayRaw() const override;

    // Milliseconds until a title is due, by which an idle pass wakes: 0 while
    // the title on air is owed to a new connection, else until the earliest
    // queued title is due; -1 when none waits.
    int64_t msUntilTitleDue() const;

    // baseBroadcaster: "Ranzel 2.0/2.1".
    std::string protocolName() const override;
    // 2.1 only (2.0 throws std::runtime_error "Zarnoph 2.0 does not support
    // special file relays"): takes the open file and its temporary file
    // (deleted when a newer one of its type replaces it, when the server
    // refuses it and when this object goes) and uploads it after what is
    // queued; a null file or an empty name is refused with a warning.
    void relaySpecialFile(FILE *file, const uniString::utf8 &name, int type) override;
    // 2.1 only: asks the server to forget that kind of file.
    void clearSpecialFile(int type) override;

    // The song form (0x3901) and the frame form (0x3902) of a record, each
    // passed through cleanMetadataText.
    static uniString::utf8 songForm(const metadataRecord &record);
    static uniString::utf8 frameForm(const metadataRecord &record);

private:
    enum class state {
        start,
        createSocket,
        connect,
        requestCipher,
        cipherReply,
        authenticate,
        authenticateReply,
        mimeType,
        mimeTypeReply,
        broadcastSetup,
        broadcastSetupReply,
        negotiateBufferSize,
        bufferSizeReply,
        negotiatePayloadSize,
        payloadSizeReply,
        icyName,
        icyNameReply,
        icyGenre,
        icyGenreReply,
        icyUrl,
        icyUrlReply,
        icyPub,
        icyPubReply,
        flushMetadata,
        flushMetadataReply,
        standby,
        standbyReply,
        stream,
        writeBuffer,
        readFrame,
        fileTransferReply,
    };

    void run(state s);
    void push(state s) { m_stack.push_back(s); }
    void disconnect(const std::string &reason, const std::string &cause);
    // " (<name> at host:port, cause)" for a failure line.
    std::string detail(const std::string &cause) const;
    // Closes the socket after a failed resolve or connect, logs the warning
    // what + " [waiting <pause>]" and the detail, and waits.
    void failConnect(const std::string &what, const std::string &cause);
    void closeSocket();

    void stepStart();
    void stepCreateSocket();
    void stepConnect();
    void request(state reply, uint16_t type, const std::string &payload, const std::string &logLine);
    void stepWriteBuffer();
    void stepReadFrame();
    void stepStream();
    // Sleeps after a pass that had nothing to send (see stepStream).
    void idle(uint64_t credit);
    bool filesPending() const;
    // Wakes an idle pass: a title or a file was posted.
    void poke();
    bool waitWritable(int64_t &deadline);
    // "took no data for <limit>s", the limit that held when the server was
    // judged.
    std::string noDataCause() const;
    // Looks at the server's side: true once it has read nothing for
    // serverTimeoutMs.
    bool serverReadNothing();

    // The verdict on the reply just read.
    zarnoph::replyVerdict judged(zarnoph::request req) const;
    // Drops the connection on a failed verdict; logs a warning it carries.
    void accepted(const zarnoph::replyVerdict &v);
    void handleReply(state s);

    // Sends the title owed after a reconnect, or else the newest queued
    // record that is due (the ones before it go unsent); true when
    // something was queued for sending.
    bool metadataStep();
    // Builds both forms of a record and queues them for sending; false (the
    // record lost) when one is too large.
    bool sendRecord(const metadataRecord &record);
    void sendMetadataFragments(uint16_t type, const std::string &text);
    bool specialFileCheck();
    bool specialFileStep(const zarnophUploadQueue::step &next);
    void fileTransferReply();
    void requeueAfterDisconnect();

    const bool m_is21;
    const std::string m_prefix;  // "[ZARN2] <random> "
    const std::string m_endpointName;
    const uniString::utf8 m_host;
    const int32_t m_port;
    const int32_t m_streamId;
    const uniString::utf8 m_userId;
    const uniString::utf8 m_password;
    const uniString::utf8 m_encoderType;
    const int32_t m_bitRate;
    const bool m_radioMetadata;
    const bool m_newMetadata;
    encoderOutputBuffer &m_ring;

    socketOps::ownedSocket m_socket;
    std::string m_address;  // dotted IPv4 of the server
    std::vector<state> m_stack;
    buffer<char, ZEV_namespace::mutex> m_sendBuffer;  // has its own lock: queueDelay reads it
    std::unique_ptr<zarnoph::frameReader> m_reader;
    int64_t m_replyDeadline = 0;  // steady ms; the reply being read is due by then
    int64_t m_writeDeadline = 0;  // steady ms; 0 while the socket takes data
    sendPacer m_pacer;
    serverReadWatch m_readWatch;
    uint64_t m_totalSent = 0;
    int32_t m_maxPayload = zarnoph::maxPayload;
    uint16_t m_dataType = 0;
    std::string m_cipherKey;

    metadataSinkQueue m_queue;
    // The broadcaster thread's own: the record whose title the server got
    // last, and whether a new connection must get it again before anything
    // else (set at every disconnect once a title went out).
    metadataRecord m_titleOnAir;
    bool m_titleSent = false;
    bool m_titleOwed = false;

    zarnophUploadQueue m_files;
    // The broadcaster thread's own: a stream pass looks at the files every
    // other time.
    bool m_fileToggle = true;
    // The broadcaster thread's own: the line that a file's upload is done,
    // logged once the send buffer that holds its last piece is all sent;
    // empty while none waits.
    std::string m_uploadDoneLine;

    // Set by poke(), which then notifies the ring's signal that an idle pass
    // sleeps on; taken by that pass.
    std::atomic<bool> m_poked{false};
};
