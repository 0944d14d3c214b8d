/*
 * A scripted protocol server for tests, built on peerServer. The first byte of each accepted
 * connection decides its role: a 0x5A means a source sending frames, and anything else means a
 * listener sending an HTTP-style head. Source frames are checked, stored in one zarnophConnection
 * record per connection, and answered as the connection's zarnophScript says. Audio is written to
 * a file and relayed with metadata frames to listeners that have been answered. eachPass feeds a
 * loaded file to listeners as well. Records change only under lock and are followed by
 * changed.notify_all, which is what connections() and the waitFor family read and wait on.
 */
#include "zarnophPeer.h"
#include "peerServer.h"
#include "peerSockets.h"
#include "testSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// Frames whose length field is above this value are rejected and the connection is closed.
// Listeners are also told this value as zarnoph-max-msg.
const std::size_t maxPayloadLength = 16377;
// Used only with replyInPieces, where a connection's output is given this piece size and pause.
const std::size_t pieceSize = 3;
const int64_t piecePauseMs = 20;

uint16_t be16(const std::string &s, std::size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

std::string frameOf(uint16_t type, const std::string &payload) {
    std::string f;
    f += '\x5A';
    f += '\0';
    f += static_cast<char>(type >> 8);
    f += static_cast<char>(type & 0xFF);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
    // The same layout as the DJ client's frame: 0x5A, a zero byte, the big-endian type and length,
    // the payload and a terminating zero.
    return f + payload + std::string(1, '\0');
}

// A 0x3902 frame holding one title fragment of message 1.
std::string titleFragment(uint16_t span, uint16_t index, const std::string &text) {
    std::string f;
    // The fragment header is message id 1, then span, then index, each two bytes big-endian.
    for (uint16_t v : {uint16_t(1), span, index}) {
        f += static_cast<char>(v >> 8);
        f += static_cast<char>(v & 0xFF);
    }
    return frameOf(0x3902, f + text);
}

std::vector<std::string> splitColons(const std::string &s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t c = s.find(':', start);
        // The result always has at least one element, so [0] is valid even for "". "a::b" gives
        // "a", "" and "b".
        out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos)
            return out;
        start = c + 1;
    }
}

// XTEA, deciphering only, 32 rounds; the key is zero-padded to 16 bytes and
// read big-endian, as is each 8-byte block.
std::string decipherHex(const std::string &hex, const std::string &key) {
    auto word = [](const unsigned char *p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    };
    unsigned char kb[16] = {};
    std::memcpy(kb, key.data(), std::min<std::size_t>(16, key.size()));
    const uint32_t k[4] = {word(kb), word(kb + 4), word(kb + 8), word(kb + 12)};
    std::string out;
    // Takes 16 hex digits per 8-byte block and ignores a trailing incomplete group. A pair that is
    // not hex is read by strtoul as 0.
    for (std::size_t i = 0; i + 16 <= hex.size(); i += 16) {
        unsigned char b[8];
        for (int j = 0; j < 8; ++j)
            b[j] = static_cast<unsigned char>(std::strtoul(hex.substr(i + 2 * j, 2).c_str(), nullptr, 16));
        // The sum starts at the value the 32 enciphering rounds end on, wrapped mod 2^32, and the
        // rounds run backwards so that they undo encipher step by step.
        uint32_t y = word(b), z = word(b + 4), sum = 0x9E3779B9u * 32;
        for (int r = 0; r < 32; ++r) {
            z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + k[(sum >> 11) & 3]);
            sum -= 0x9E3779B9u;
            y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + k[sum & 3]);
        }
        for (int j = 0; j < 4; ++j) {
            out += static_cast<char>(y >> (24 - 8 * j));
        }
        for (int j = 0; j < 4; ++j) {
            out += static_cast<char>(z >> (24 - 8 * j));
        }
    }
    // Removes the zero padding added when enciphering. A credential that really ended in zero
    // bytes loses them too.
    while (!out.empty() && out.back() == '\0')
        out.pop_back();
    return out;
}

bool isAudio(uint16_t type) { return type == 0x7000 || type == 0x8000 || type == 0x8003 || type == 0x8004; }

// The text before a payload's zero byte.
std::string textOf(const std::string &payload) { return payload.substr(0, payload.find('\0')); }

} // namespace

bool parseZarnophReply(const std::string &text, zarnophReply &out) {
    // Maps the script's reply names to zarnophReply. On an unknown name it returns false and
    // leaves out unchanged.
    static const std::pair<const char *, zarnophReply> names[] = {
        {"ack", zarnophReply::ack},         {"nak", zarnophReply::nak},
        {"wrong-type", zarnophReply::wrongType}, {"silent", zarnophReply::silent},
        {"garbage", zarnophReply::garbage}, {"bare-ack", zarnophReply::bareAck},
    };
    for (const auto &n : names) {
        if (text == n.first) {
            out = n.second;
            return true;
        }
    }
    return false;
}

struct zarnophPeer::impl : peerServer {
    struct conn : connection {
        // The position of this connection's zarnophConnection in connections, which is one less
        // than its 1-based index.
        std::size_t record = 0;
        // A copy taken at accept time, so setScript changes only connections accepted afterwards.
        zarnophScript script;
        FILE *file = nullptr;
        // Fragments being collected, per metadata type.
        std::map<uint16_t, zarnophTitle> partial;
        // The index expected next per metadata type. A value of 0 means no message has started and
        // is treated as 1.
        std::map<uint16_t, uint16_t> nextIndex;
        bool decided = false;  // whether it is a source or a listener
        bool listener = false;
        bool listening = false;  // its head is answered; frames follow
        // The number of audio frames sent to this listener since the last title. At 16 or more,
        // the next served frame is preceded by a title.
        int framesSinceTitle = 0;
    };

    explicit impl(const zarnophPeerOptions &o) : peerServer("zarnophPeer"), options(o), script(o.script) {}

    zarnophPeerOptions options;

    // Guarded by lock, with the records.
    zarnophScript script;
    std::vector<zarnophConnection> connections;
    std::function<void(int, const zarnophTitle &)> titleHook;

    std::unique_ptr<connection> accepted(std::size_t via) override;
    bool received(connection &c, const char *data, std::size_t n) override;
    void closing(connection &c) override;
    void eachPass() override { serveFile(); }

    bool handleFrame(conn &c, zarnophConnection &r, uint16_t type, const std::string &payload);
    void reply(conn &c, zarnophConnection &r, uint16_t type, const std::string &ackText, const std::string &nakText);
    void fragment(conn &c, zarnophConnection &r, uint16_t type, const std::string &payload);
    bool listenerRead(conn &c);  // false: close it
    void toListeners(const std::string &frame);
    void serveFile();
    // Calls f for every listener whose head is answered.
    template <typename F>
    void eachListening(F f) {
        for (const auto &c : conns) {
            conn &l = static_cast<conn &>(*c);
            if (l.listening)
                f(l);
        }
    }
};

std::unique_ptr<peerServer::connection> zarnophPeer::impl::accepted(std::size_t) {
    auto c = std::make_unique<conn>();
    {
        std::lock_guard<std::mutex> g(lock);
        // The script and the new record are both taken under lock, so a concurrent setScript
        // cannot split them.
        c->script = script;
        if (c->script.replyInPieces) {
            c->pieceSize = pieceSize;
            c->piecePauseMs = piecePauseMs;
        }
        zarnophConnection r;
        // Indexes are 1-based and never reused, so they match the order of acceptance. This is the
        // index waitForAudio takes.
        r.index = static_cast<int>(connections.size()) + 1;
        r.acceptedSteadyMs = steadyMs();
        connections.push_back(r);
        c->record = connections.size() - 1;
    }
    changed.notify_all();
    return c;
}

bool zarnophPeer::impl::received(connection &from, const char *buf, std::size_t n) {
    conn &c = static_cast<conn &>(from);
    if (!c.decided) {
        c.decided = true;
        // Only the first byte of the first chunk ever decides the role. A source that opens with a
        // byte other than 0x5A is treated as a listener from then on.
        c.listener = static_cast<uint8_t>(buf[0]) != 0x5A;
    }
    c.in.append(buf, n);
    if (c.listener)
        return listenerRead(c);
    std::unique_lock<std::mutex> g(lock);
    zarnophConnection &r = connections[c.record];
    bool keep = true;
    std::size_t used = 0;
    // Parses complete frames in place and erases the consumed bytes only once at the end. A
    // partial frame stays in c.in until more bytes arrive. A cleared reading flag, for example
    // after stopReadingAfterBytes, stops parsing while the bytes stay buffered.
    while (keep && c.reading && c.in.size() - used >= 6) {
        const std::size_t at = used;
        // A bad sync byte, an oversize length or a missing terminator is recorded and closes the
        // connection. A nonzero reserved byte is only recorded.
        if (static_cast<uint8_t>(c.in[at]) != 0x5A) {
            r.faults.push_back("bad sync byte");
            keep = false;
            break;
        }
        if (c.in[at + 1] != '\0')
            r.faults.push_back("reserved byte not zero");
        const std::size_t length = be16(c.in, at + 4);
        if (length > maxPayloadLength) {
            r.faults.push_back("length above 16377");
            keep = false;
            break;
        }
        if (c.in.size() - at < length + 7)
            break;
        if (c.in[at + 6 + length] != '\0') {
            r.faults.push_back("missing terminator");
            keep = false;
            break;
        }
        used += length + 7;
        const uint16_t type = be16(c.in, at + 2);
        keep = handleFrame(c, r, type, c.in.substr(at + 6, length));
        // streaming is checked after handleFrame, so the frame that turns streaming on is judged
        // by its own type. Only audio and the two metadata types are relayed, each as the whole
        // frame.
        if (r.streaming && (isAudio(type) || type == 0x3901 || type == 0x3902))
            toListeners(c.in.substr(at, length + 7));
    }
    c.in.erase(0, used);
    g.unlock();
    changed.notify_all();
    return keep;
}

bool zarnophPeer::impl::handleFrame(conn &c, zarnophConnection &r, uint16_t type, const std::string &payload) {
    zarnophFrameRecord f;
    f.steadyMs = steadyMs();
    f.wallMicroseconds = wallUs();
    f.type = type;
    f.length = payload.size();
    // Audio and 0x1051 frames keep only their length in the record.
    if (!isAudio(type) && type != 0x1051)
        f.payload = payload;
    r.frames.push_back(f);

    if (isAudio(type)) {
        if (!r.streaming)
            r.faults.push_back("audio before standby");
        // The first audio frame fixes audioType and, when recordDir is set, the file name. For
        // example, connection 2's first 0x8003 frame gives zarnoph-2.aac.
        if (r.audioType == 0) {
            r.audioType = type;
            if (!options.recordDir.empty()) {
                r.audioFile = options.recordDir + "/zarnoph-" + std::to_string(r.index) +
                              (type == 0x7000 ? ".mp3" : type == 0x8003 ? ".aac" : ".bin");
                c.file = std::fopen(r.audioFile.c_str(), "wb");
            }
        }
        if (c.file != nullptr) {
            std::fwrite(payload.data(), 1, payload.size(), c.file);
            // Flushing after each frame lets a test read the recorded file while the source is
            // still streaming.
            std::fflush(c.file);
        }
        r.audioBytes += payload.size();
        r.largestAudioFrame = std::max(r.largestAudioFrame, payload.size());
        r.arrivals.emplace_back(f.steadyMs, r.audioBytes);
        // Returning false closes the connection once the total reaches the scripted byte count.
        if (c.script.closeAfterBytes != 0 && r.audioBytes >= c.script.closeAfterBytes)
            return false;
        if (c.script.stopReadingAfterBytes != 0 && r.audioBytes >= c.script.stopReadingAfterBytes)
            c.reading = false;
        return true;
    }
    switch (type) {
    case 0x1009:
        // This is the key request that login sends first. The ACK carries the cipher key that 2.1
        // credentials are deciphered with.
        reply(c, r, type, "ACK:" + options.cipherKey, "NAK:" + c.script.nakReason);
        return true;
    case 0x1001: {
        r.loginText = payload;
        const std::vector<std::string> p = splitColons(payload);
        std::string verdict = "Malformed login";
        // The payload has the form "version:stream:user:password". Version "2" is recorded as
        // "2.0" and sends plain credentials, while "2.1" sends them as hex. The first failed check
        // sets the NAK reason.
        if (p.size() == 4 && (p[0] == "2.1" || p[0] == "2")) {
            r.version = p[0] == "2.1" ? "2.1" : "2.0";
            r.streamId = std::atoi(p[1].c_str());
            r.userId = p[0] == "2.1" ? decipherHex(p[2], options.cipherKey) : p[2];
            r.password = p[0] == "2.1" ? decipherHex(p[3], options.cipherKey) : p[3];
            if (r.streamId != options.streamId)
                verdict = "Stream ID not valid";
            else if (r.userId != options.userId || r.password != options.password)
                verdict = "Invalid password";
            else
                verdict.clear();
        }
        // When the version could not be parsed, replies use "2". For example, a malformed login
        // gets "NAK:2:Malformed login".
        const std::string version = r.version.empty() ? "2" : r.version;
        // A scripted reply for 0x1001, even an ack, keeps loggedIn false. With correct
        // credentials, the script still decides the reply through nakReason and the reply kind.
        if (verdict.empty() && c.script.replies.count(type) == 0)
            r.loggedIn = true;
        if (verdict.empty())
            reply(c, r, type, "ACK:" + version + ":Allowed", "NAK:" + version + ":" + c.script.nakReason);
        else
            reply(c, r, type, "NAK:" + version + ":" + verdict, "NAK:" + version + ":" + verdict);
        return true;
    }
    case 0x1003:
        // The ACK echoes the first colon-separated field of the payload's text.
        reply(c, r, type, "ACK:" + splitColons(textOf(payload))[0], "NAK:" + c.script.nakReason);
        return true;
    case 0x1008:
        // A scripted grant replaces the echoed first field.
        reply(c, r, type, "ACK:" + (c.script.grant.empty() ? splitColons(textOf(payload))[0] : c.script.grant),
              "NAK:" + c.script.nakReason);
        return true;
    case 0x1040:
        r.mimeType = textOf(payload);
        reply(c, r, type, "ACK", "NAK:" + c.script.nakReason);
        return true;
    case 0x1004: {
        const auto s = c.script.replies.find(type);
        // Streaming begins unless the script gives 0x1004 a reply kind other than ack. Audio that
        // arrives before then is recorded as a fault.
        if (s == c.script.replies.end() || s->second == zarnophReply::ack)
            r.streaming = true;
        reply(c, r, type, "ACK", "NAK:" + c.script.nakReason);
        return true;
    }
    case 0x1050: {
        const std::vector<std::string> p = splitColons(payload);
        zarnophUpload u;
        // The announcement has the form "kind:length". A missing length gives 0, and a length of 0
        // makes the upload complete at once.
        u.kind = p[0];
        u.length = p.size() > 1 ? std::strtoull(p[1].c_str(), nullptr, 10) : 0;
        const auto s = c.script.replies.find(type);
        u.refused = s != c.script.replies.end() && s->second == zarnophReply::nak;
        u.complete = u.length == 0 && !u.refused;
        r.uploads.push_back(u);
        reply(c, r, type, "ACK", "NAK:" + c.script.nakReason);
        return true;
    }
    case 0x1051:
        // Data counts toward the last announced upload only while that upload is neither complete
        // nor refused.
        if (r.uploads.empty() || r.uploads.back().complete || r.uploads.back().refused) {
            r.faults.push_back("file data without an announcement");
        } else {
            zarnophUpload &u = r.uploads.back();
            u.data += payload;
            if (u.data.size() > u.length)
                r.faults.push_back("file data longer than announced");
            // The upload is complete once its bytes reach the announced length. Overshooting is
            // also recorded as a fault.
            u.complete = u.data.size() >= u.length;
        }
        r.uploadBytes += payload.size();
        // Returning false closes the connection once the total of uploaded bytes reaches the
        // scripted limit.
        return c.script.closeAfterUploadBytes == 0 || r.uploadBytes < c.script.closeAfterUploadBytes;
    case 0x3901:
    case 0x3902:
        // Metadata fragments get no reply.
        fragment(c, r, type, payload);
        return true;
    default:
        reply(c, r, type, "ACK", "NAK:" + c.script.nakReason);
        return true;
    }
}

void zarnophPeer::impl::reply(conn &c, zarnophConnection &, uint16_t type, const std::string &ackText,
                              const std::string &nakText) {
    const auto s = c.script.replies.find(type);
    // Types without a scripted reply are acknowledged with the caller's ACK text.
    const zarnophReply how = s == c.script.replies.end() ? zarnophReply::ack : s->second;
    switch (how) {
    case zarnophReply::ack: c.out += frameOf(type, ackText); break;
    case zarnophReply::nak: c.out += frameOf(type, nakText); break;
    // A reply of type + 1 carrying the ACK text, which checks that a client looks at the reply's
    // type.
    case zarnophReply::wrongType: c.out += frameOf(static_cast<uint16_t>(type + 1), ackText); break;
    case zarnophReply::silent: break;
    // Bytes with no frame around them at all.
    case zarnophReply::garbage: c.out += "garbage, not a frame\r\n"; break;
    // A plain "ACK" frame without the version or key that the real text would carry.
    case zarnophReply::bareAck: c.out += frameOf(type, "ACK"); break;
    }
}

void zarnophPeer::impl::fragment(conn &c, zarnophConnection &r, uint16_t type, const std::string &payload) {
    if (payload.size() < 6) {
        r.faults.push_back("metadata fragment without its header");
        return;
    }
    const uint16_t id = be16(payload, 0), span = be16(payload, 2), index = be16(payload, 4);
    // Each metadata type has its own expected index, so 0x3901 and 0x3902 messages may interleave.
    uint16_t &expected = c.nextIndex[type];
    if (expected == 0)
        expected = 1;
    // Only message id 1 is accepted. Any wrong index, an index above span, or span 0 drops the
    // partial message and starts again at 1. For example, with span 3 the indices must arrive as
    // 1, 2, 3, and a 2 arriving first is a fault.
    if (id != 1 || index != expected || index > span || span == 0) {
        r.faults.push_back("metadata fragment out of order");
        c.partial.erase(type);
        expected = 1;
        return;
    }
    zarnophTitle &t = c.partial[type];
    t.type = type;
    t.text += payload.substr(6);
    t.fragmentSizes.push_back(payload.size() - 6);
    // The title is recorded only when index reaches span, and the text is the pieces joined in
    // order.
    if (index < span) {
        ++expected;
        return;
    }
    t.wallMicroseconds = wallUs();
    r.titles.push_back(t);
    c.partial.erase(type);
    expected = 1;
    // The hook runs with lock held, because received holds it. It must therefore not call
    // connections(), waitFor or onTitle, which lock the same mutex.
    if (titleHook)
        titleHook(r.index, r.titles.back());
}

bool zarnophPeer::impl::listenerRead(conn &c) {
    // Once answered, a listener's further bytes are ignored.
    if (c.listening)
        return true;  // a listener's further bytes mean nothing
    const std::size_t end = c.in.find("\r\n\r\n");
    // Without a blank line after 64 KiB the connection is closed, so a never-ending head cannot
    // grow forever.
    if (end == std::string::npos)
        return c.in.size() <= 65536;
    const std::string head = c.in.substr(0, end + 4);
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    // The path is the text between the first two spaces, so "GET /max-msg/8192 HTTP/1.0" gives
    // "/max-msg/8192".
    const std::string path =
        sp1 == std::string::npos || sp2 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
        std::lock_guard<std::mutex> g(lock);
        connections[c.record].listenerRequest = head;
    }
    changed.notify_all();
    const auto after = [&](const char *prefix) -> std::string {
        const std::size_t n = std::strlen(prefix);
        return path.compare(0, n, prefix) == 0 ? path.substr(n) : std::string();
    };
    char classText[8];
    // The class type is written in hex, so a served type of 0x7000 becomes "7000". "/class/<text>"
    // overrides it.
    std::snprintf(classText, sizeof classText, "%x", options.servedAudioType);
    const std::string maxMsg = after("/max-msg/"), classType = after("/class/");
    c.out = "HTTP/1.0 200 OK\r\ncontent-type: misc/zarnoph\r\nzarnoph-class-type: " +
            (classType.empty() ? std::string(classText) : classType) +
            "\r\nzarnoph-avg-bitrate: " + std::to_string(options.servedBitRate) +
            "\r\nzarnoph-max-msg: " + (maxMsg.empty() ? std::string("16377") : maxMsg) + "\r\n\r\n";
    // Some paths add malformed data straight after the head, each testing one way a listening
    // client must cope with bad input.
    if (path == "/junk") {
        c.out += "junk before the first frame";
    } else if (path == "/huge-frame") {
        c.out += std::string("\x5A\x00\x70\x00\xFF\xFF", 6) + std::string(70000, 'h');
    } else if (!after("/span/").empty()) {
        // A fragment with id 1, index 1 and the span taken from the path. With "/span/0", atoi
        // gives 0.
        c.out += titleFragment(static_cast<uint16_t>(std::atoi(after("/span/").c_str())), 1, "<metadata/>");
    } else if (path == "/index-above") {
        c.out += titleFragment(2, 3, "<metadata/>");
    } else if (path == "/short-fragment") {
        c.out += frameOf(0x3902, "abc");
    } else if (path == "/unknown-type") {
        c.out += frameOf(0x1234, "skip");
    }
    // Starting at 16 makes the first served frame be preceded by a title.
    c.framesSinceTitle = 16;  // a title frame first
    c.listening = true;
    return true;
}

void zarnophPeer::impl::toListeners(const std::string &frame) {
    eachListening([&](conn &l) {
        // A listener that already has 4 MiB of unsent output misses this frame instead of growing
        // its backlog.
        if (l.out.size() - l.outPos < (4u << 20))
            l.out += frame;
    });
}

void zarnophPeer::impl::serveFile() {
    // Does nothing unless a file was loaded in the constructor.
    if (!served.active())
        return;
    bool live = false;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const zarnophConnection &r : connections)
            live = live || (r.open && r.streaming);
    }
    const std::size_t frameBytes = 4096;
    const std::string due = served.due(live, frameBytes);
    for (std::size_t at = 0; at < due.size(); at += frameBytes) {
        const std::string payload = due.substr(at, frameBytes);
        eachListening([&](conn &l) {
            // Sends the title with index 1 and span 1 before every 16th audio frame, but only when
            // servedTitleXml is set.
            if (!options.servedTitleXml.empty() && l.framesSinceTitle >= 16) {
                l.out += titleFragment(1, 1, options.servedTitleXml);
                l.framesSinceTitle = 0;
            }
            ++l.framesSinceTitle;
            // Uses the same 4 MiB backlog cap as toListeners. A dropped frame still counts toward
            // the next title.
            if (l.out.size() - l.outPos < (4u << 20))
                l.out += frameOf(options.servedAudioType, payload);
        });
    }
}

void zarnophPeer::impl::closing(connection &c) {
    conn &z = static_cast<conn &>(c);
    if (z.file != nullptr)
        std::fclose(z.file);
    z.file = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        // The record is kept after the connection closes, so tests can inspect it later.
        connections[z.record].open = false;
    }
    changed.notify_all();
}

zarnophPeer::zarnophPeer(const zarnophPeerOptions &options) : m_impl(new impl(options)) {
    m_port = options.port;
    // A file that cannot be read makes construction fail before the server starts listening.
    if (!options.servedFile.empty() && !m_impl->served.load(options.servedFile, options.servedBitRate))
        throw std::runtime_error("zarnophPeer: cannot read " + options.servedFile);
    restart();
}

zarnophPeer::~zarnophPeer() { stop(); }

void zarnophPeer::stop() { m_impl->stop(); }

void zarnophPeer::restart() {
    // Calling restart while the server is already serving is a no-op.
    if (m_impl->serving())
        return;
    const int listenFd = listenOn(m_impl->options.bindAddress, m_port);
    if (listenFd < 0)
        throw std::runtime_error("zarnophPeer: cannot listen on port " + std::to_string(m_port) + ": " +
                                 std::strerror(errno));
    // m_port is replaced by the port read back from the socket, so a later restart after stop
    // listens on the same port.
    m_port = boundPort(listenFd);
    m_impl->serve({listenFd});
}

void zarnophPeer::setScript(const zarnophScript &script) {
    std::lock_guard<std::mutex> g(m_impl->lock);
    // Only connections accepted after this call use the new script, because accepted copies it.
    m_impl->script = script;
}

std::vector<zarnophConnection> zarnophPeer::connections() const {
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->connections;
}

bool zarnophPeer::waitFor(const std::function<bool(const std::vector<zarnophConnection> &)> &pred,
                          std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> g(m_impl->lock);
    // Runs the predicate under lock each time changed is notified, until it holds or the limit
    // passed through scaled runs out.
    return m_impl->changed.wait_for(g, scaled(limit), [&] { return pred(m_impl->connections); });
}

bool zarnophPeer::waitForConnections(int n, std::chrono::milliseconds limit) const {
    return waitFor([n](const std::vector<zarnophConnection> &c) { return static_cast<int>(c.size()) >= n; },
                   limit);
}

bool zarnophPeer::waitForAudio(int connectionIndex, uint64_t bytes, std::chrono::milliseconds limit) const {
    return waitFor(
        [&](const std::vector<zarnophConnection> &c) {
            // connectionIndex is 1-based, matching zarnophConnection::index. The size check comes
            // first, so c is never indexed past its end.
            return static_cast<int>(c.size()) >= connectionIndex && c[connectionIndex - 1].audioBytes >= bytes;
        },
        limit);
}

void zarnophPeer::onTitle(const std::function<void(int, const zarnophTitle &)> &f) {
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->titleHook = f;
}

bool zarnophGotFrameTitle(const zarnophPeer &server, const std::string &text)
{
    for (const zarnophConnection &c : server.connections()) {
        for (const zarnophTitle &t : c.titles) {
            // Only titles from 0x3902 messages count, and text matches when it is a substring of
            // the title.
            if (t.type == 0x3902 && t.text.find(text) != std::string::npos)
                return true;
        }
    }
    return false;
}

} // namespace testsupport
