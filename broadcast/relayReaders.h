#pragma once
// The readers of a relayed stream. Once the relay thread has read a
// stream's HTTP response head it makes one reader for the rest of the
// connection: relay_ranzel1 for an ICY stream (audio with an in-band title
// block every metaint bytes) or relay_ranzel2 for a stream of Zarnoph frames
// (audio frames and metadata fragments). A reader puts the encoded audio into
// the relay input ring, for the decode thread, and hands titles and metadata
// to the source and endpoint manager under the relay's source key.
//
// The byte handling is feed(), over any buffer in any split, so it can be
// driven without a socket; timeSlice() is the socket step around it.
//
// A reader belongs to the relay thread. The ring and the manager carry their
// own locks; a reader holds no lock while it calls them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audio/decoders/inputRings.h"
#include "audio/decoders/liveTagFilter.h"
#include "audio/metadataRecord.h"
#include "broadcast/zarnophFrame.h"
#include "foundation/socketOps.h"

class sourceAndEndpointManager;

// What one step returns: whether to wait for readability or writability
// before the next step, or that the connection failed and why.
struct relayStepResult {
    bool wantRead = true;
    bool wantWrite = false;
    bool failed = false;
    std::string text = "Action not set";
};

// Where a reader delivers; both must outlive the reader.
struct relayOutlets {
    inputRingType &ring;
    sourceAndEndpointManager &manager;
};

// A relayed title as it is stored, in the one form every title has (the
// text itself, escaped by no one): '"' and '\'' become '`', '<' '(' and '>'
// ')', every other byte is kept. So "it's <b>" gives "it`s (b)".
std::string relayTitleText(const std::string &title);

// The body of an answer in chunked coding (HTTP/1.1 "Transfer-Encoding:
// chunked"): chunks of a hexadecimal size line (extensions after ';' left
// out), that many bytes and a line end, up to a chunk of size 0. Only the
// chunks' bytes come out: no size line ever reaches the decoder.
class relayChunkDecoder {
public:
    // Appends the body's bytes among data (any number, split anywhere) to
    // body. Throws std::runtime_error for bytes that are not chunked coding
    // (a size line without a hexadecimal size, one longer than 1 KiB, a size
    // above 2^60, a chunk not followed by its line end). Bytes after the
    // last chunk are left out.
    void decode(const char *data, std::size_t length, std::string &body);
    // Whether the chunk of size 0 came: the body is over.
    bool ended() const { return m_state == state::done; }

    static constexpr std::size_t maxSizeLine = 1024;

private:
    enum class state { size, extension, sizeLineEnd, data, dataEnd, dataLineEnd, done };
    // The size line is over: the chunk's data, or the end.
    void sizeLineDone();

    state m_state = state::size;
    uint64_t m_size = 0;          // of the chunk whose size line is read, or the bytes of it still due
    std::size_t m_lineBytes = 0;  // of the size line so far
    bool m_haveDigit = false;
};

class microRelay {
public:
    // Forgets the relay's stored metadata, so no title of the ended
    // connection stays behind. The audio it left in the relay ring stays
    // there for the decode thread to play out; the relay thread empties the
    // ring once the decode thread no longer reads it.
    virtual ~microRelay();
    microRelay(const microRelay &) = delete;
    microRelay &operator=(const microRelay &) = delete;

    // One non-blocking receive of at most wanted() bytes, handed to feed().
    // Nothing waiting counts as 0 bytes. Fails (never throws) with "Socket
    // error <n>", "Connection closed by peer" or the text of feed()'s error.
    relayStepResult timeSlice(socketOps::tSOCKET s);

    // Bytes up to the next boundary of the stream (a title block, the end of
    // a frame); never 0.
    virtual std::size_t wanted() const = 0;

    // Handles the next bytes of the stream, any number, split anywhere.
    // Throws std::runtime_error when the stream cannot go on.
    virtual void feed(const char *data, std::size_t length) = 0;

    // The body is in chunked coding from its first byte on: take() decodes
    // it before feed() sees it.
    void readChunked() { m_chunked = true; }
    // Handles the next bytes of the body as received: feed() with them, or,
    // for a chunked body, with the bytes its chunks hold. Throws as feed()
    // and relayChunkDecoder::decode do, and "Connection closed by peer" once
    // the last chunk came (the server ended the stream).
    void take(const char *data, std::size_t length);

    // The audio bytes handed to the ring so far.
    uint64_t audioBytes() const { return m_audioBytes; }
    // Also hands every piece of audio to listener (the relay's measure of
    // its audio), before the ring.
    void setAudioListener(std::function<void(const char *, std::size_t)> listener) { m_listener = std::move(listener); }

protected:
    explicit microRelay(const relayOutlets &outlets);

    // Writes audio into the ring. When the ring cannot take all of it, it is
    // emptied (the decoder starts again on fresh data rather than on a gap),
    // with an error line while the relay is on air.
    void writeToRing(const char *data, std::size_t length);
    // Stores the record as the relay's metadata.
    void publish(const metadataRecord &record);
    // The relayed stream has no title (it sent an empty one): the relay's
    // record is forgotten and the station's title (`streamtitle`) goes out
    // in its place, as for a live source that never sent one.
    void publishNoTitle();
    // Whether a title of its kind (a metadata message type; 0 for ICY
    // titles) is passed on: only when it differs from the last one of that
    // kind this connection passed on (its first always goes). Then logs its
    // "Relaying metadata" line. A server that repeats its title in every
    // block (an empty one too) would otherwise send a title to every output
    // server each time.
    bool passOnTitle(const std::string &line, const std::string &title, int kind = 0);

private:
    relayOutlets m_outlets;
    std::map<int, std::string> m_lastTitles;  // the last title passed on, by kind
    std::vector<char> m_receive;  // one receive's bytes, sized on first use
    bool m_chunked = false;
    relayChunkDecoder m_chunks;
    std::string m_body;  // one receive's body bytes of a chunked body
    uint64_t m_audioBytes = 0;
    std::function<void(const char *, std::size_t)> m_listener;
    liveTagFilter m_tags;              // leaves the tags out of what goes to the ring
    std::vector<uint8_t> m_ringBytes;  // one piece for the ring
};

// An ICY stream: metaint audio bytes, a length byte L, L x 16 bytes of
// metadata (none when L is 0), and again. Only "StreamTitle='...';" is used.
class relay_ranzel1 : public microRelay {
public:
    enum state { state_GetData = 0, state_GetMetaLength = 1, state_GetMetadata = 2 };

    // metaInterval of 0 or below means a stream without title blocks.
    relay_ranzel1(const relayOutlets &outlets, const std::string &mimeSubtype, int32_t metaInterval);
    ~relay_ranzel1() override;

    std::size_t wanted() const override;
    void feed(const char *data, std::size_t length) override;

    // Longest title block: 255 x 16 bytes.
    static constexpr std::size_t maxMetaBlock = 255 * 16;

private:
    void blockComplete();

    std::string m_mime;
    int32_t m_metaInterval;
    int32_t m_bytesToMeta;
    state m_state = state_GetData;
    char m_block[maxMetaBlock + 1];  // the title block being collected, and a closing NUL
    std::size_t m_have = 0;
    std::size_t m_metaLength = 0;
};

// A stream of Zarnoph frames: types above 0x6FFF carry audio, 0x3901 and
// 0x3902 carry metadata XML cut into fragments, the rest is skipped.
class relay_ranzel2 : public microRelay {
public:
    enum state { state_Sync = 0, state_GetHeader = 1, state_GetPayload = 2 };

    // maxMsg is the server's announced message size, taken as 0..65528; the
    // frame buffer is max(maxMsg + 7, 16284) + 100 bytes, and a frame that
    // does not fit fails with "Payload is larger than allowed maximum".
    relay_ranzel2(const relayOutlets &outlets, const std::string &mimeSubtype, int32_t maxMsg);
    ~relay_ranzel2() override;

    std::size_t wanted() const override;
    void feed(const char *data, std::size_t length) override;

    static constexpr int32_t maxMsgLimit = 65528;
    std::size_t bufferSize() const { return m_buffer.size(); }

private:
    std::size_t payloadLength() const;
    void frameComplete();
    void fragment(uint16_t type, const char *payload, std::size_t length);

    std::string m_mime;
    std::vector<char> m_buffer;  // the frame being collected
    std::size_t m_have = 0;
    state m_state = state_Sync;
    bool m_searching = false;  // a sync search was reported and has not ended
    std::map<uint16_t, zarnoph::fragmentAssembly> m_assemblies;  // by metadata message type
};
