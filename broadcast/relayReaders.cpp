/*
 * Turns the bytes of a relayed stream into ring audio and source metadata. timeSlice() receives at
 * most wanted() bytes without blocking and hands them to take(), which passes them straight to the
 * subclass's feed() or first strips chunked coding through relayChunkDecoder. Each feed() is a
 * small state machine: relay_ranzel1 counts metaint audio bytes, then reads a length byte and a
 * title block; relay_ranzel2 searches for a sync byte, then reads a header and a payload. Audio
 * goes out through writeToRing(), titles through passOnTitle() and then publish() or
 * publishNoTitle(). Any error thrown while feeding comes back as a failed relayStepResult, not as
 * an exception.
 */
#include "broadcast/relayReaders.h"

#include "foundation/socketSystem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "audio/sourceKey.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "foundation/urlCoding.h"
#include "metadata/metadata.h"

namespace {

// Put in front of every log line of the readers; the limited-log keys below repeat it as literal
// text.
const char *const relayLogPrefix = "[SOURCERELAY] ";

// Lines caused by what the remote stream sends go through the log's limit,
// counted apart for titles, stream faults and ring overflows.
void logTitle(const ZEV_logger::message &m) { logLimited("[SOURCERELAY] metadata", m); }
// Ring overflows use a third key, "[SOURCERELAY] ring", in writeToRing(), so a flood of one kind
// does not silence the others.
void logFromStream(const ZEV_logger::message &m) { logLimited("[SOURCERELAY] stream", m); }

// Bytes one receive takes at most where the stream sets no nearer boundary.
constexpr std::size_t receiveChunk = 16384;
// The frame buffer holds at least this much (plus slack) whatever maxMsg the
// server announced.
constexpr std::size_t smallestFrameBuffer = 16284;
constexpr std::size_t frameBufferSlack = 100;
// The length byte before in-stream metadata counts blocks of this many bytes.
constexpr std::size_t metaLengthUnit = 16;

} // namespace

// Works byte by byte, so UTF-8 sequences pass unchanged: the four replaced characters are ASCII
// and never occur inside a multibyte sequence.
std::string relayTitleText(const std::string &title) {
    std::string out = title;
    for (char &c : out) {
        if (c == '"' || c == '\'')
            c = '`';
        else if (c == '<')
            c = '(';
        else if (c == '>')
            c = ')';
    }
    return out;
}

namespace {

// Largest chunk size taken: far above any real chunk, and no overflow.
constexpr uint64_t maxChunkSize = uint64_t(1) << 60;

// Every decoder error carries the same prefix, so the failed step's text says the chunked layer
// broke rather than the audio stream.
[[noreturn]] void badChunk(const char *what) {
    throw std::runtime_error(std::string("the chunked stream is broken: ") + what);
}

} // namespace

// A size line of 0 is the last chunk, so the state goes to done and decode() stops taking bytes.
// Trailer lines after it are never read.
void relayChunkDecoder::sizeLineDone() {
    m_lineBytes = 0;
    m_haveDigit = false;
    m_state = m_size == 0 ? state::done : state::data;
}

// The state survives between calls, so a size line or a chunk may be cut at any byte. For example,
// "1a\r\n" followed by 26 data bytes and "\r\n" appends those 26 bytes and returns to state::size.
void relayChunkDecoder::decode(const char *data, std::size_t length, std::string &body) {
    for (std::size_t i = 0; i < length && m_state != state::done;) {
        const char c = data[i];
        switch (m_state) {
        case state::size:
        case state::extension:
            // Counts every byte of the line, extension included, so a server cannot keep the
            // decoder in one size line forever.
            if (++m_lineBytes > maxSizeLine)
                badChunk("a chunk size line is too long");
            // A bare '\n' is accepted as well as "\r\n"; a line of only a line break, or only an
            // extension, has no digit and fails.
            if (c == '\r' || c == '\n') {
                if (!m_haveDigit)
                    badChunk("a chunk size line holds no size");
                if (c == '\r')
                    m_state = state::sizeLineEnd;
                else
                    sizeLineDone();
            } else if (m_state == state::size && hexValue(c) >= 0) {
                // From 2^56 on, one more digit could reach 2^60 or more; below it, m_size * 16 +
                // 15 stays under 2^60, so the multiply cannot overflow.
                if (m_size >= maxChunkSize / 16)
                    badChunk("a chunk size is too large");
                m_size = m_size * 16 + static_cast<uint64_t>(hexValue(c));
                m_haveDigit = true;
            } else if (c == ';' || c == ' ' || c == '\t') {
                m_state = state::extension;
            } else if (m_state == state::size) {
                badChunk("a chunk size is not hexadecimal");
            }
            ++i;
            break;
        case state::sizeLineEnd:
            if (c != '\n')
                badChunk("a chunk size line does not end in a line break");
            sizeLineDone();
            ++i;
            break;
        case state::data: {
            // Takes the smaller of what the chunk still owes and what this buffer still holds. The
            // rest of a chunk cut by the buffer's end comes in the next call. m_size is never 0
            // here, because a 0 size goes to done.
            const std::size_t used = static_cast<std::size_t>(std::min<uint64_t>(m_size, length - i));
            body.append(data + i, used);
            m_size -= used;
            i += used;
            if (m_size == 0)
                m_state = state::dataEnd;
            break;
        }
        // Accepts "\n" or "\r\n" after the data. A second '\r' or any other byte fails, because
        // dataLineEnd allows only '\n'.
        case state::dataEnd:
        case state::dataLineEnd:
            if (c == '\n')
                m_state = state::size;
            else if (c == '\r' && m_state == state::dataEnd)
                m_state = state::dataLineEnd;
            else
                badChunk("a chunk is not followed by its line end");
            ++i;
            break;
        case state::done:
            break;
        }
    }
}

microRelay::microRelay(const relayOutlets &outlets) : m_outlets(outlets) {}

// Runs for every reader subclass when the connection's reader is destroyed.
microRelay::~microRelay() {
    m_outlets.manager.clearSourceMetadata(sourceKey::relay());
}

// The default result asks to wait for readability. A receive that would block returns it
// unchanged, with failed false.
relayStepResult microRelay::timeSlice(socketOps::tSOCKET s) {
    relayStepResult r;
    try {
        // A chunked body's boundaries are not the stream's: any amount may
        // be taken, feed() handles any split.
        const std::size_t want = m_chunked ? receiveChunk : wanted();
        if (m_receive.size() < want)
            m_receive.resize(std::max(want, receiveChunk));
        const long n = socketOps::receiveBytes(s, m_receive.data(), want, socketOps::dontWait);
        // A receive of 0 bytes means the peer shut down the connection; it is reported as a
        // failure, like a socket error.
        if (n == 0)
            throw std::runtime_error("Connection closed by peer");
        if (n < 0) {
            const int e = socketOps::lastErrorCode();
            // Only errors that mean "no data yet" are retried; every other error ends the
            // connection with its number and text.
            if (!socketOps::retryLater(e))
                throw std::runtime_error("Socket error " + socketOps::numberAndText(e));
            return r;
        }
        take(m_receive.data(), static_cast<std::size_t>(n));
    } catch (const std::exception &e) {
        r.failed = true;
        r.text = e.what();
    } catch (...) {
        r.failed = true;
        r.text = "Unknown exception in timeSlice";
    }
    return r;
}

void microRelay::take(const char *data, std::size_t length) {
    if (!m_chunked) {
        feed(data, length);
        return;
    }
    // Cleared on each call so m_body holds only this receive's decoded bytes, which keeps its size
    // bounded by one receive.
    m_body.clear();
    m_chunks.decode(data, length, m_body);
    if (!m_body.empty())
        feed(m_body.data(), m_body.size());
    // Checked after feeding, so the last chunk's audio reaches the ring before the end of the body
    // is reported as a closed connection.
    if (m_chunks.ended())
        throw std::runtime_error("Connection closed by peer");
}

void microRelay::writeToRing(const char *data, std::size_t length) {
    // Counts the bytes as received, before the tag filter; the listener also sees them unfiltered.
    m_audioBytes += length;
    if (m_listener)
        m_listener(data, length);
    // The ring gets the audio without the stream's tags: a large tag sent
    // at once would fill it and have it emptied.
    m_tags.pass(reinterpret_cast<const uint8_t *>(data), length, m_ringBytes);
    // A short write means the ring is full. The whole ring is cleared below, including what this
    // call already wrote into it.
    if (m_outlets.ring.write(reinterpret_cast<const char *>(m_ringBytes.data()),
                             static_cast<uint32_t>(m_ringBytes.size())) == m_ringBytes.size())
        return;
    // Logged only while the relay is the active source; an overflow while another source plays is
    // silent.
    if (m_outlets.manager.activeSource() == sourceKey::relay())
        logLimited("[SOURCERELAY] ring", ZEV_logger::errorMsg(std::string(relayLogPrefix) + "Data arriving too fast. Some has been lost"));
    m_outlets.ring.clear();
}

void microRelay::publish(const metadataRecord &record) {
    m_outlets.manager.setSourceMetadata(record, sourceKey::relay());
}

void microRelay::publishNoTitle() {
    m_outlets.manager.clearSourceMetadata(sourceKey::relay());
    // Clears the record first, so that selecting the relay again sends the station's own title.
    m_outlets.manager.setCurrentSource(sourceKey::relay(), true);
}

bool microRelay::passOnTitle(const std::string &line, const std::string &title, int kind) {
    // Kinds are tracked apart, so a new ICY title does not cause a repeated 0x3901 document to be
    // passed on again, and the reverse.
    const auto last = m_lastTitles.find(kind);
    if (last != m_lastTitles.end() && last->second == title)
        return false;
    // Stores the title before logging, so the same title sent again is dropped even if this log
    // line was suppressed.
    m_lastTitles[kind] = title;
    logTitle(ZEV_logger::infoMsg(std::string(relayLogPrefix) + line));
    return true;
}

// ICY stream

relay_ranzel1::relay_ranzel1(const relayOutlets &outlets, const std::string &mimeSubtype, int32_t metaInterval)
    : microRelay(outlets), m_mime(mimeSubtype), m_metaInterval(metaInterval > 0 ? metaInterval : -1),
      m_bytesToMeta(m_metaInterval) {
    // The ring and the manager, kept in microRelay, are used only once bytes are fed; construction
    // here just logs.
    if (gConfig.sourcerelaydebug())
        logDebug(std::string(relayLogPrefix) + "Creating Ranzel 1 protocol object");
}

relay_ranzel1::~relay_ranzel1() {
    if (gConfig.sourcerelaydebug())
        logDebug(std::string(relayLogPrefix) + "Destroying Ranzel 1 protocol object");
}

std::size_t relay_ranzel1::wanted() const {
    switch (m_state) {
    case state_GetData:
        // Never beyond the next title block, so a block's length byte is never read as audio.
        // Without blocks, a full receiveChunk is asked for.
        return m_metaInterval < 0 ? receiveChunk : std::min<std::size_t>(receiveChunk, m_bytesToMeta);
    case state_GetMetaLength:
        return 1;
    case state_GetMetadata:
        break;
    }
    // The rest of the title block. It is never 0 here, because a 0 length byte goes straight back
    // to state_GetData.
    return m_metaLength - m_have;
}

void relay_ranzel1::feed(const char *data, std::size_t length) {
    while (length > 0) {
        std::size_t used = 0;
        switch (m_state) {
        case state_GetData:
            // With metaint 8000, a 10000-byte buffer gives 8000 audio bytes, then the length byte,
            // and the loop goes on with the remaining bytes as title block.
            used = m_metaInterval < 0 ? length : std::min<std::size_t>(length, m_bytesToMeta);
            writeToRing(data, used);
            if (m_metaInterval >= 0) {
                m_bytesToMeta -= static_cast<int32_t>(used);
                if (m_bytesToMeta == 0)
                    m_state = state_GetMetaLength;
            }
            break;
        case state_GetMetaLength:
            used = 1;
            // One length byte of up to 255 gives at most 255 x 16 = 4080 bytes, which is
            // maxMetaBlock, so m_block and its closing NUL always fit.
            m_metaLength = static_cast<std::size_t>(static_cast<unsigned char>(*data)) * metaLengthUnit;
            m_have = 0;
            if (m_metaLength != 0) {
                m_state = state_GetMetadata;
            } else {
                // A length byte of 0 means no block this time; the next interval starts at once.
                m_state = state_GetData;
                m_bytesToMeta = m_metaInterval;
            }
            break;
        case state_GetMetadata:
            used = std::min(length, m_metaLength - m_have);
            std::memcpy(m_block + m_have, data, used);
            m_have += used;
            if (m_have == m_metaLength)
                blockComplete();
            break;
        }
        data += used;
        length -= used;
    }
}

void relay_ranzel1::blockComplete() {
    // Writes at the index just past the block, which m_block's extra byte holds even for a
    // 4080-byte block.
    m_block[m_metaLength] = '\0';
    // Resets the counters before parsing, so every early return below leaves the reader ready for
    // the next audio interval.
    m_state = state_GetData;
    m_bytesToMeta = m_metaInterval;

    static const char key[] = "StreamTitle='";
    const std::string block(m_block);  // up to the first NUL (blocks are NUL-padded)
    const std::size_t at = block.find(key);
    if (at == std::string::npos)
        return;
    // The title runs to the first "';" or, when there is none, to the end of the text. For
    // example, "StreamTitle='A - B';StreamUrl='';" gives "A - B".
    const std::size_t start = at + sizeof key - 1;
    const std::size_t end = block.find("';", start);
    const std::string raw = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A server sends its title in UTF-8 or, for some sources, in Latin-1.
    const std::string title = relayTitleText(utf8OrLatin1ToUtf8(raw).toStdString());

    // The check runs before the empty case, so a server that repeats an empty title in every block
    // clears the record only once.
    if (!passOnTitle("Relaying metadata (" + ZEV_logger::cleanLogText(title) + ")", title))
        return;
    // A server sends "StreamTitle='';" for a source that has set no title.
    if (title.empty()) {
        publishNoTitle();
        return;
    }
    metadataRecord record;
    record.name = title;
    record.isTitle() = true;
    publish(record);
}

// Zarnoph frames

relay_ranzel2::relay_ranzel2(const relayOutlets &outlets, const std::string &mimeSubtype, int32_t maxMsg)
    : microRelay(outlets), m_mime(mimeSubtype) {
    // A negative announcement counts as 0. For example, -5 gives a buffer of max(0 + 7, 16284) +
    // 100 = 16384 bytes, and 32768 gives 32875.
    const int32_t msg = std::clamp<int32_t>(maxMsg, 0, maxMsgLimit);
    m_buffer.resize(std::max<std::size_t>(msg + zarnoph::frameOverhead, smallestFrameBuffer) + frameBufferSlack);
    if (gConfig.sourcerelaydebug())
        logDebug(std::string(relayLogPrefix) + "Creating Ranzel 2 protocol object");
}

relay_ranzel2::~relay_ranzel2() {
    if (gConfig.sourcerelaydebug())
        logDebug(std::string(relayLogPrefix) + "Destroying Ranzel 2 protocol object");
}

// Reads the payload length from bytes 4 and 5 of the collected header. It is only meaningful once
// the full header is in m_buffer.
std::size_t relay_ranzel2::payloadLength() const { return zarnoph::readWord16(m_buffer.data() + 4); }

std::size_t relay_ranzel2::wanted() const {
    switch (m_state) {
    case state_Sync:
        return 1;
    case state_GetHeader:
        return zarnoph::headerSize - m_have;
    case state_GetPayload:
        break;
    }
    // The frame's total size minus what has been collected. m_have includes the header, so this
    // counts the payload and the bytes that follow it.
    return payloadLength() + zarnoph::frameOverhead - m_have;
}

void relay_ranzel2::feed(const char *data, std::size_t length) {
    while (length > 0) {
        std::size_t used = 0;
        switch (m_state) {
        case state_Sync:
            used = 1;
            // Bytes are taken one at a time until a sync byte is found; everything before it is
            // dropped.
            if (static_cast<uint8_t>(*data) == zarnoph::syncByte) {
                m_buffer[0] = *data;
                m_have = 1;
                m_state = state_GetHeader;
                m_searching = false;
            } else if (!m_searching) {
                // Once per search: a stream of junk would otherwise log every byte.
                logFromStream(ZEV_logger::warningMsg(std::string(relayLogPrefix) + "Sync search"));
                m_searching = true;
            }
            break;
        case state_GetHeader:
            used = std::min(length, zarnoph::headerSize - m_have);
            std::memcpy(m_buffer.data() + m_have, data, used);
            m_have += used;
            if (m_have == zarnoph::headerSize) {
                // Checked before any payload byte is copied, so the copies below never write past
                // m_buffer.
                if (payloadLength() + zarnoph::frameOverhead > m_buffer.size()) {
                    // Resets to a clean search before throwing, although timeSlice() turns this
                    // error into a failed step anyway.
                    m_have = 0;
                    m_state = state_Sync;
                    throw std::runtime_error("Payload is larger than allowed maximum");
                }
                m_state = state_GetPayload;
            }
            break;
        case state_GetPayload:
            // wanted() caps the copy at the frame's end, so bytes of the next frame stay in data
            // for the next loop turn.
            used = std::min(length, wanted());
            std::memcpy(m_buffer.data() + m_have, data, used);
            m_have += used;
            if (wanted() == 0) {
                frameComplete();
                // Resets after frameComplete() has read the buffer, because it reads type and
                // payload from m_buffer.
                m_have = 0;
                m_state = state_Sync;
            }
            break;
        }
        data += used;
        length -= used;
    }
}

void relay_ranzel2::frameComplete() {
    const uint16_t type = zarnoph::readWord16(m_buffer.data() + 2);
    const std::size_t n = payloadLength();
    const char *payload = m_buffer.data() + zarnoph::headerSize;
    // Only the payload goes to the ring, never the header or the bytes after the payload.
    if (type > zarnoph::lastNonAudioType) {
        writeToRing(payload, n);
    } else if (type == zarnoph::songMetadata || type == zarnoph::frameMetadata) {
        fragment(type, payload, n);
    } else {
        // A 16-bit type prints as at most four hex digits, which fits the buffer with its NUL.
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(type));
        logFromStream(ZEV_logger::warningMsg(std::string(relayLogPrefix) + "Unsupported packet type " + hex));
    }
}

void relay_ranzel2::fragment(uint16_t type, const char *payload, std::size_t length) {
    // A payload shorter than the fragment header cannot be split into header and text, so it is
    // dropped with an error line.
    if (length < zarnoph::fragmentHeaderSize) {
        logFromStream(ZEV_logger::errorMsg(std::string(relayLogPrefix) + "Metadata packet size is too small"));
        return;
    }
    const zarnoph::fragmentFields f = zarnoph::readFragmentHeader(payload);
    std::string text;
    std::string fault;
    // operator[] creates each type's assembly on first use, so 0x3901 and 0x3902 are pieced
    // together separately.
    switch (m_assemblies[type].add(f, payload + zarnoph::fragmentHeaderSize, length - zarnoph::fragmentHeaderSize,
                                   text)) {
    case zarnoph::fragmentAssembly::spanOutOfRange:
        fault = "Metadata has out of range span " + std::to_string(f.span);
        break;
    case zarnoph::fragmentAssembly::indexOutOfRange:
        fault = "Metadata index is out of range " + std::to_string(f.index);
        break;
    case zarnoph::fragmentAssembly::indexOverSpan:
        fault = "Metadata index is greater than span " + std::to_string(f.span) + "/" + std::to_string(f.index);
        break;
    // Waits without logging until the remaining fragments arrive.
    case zarnoph::fragmentAssembly::incomplete:
        return;
    case zarnoph::fragmentAssembly::complete:
        break;
    }
    if (!fault.empty()) {
        logFromStream(ZEV_logger::errorMsg(relayLogPrefix + fault));
        return;
    }
    // Read and written again as a DJ's metadata is, so that every output
    // gets the same valid document, within what an output can send.
    metadataRecord record;
    record.is3901 = type == zarnoph::songMetadata;
    record.is3902 = type == zarnoph::frameMetadata;
    try {
        // A document that does not parse is dropped after an error line; the record published
        // before stays.
        record.rawXml = metadata::rebuiltXml(text, record.is3901);
    } catch (const std::exception &e) {
        logTitle(ZEV_logger::errorMsg(std::string(relayLogPrefix) + "Relayed metadata that is not XML: " +
                                      ZEV_logger::cleanLogText(e.what())));
        return;
    }
    // Compares the rebuilt XML, not the raw text, and uses the frame type as the kind, so the two
    // metadata types never suppress each other.
    if (passOnTitle("Relaying metadata." + ZEV_logger::cleanLogText(record.rawXml.toStdString()),
                    record.rawXml.toStdString(), type))
        publish(record);
}
