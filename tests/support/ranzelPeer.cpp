#include "ranzelPeer.h"
#include "peerServer.h"
#include "peerSockets.h"
#include "testSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace testsupport {

namespace {

// A password line longer than this, newline or not, closes the connection; the 64 KiB limit
// likewise applies to header blocks and request heads without their blank line.
const std::size_t maxLine = 4096;          // password line
const std::size_t maxHead = 65536;         // header block, HTTP request head
// 4 << 20 is 4194304 unsent bytes allowed per listener before it is let go.
const std::size_t maxListenerBacklog = 4u << 20;  // unsent bytes per listener
const char *const okReply = "OK2\r\nicy-caps:11\r\n\r\n";

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 marks a character that is not a hex digit, so a broken escape is kept as written.
    return -1;
}

// Query decoding as an HTTP server does it: "+" is a blank, "%XX" a byte.
std::string queryDecode(const std::string &s) {
    std::string out;
    // Example: "a+b%2Fc" decodes to "a b/c", while "%zz" and a "%4" at the very end stay literal.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string fileExtensionFor(const std::string &contentType) {
    if (contentType == "audio/mpeg")
        return ".mp3";
    if (contentType == "audio/aac" || contentType == "audio/aacp")
        return ".aac";
    // Every other content type, an empty one included, is recorded as .bin.
    return ".bin";
}

} // namespace

// Unknown text returns false and leaves out unchanged.
bool parseRanzelMisbehaviour(const std::string &text, ranzelMisbehaviour &out) {
    static const std::pair<const char *, ranzelMisbehaviour> names[] = {
        {"none", ranzelMisbehaviour::none},
        {"refuse-password", ranzelMisbehaviour::refusePassword},
        {"reply-in-pieces", ranzelMisbehaviour::replyInPieces},
        {"never-answer", ranzelMisbehaviour::neverAnswer},
        {"overlong-line", ranzelMisbehaviour::overlongLine},
        {"stop-reading", ranzelMisbehaviour::stopReading},
        {"close-mid-stream", ranzelMisbehaviour::closeMidStream},
        {"shrink-buffer", ranzelMisbehaviour::shrinkBuffer},
        {"slow-reading", ranzelMisbehaviour::slowReading},
    };
    for (const auto &n : names) {
        if (text == n.first) {
            out = n.second;
            return true;
        }
    }
    return false;
}

struct ranzelPeer::impl : peerServer {
    // A source moves from password to reply (refused, reply being sent) or silent (no reply), or
    // from password to header and then audio.
    enum class phase { password, reply, silent, header, audio };

    // The listening sockets, as indexes of the connections' via.
    static constexpr std::size_t adminVia = 0;
    static constexpr std::size_t sourceVia = 1;

    struct sourceConn : connection {
        // 0-based here, while ranzelSourceConnection.index is 1-based: record 2 is connection 3.
        std::size_t record = 0;  // index into connections
        phase state = phase::password;
        ranzelMisbehaviour misbehaviour = ranzelMisbehaviour::none;
        // Copied at accept time, so a later setMisbehaviour changes only the connections that
        // follow.
        uint64_t closeAfter = 0;
        FILE *file = nullptr;
    };

    struct httpConn : connection {
        bool headDone = false;
        bool listener = false;
        // Holds a 1-based connection index; request leaves it at -1 for a head that gets no
        // stream.
        int follow = 0;  // connection index followed; 0: the newest live one
        bool silent = false;      // gets no stream after its head
        int metaInterval = 0;     // stream bytes between title blocks; 0: none
        // Stream bytes left before the next title block is due; it carries over between calls.
        int untilMeta = 0;
        bool bigBlocks = false;   // every title block of length byte 255
        bool titleSent = false;
        std::string lastTitle;
        uint64_t closeAfter = 0;  // stream bytes before the close; 0: never
        uint64_t holdAfter = 0;   // stream bytes before it sends nothing more; 0: never
        uint64_t streamed = 0;
        bool chunked = false;     // every piece of the stream in a chunk of its own
        bool trickles = false;    // paced at the peer's trickle rate
        bool repeatTitle = false; // every title block carries the title
    };

    explicit impl(const ranzelPeerOptions &o) : peerServer("ranzelPeer"), options(o) {
        // The wall clock can be replaced by a test; without one, real time is used.
        if (!options.wallClock)
            options.wallClock = wallUs;
    }

    ranzelPeerOptions options;

    // Guarded by lock, with the records.
    std::string password;
    ranzelMisbehaviour misbehaviour = ranzelMisbehaviour::none;
    uint64_t closeAfterBytes = 65536;
    std::vector<ranzelSourceConnection> connections;
    std::vector<ranzelTitleUpdate> titles;
    std::function<void(const ranzelTitleUpdate &)> titleHook;
    std::vector<std::string> listenerHeads;

    std::unique_ptr<connection> accepted(std::size_t via) override;
    bool received(connection &c, const char *data, std::size_t n) override;
    void closing(connection &c) override;
    void eachPass() override {
        pace();
        serveFile();
    }
    // Paces the trickling listeners at the trickle rate.
    void pace();
    // Atomic, since setTrickle stores it from the test's thread while pace reads it on the loop
    // thread without the lock.
    std::atomic<int> trickleBytesPerSecond{0};
    bool finished(const connection &c) const override;

    bool readSource(sourceConn &c, const char *buf, std::size_t n);  // false: close it
    void passwordLine(sourceConn &c, const std::string &line);
    void audio(sourceConn &c, const char *data, std::size_t n);
    bool readHttp(httpConn &c, const char *buf, std::size_t n);
    void request(httpConn &c);
    void serveFile();
    std::string currentTitle() const;  // call with lock held
    void listenerAudio(httpConn &h, const char *data, std::size_t n);
    // Calls f for every connection on the admin port.
    template <typename F>
    void eachHttp(F f) {
        for (const auto &c : conns) {
            if (c->via == adminVia)
                f(static_cast<httpConn &>(*c));
        }
    }
};

std::unique_ptr<peerServer::connection> ranzelPeer::impl::accepted(std::size_t via) {
    // Admin connections get no record; each source connection gets one, with the current
    // misbehaviour and cut-off copied from the settings.
    if (via == adminVia)
        return std::make_unique<httpConn>();
    auto c = std::make_unique<sourceConn>();
    {
        std::lock_guard<std::mutex> g(lock);
        c->misbehaviour = misbehaviour;
        c->closeAfter = closeAfterBytes;
        ranzelSourceConnection r;
        // The third source accepted gets index 3 and record 2; records are never removed, so
        // indexes stay stable.
        r.index = static_cast<int>(connections.size()) + 1;
        r.acceptedMicroseconds = options.wallClock();
        connections.push_back(r);
        c->record = connections.size() - 1;
    }
    changed.notify_all();
    return c;
}

bool ranzelPeer::impl::received(connection &c, const char *data, std::size_t n) {
    if (c.via == adminVia)
        return readHttp(static_cast<httpConn &>(c), data, n);
    return readSource(static_cast<sourceConn &>(c), data, n);
}

void ranzelPeer::impl::closing(connection &c) {
    // Only source connections have a file and a record to close.
    if (c.via != sourceVia)
        return;
    sourceConn &s = static_cast<sourceConn &>(c);
    if (s.file)
        std::fclose(s.file);
    s.file = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        // The record stays and is marked closed, so tests can still read what the source sent.
        connections[s.record].open = false;
    }
    changed.notify_all();
}

// Listeners of a connection that ended are let go.
bool ranzelPeer::impl::finished(const connection &c) const {
    if (c.via != adminVia)
        return false;
    const httpConn &h = static_cast<const httpConn &>(c);
    // Only a listener following a given source is let go when that source ends, and only after its
    // queued bytes are sent; one following the newest source (follow 0) stays for the next source
    // or the served file.
    if (!h.listener || h.follow <= 0)
        return false;
    std::lock_guard<std::mutex> g(lock);
    // request sends a 404 for any follow beyond the records, so follow - 1 is in range here.
    return !connections[h.follow - 1].open && h.outPos >= h.out.size();
}

bool ranzelPeer::impl::readSource(sourceConn &c, const char *buf, std::size_t n) {
    std::size_t used = 0;
    // One read may span phases, such as a password line followed by a header block; used tracks
    // how far this buffer has been handled.
    while (used < n) {
        if (c.state == phase::password) {
            const char *nl = static_cast<const char *>(std::memchr(buf + used, '\n', n - used));
            // Up to and including the newline, or everything when there is none yet.
            const std::size_t take = nl ? static_cast<std::size_t>(nl - (buf + used)) + 1 : n - used;
            c.in.append(buf + used, take);
            used += take;
            // Checked after each append, so an overlong line closes the connection before its
            // newline arrives.
            if (c.in.size() > maxLine)
                return false;
            if (nl) {
                // Drops the newline and a carriage return before it, if there is one.
                std::string line = c.in.substr(0, c.in.size() - 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                c.in.clear();
                // With refusePassword the connection closes before the line reaches passwordLine,
                // so no reply is sent.
                if (c.misbehaviour == ranzelMisbehaviour::refusePassword)
                    return false;
                passwordLine(c, line);
            }
        } else if (c.state == phase::reply || c.state == phase::silent) {
            // Anything the source sends while the reply goes out, or after no reply, is dropped.
            used = n;  // nothing is expected before the reply is out
        } else if (c.state == phase::header) {
            c.in.append(buf + used, n - used);
            used = n;
            const std::size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) {
                // A header block that grows past 64 KiB without its blank line closes the
                // connection.
                if (c.in.size() > maxHead)
                    return false;
                continue;
            }
            const std::string block = c.in.substr(0, end + 4);
            // Bytes after the blank line are already audio and are passed on below.
            const std::string rest = c.in.substr(end + 4);
            c.in.clear();
            {
                std::lock_guard<std::mutex> g(lock);
                ranzelSourceConnection &r = connections[c.record];
                r.headerBlock = block;
                std::size_t pos = 0;
                // Splits the block at each CRLF before the blank line: "a: 1\r\nb: 2\r\n\r\n" has
                // end 10 and gives "a: 1" and "b: 2".
                while (pos < end) {
                    const std::size_t e = block.find("\r\n", pos);
                    r.headerLines.push_back(block.substr(pos, e - pos));
                    pos = e + 2;
                }
                for (const std::string &l : r.headerLines) {
                    // The match is case-sensitive and the value keeps any blank after the colon.
                    if (l.compare(0, 13, "content-type:") == 0)
                        r.contentType = l.substr(13);
                }
                if (!options.recordDir.empty()) {
                    r.audioFile = options.recordDir + "/stream-" + std::to_string(r.index) +
                                  fileExtensionFor(r.contentType);
                    // One file per connection, such as stream-3.mp3; if fopen fails, file stays
                    // null and the audio is only counted.
                    c.file = std::fopen(r.audioFile.c_str(), "wb");
                }
            }
            changed.notify_all();
            c.state = phase::audio;
            // No POLLIN is asked for again, so unread data fills the socket buffers and the sender
            // stalls.
            if (c.misbehaviour == ranzelMisbehaviour::stopReading)
                c.reading = false;
            if (c.misbehaviour == ranzelMisbehaviour::slowReading) {
                // slowReadBytes per read and one read per second.
                c.readPieceSize = options.slowReadBytes;
                c.readPauseMs = 1000;
            }
            if (!rest.empty())
                audio(c, rest.data(), rest.size());
        } else {
            audio(c, buf + used, n - used);
            used = n;
        }
    }
    // Checked once the whole read is handled, so the count may pass closeAfter a little before the
    // connection closes.
    if (c.misbehaviour == ranzelMisbehaviour::closeMidStream && c.state == phase::audio) {
        std::lock_guard<std::mutex> g(lock);
        return connections[c.record].audioBytes < c.closeAfter;
    }
    return true;
}

void ranzelPeer::impl::passwordLine(sourceConn &c, const std::string &line) {
    bool ok;
    {
        std::lock_guard<std::mutex> g(lock);
        connections[c.record].passwordLine = line;
        // Compared with the password in force now, which setPassword may change between
        // connections.
        ok = line == password;
        connections[c.record].passwordAccepted = ok;
    }
    changed.notify_all();
    if (!ok) {
        // A wrong password gets a reply, and the connection closes once it is sent; the reply
        // phase drops further input.
        c.out = "invalid password\r\n";
        c.state = phase::reply;
        c.closeWhenSent = true;
        return;
    }
    switch (c.misbehaviour) {
    case ranzelMisbehaviour::neverAnswer:
        c.state = phase::silent;
        return;
    case ranzelMisbehaviour::overlongLine:
        // 8192 bytes with no newline, longer than a reply line is allowed to be, and then nothing
        // more.
        c.out.assign(8192, 'x');
        c.state = phase::silent;
        return;
    case ranzelMisbehaviour::replyInPieces:
        // The reply goes out 3 bytes at a time, 40 ms apart.
        c.pieceSize = 3;
        c.piecePauseMs = 40;
        break;
    default:
        break;
    }
    c.out = okReply;
    c.state = phase::header;
}

void ranzelPeer::impl::audio(sourceConn &c, const char *data, std::size_t n) {
    if (c.file) {
        std::fwrite(data, 1, n, c.file);
        // Flushed after each write, so a test can read the file while the source still streams.
        std::fflush(c.file);  // readable while the connection lasts
    }
    const int64_t now = steadyMs();
    int newestOpen = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        ranzelSourceConnection &r = connections[c.record];
        r.audioBytes += n;
        // Each read adds (steady ms, cumulative bytes); bitsPerSecond reads rates from these
        // pairs.
        r.arrivals.emplace_back(now, r.audioBytes);
        // The receive buffer is shrunk once, at the first read that reaches shrinkAfterBytes; if
        // setsockopt fails, shrunkAtBytes stays 0 and the next read tries again.
        if (c.misbehaviour == ranzelMisbehaviour::shrinkBuffer && r.shrunkAtBytes == 0 &&
            r.audioBytes >= options.shrinkAfterBytes) {
            const int bytes = ranzelPeerOptions::shrunkBufferBytes;
            if (::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0)
                r.shrunkAtBytes = r.audioBytes;
        }
        // Records are in index order, so the last open one that sent its header is the newest live
        // source.
        for (const ranzelSourceConnection &x : connections) {
            if (x.open && !x.headerBlock.empty())
                newestOpen = x.index;
        }
    }
    changed.notify_all();
    const int index = static_cast<int>(c.record) + 1;
    eachHttp([&](httpConn &h) {
        // A listener gets these bytes when it follows this source by index, or follows the newest
        // source and this one is it.
        if (h.listener && (h.follow == index || (h.follow == 0 && newestOpen == index)))
            listenerAudio(h, data, n);
    });
}

std::string ranzelPeer::impl::currentTitle() const {
    // The newest accepted update wins; updates answered 400 or 401 never change the title, and
    // servedTitle stands until one is accepted.
    for (auto it = titles.rbegin(); it != titles.rend(); ++it) {
        if (it->status == 200)
            return it->song;
    }
    return options.servedTitle;
}

void ranzelPeer::impl::pace() {
    const int rate = trickleBytesPerSecond.load();
    eachHttp([&](httpConn &h) {
        if (!h.trickles)
            return;
        // rate/10 bytes every 100 ms, which adds up to rate per second: 5000 sends 500 bytes per
        // piece, and any rate below 10 sends 1 byte. A rate of 0 or less sends whole again; the
        // setting reaches listeners on the next pass.
        h.pieceSize = rate > 0 ? static_cast<std::size_t>(std::max(1, rate / 10)) : 0;
        h.piecePauseMs = rate > 0 ? 100 : 0;
    });
}

void ranzelPeer::impl::listenerAudio(httpConn &h, const char *data, std::size_t n) {
    // A silent or closing listener gets no more stream.
    if (h.silent || h.closeWhenSent)
        return;
    // Counts the unsent bytes plus these; a listener that would pass 4 MiB is closed once what it
    // has queued is sent.
    if (h.out.size() - h.outPos + n > maxListenerBacklog) {
        h.closeWhenSent = true;  // too slow a listener: let it go
        return;
    }
    // Trims the bytes to end exactly at closeAfter: with closeAfter 1000, 900 streamed and 500
    // offered, only 100 are added.
    if (h.closeAfter > 0 && h.streamed + n >= h.closeAfter) {
        n = h.closeAfter - h.streamed;
        h.closeWhenSent = true;
    }
    // Like closeAfter, but the connection stays open and merely gets nothing more.
    if (h.holdAfter > 0 && h.streamed + n >= h.holdAfter) {
        n = h.holdAfter - h.streamed;
        h.silent = true;
    }
    h.streamed += n;
    // A chunked listener gets what this call adds as one chunk.
    const std::size_t chunkStart = h.out.size();
    while (n > 0) {
        // With an interval set, the stream is split so a title block follows every metaInterval
        // bytes, counted across calls through untilMeta.
        const std::size_t take = h.metaInterval > 0 ? std::min<std::size_t>(n, h.untilMeta) : n;
        h.out.append(data, take);
        data += take;
        n -= take;
        if (h.metaInterval <= 0)
            continue;
        h.untilMeta -= static_cast<int>(take);
        if (h.untilMeta > 0)
            continue;
        h.untilMeta = h.metaInterval;
        std::string title;
        {
            std::lock_guard<std::mutex> g(lock);
            title = currentTitle();
        }
        std::string text;
        // Title text is sent the first time, when the title changed, or for big blocks and
        // repeatTitle listeners; otherwise the block is empty.
        if (!h.titleSent || title != h.lastTitle || h.bigBlocks || h.repeatTitle)
            text = "StreamTitle='" + title + "';";
        h.titleSent = true;
        h.lastTitle = title;
        // The length byte counts 16-byte blocks, rounded up and capped at 255: "StreamTitle='Ab';"
        // (17 bytes) becomes 2 blocks padded with NULs to 32, and empty text is a single zero
        // byte.
        const std::size_t blocks = h.bigBlocks ? 255 : std::min<std::size_t>(255, (text.size() + 15) / 16);
        text.resize(blocks * 16, '\0');
        h.out += static_cast<char>(blocks);
        h.out += text;
    }
    if (h.chunked && h.out.size() > chunkStart) {
        char size[24];
        // The size in hex goes before the bytes this call added and a CRLF after them: 4096 bytes
        // get "1000\r\n".
        std::snprintf(size, sizeof size, "%zx\r\n", h.out.size() - chunkStart);
        h.out.insert(chunkStart, size);
        h.out += "\r\n";
    }
}

void ranzelPeer::impl::serveFile() {
    if (!served.active())
        return;
    // A live source makes due() hand out nothing and skip that time, so the file does not play
    // under the source.
    bool live = false;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const ranzelSourceConnection &x : connections)
            live = live || (x.open && !x.headerBlock.empty());
    }
    const std::string chunk = served.due(live);
    if (chunk.empty())
        return;
    eachHttp([&](httpConn &h) {
        // Only listeners following the newest source get the file; one following a given index
        // waits for that source.
        if (h.listener && h.follow == 0)
            listenerAudio(h, chunk.data(), chunk.size());
    });
}

bool ranzelPeer::impl::readHttp(httpConn &c, const char *buf, std::size_t n) {
    // Once the head is read, anything more a listener sends is ignored.
    if (c.headDone)
        return true;  // a listener's further bytes mean nothing
    c.in.append(buf, n);
    // The head ends at a blank line, with either CRLF or bare LF endings; 64 KiB without one
    // closes the connection.
    if (c.in.find("\r\n\r\n") == std::string::npos && c.in.find("\n\n") == std::string::npos)
        return c.in.size() <= maxHead;
    c.headDone = true;
    request(c);
    return true;
}

void ranzelPeer::impl::request(httpConn &c) {
    const std::string &head = c.in;
    const std::size_t lineEnd = head.find_first_of("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const std::size_t sp1 = line.find(' ');
    // The target lies between the first and the last blank: "GET /x HTTP/1.0" gives "/x", while a
    // line with a single blank gives an empty target, which ends in a 404.
    const std::size_t sp2 = line.rfind(' ');
    const std::string method = line.substr(0, sp1);
    const std::string target = (sp1 != std::string::npos && sp2 > sp1) ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";

    // Anything other than GET gets a 400 and is closed.
    if (method != "GET") {
        c.out = "HTTP/1.0 400 Bad Request\r\n\r\n";
        c.closeWhenSent = true;
        return;
    }
    if (target.compare(0, 10, "/admin.cgi") == 0) {
        ranzelTitleUpdate t;
        t.arrivalMicroseconds = options.wallClock();
        t.request = head;
        const std::size_t q = target.find('?');
        std::string query = q == std::string::npos ? "" : target.substr(q + 1);
        std::size_t pos = 0;
        // Items are split at "&" and then at the first "="; pass, mode and song are decoded, and
        // rawSong keeps the song as sent. pos reaches size + 1 after the last item.
        while (pos <= query.size()) {
            std::size_t amp = query.find('&', pos);
            if (amp == std::string::npos)
                amp = query.size();
            const std::string item = query.substr(pos, amp - pos);
            const std::size_t eq = item.find('=');
            const std::string key = item.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
            if (key == "pass")
                t.pass = queryDecode(value);
            else if (key == "mode")
                t.mode = queryDecode(value);
            else if (key == "song") {
                t.rawSong = value;
                t.song = queryDecode(value);
            }
            pos = amp + 1;
        }
        // Matched case-sensitively; the value runs from after the colon to the end of its line and
        // keeps a leading blank.
        const std::size_t ua = head.find("User-Agent:");
        if (ua != std::string::npos) {
            const std::size_t e = head.find_first_of("\r\n", ua);
            t.userAgent = head.substr(ua + 11, e - ua - 11);
        }
        std::function<void(const ranzelTitleUpdate &)> hook;
        {
            std::lock_guard<std::mutex> g(lock);
            bool sourceStreams = false;
            for (const ranzelSourceConnection &source : connections)
                sourceStreams = sourceStreams || (source.open && !source.headerBlock.empty());
            // The password is checked first: a wrong one gives 401 even when no source streams;
            // titlesNeedSource gives 400 when no source sends audio; otherwise 200.
            t.status = t.pass != password ? 401 : options.titlesNeedSource && !sourceStreams ? 400 : 200;
            titles.push_back(t);
            // The hook is copied under the lock and called after it is released, so it may call
            // the peer's own methods, which take the lock.
            hook = titleHook;
        }
        changed.notify_all();
        if (hook)
            hook(t);
        if (t.status == 200) {
            const std::string body =
                "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><resp>Updated</resp>";
            c.out = "HTTP/1.0 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
        } else if (t.status == 400) {
            c.out = "HTTP/1.0 400 Source does not exist\r\nContent-Length:0\r\n\r\n";
        } else {
            c.out = "HTTP/1.0 401 Unauthorized\r\nContent-Length:0\r\n\r\n";
        }
        c.closeWhenSent = true;
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock);
        // Every head that is not a title update is recorded, redirects and 404s included.
        listenerHeads.push_back(head);
    }
    changed.notify_all();
    const std::string path = target.substr(0, target.find('?'));
    const std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    const auto startsWith = [&](const char *prefix) { return path.compare(0, std::strlen(prefix), prefix) == 0; };
    if (path == "/redirect" || path == "/redirect-upper" || path == "/redirect-self" || path == "/redirect-bare") {
        c.out = "HTTP/1.0 302 Found\r\n";
        // /redirect?to=URL and /redirect-upper?to=URL send the decoded URL, the latter under an
        // upper-case header name; /redirect-self points back to this admin port; /redirect-bare,
        // or a missing to=, sends no Location at all.
        if ((path == "/redirect" || path == "/redirect-upper") && query.compare(0, 3, "to=") == 0)
            c.out += (path == "/redirect" ? "Location: " : "LOCATION: ") + queryDecode(query.substr(3)) + "\r\n";
        else if (path == "/redirect-self")
            c.out += "Location: http://" + options.bindAddress + ":" + std::to_string(boundPort(listenFd(adminVia))) +
                     path + "\r\n";
        c.out += "\r\n";
        c.closeWhenSent = true;
        return;
    }
    // The value of a query key of a listener ("type=audio%2Fogg"), decoded.
    const auto queryValue = [&](const std::string &key) {
        // The first item starting with key= wins; a missing key, a bare key without "=", or an
        // empty value all give the empty string, and request treats that as absent.
        for (std::size_t pos = 0; pos < query.size();) {
            std::size_t amp = query.find('&', pos);
            if (amp == std::string::npos)
                amp = query.size();
            const std::string item = query.substr(pos, amp - pos);
            if (item.compare(0, key.size() + 1, key + "=") == 0)
                return queryDecode(item.substr(key.size() + 1));
            pos = amp + 1;
        }
        return std::string();
    };
    int follow = -1;
    // Each of these paths follows the newest source; /listen/N follows connection N, and a
    // non-number after /listen/ gives 0, the newest. Every other target gets a 404.
    if (target == "/" || path == "/listen" || path == "/icy" || path == "/http11" || path == "/long-head" ||
        path == "/silent" || startsWith("/metaint/") || path == "/big-block" || startsWith("/close/"))
        follow = 0;
    else if (target.compare(0, 8, "/listen/") == 0)
        follow = std::atoi(target.c_str() + 8);
    std::string type = !served.active() ? "audio/mpeg" : options.servedContentType;
    const bool chunked = !queryValue("chunked").empty();
    {
        std::lock_guard<std::mutex> g(lock);
        // Following a connection not yet seen gets a 404 as well.
        if (follow > static_cast<int>(connections.size()))
            follow = -1;
        if (follow > 0 && !connections[follow - 1].contentType.empty())
            type = connections[follow - 1].contentType;
        // For the newest source, the type of the last open source with a content type wins.
        if (follow == 0) {
            for (const ranzelSourceConnection &x : connections) {
                if (x.open && !x.contentType.empty())
                    type = x.contentType;
            }
        }
    }
    if (follow < 0) {
        // With the time of the answer, as real servers send it: a head that
        // differs from one try to the next.
        char date[64] = "";
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        c.out = std::string("HTTP/1.0 404 Not Found\r\nDate: ") + date + "\r\nContent-Length:0\r\n\r\n";
        c.closeWhenSent = true;
        return;
    }
    c.listener = true;
    c.follow = follow;
    // /icy answers "ICY 200 OK", /http11 or a chunked request "HTTP/1.1 200 OK", every other path
    // HTTP/1.0.
    const std::string status = path == "/icy"                 ? "ICY 200 OK"
                               : path == "/http11" || chunked ? "HTTP/1.1 200 OK"
                                                              : "HTTP/1.0 200 OK";
    if (!queryValue("type").empty())
        type = queryValue("type");
    c.out = status + "\r\nContent-Type: " + type + "\r\nCache-Control: no-cache\r\n";
    if (chunked)
        c.out += "Transfer-Encoding: chunked\r\n";
    c.chunked = chunked;
    c.trickles = !queryValue("trickle").empty();
    c.repeatTitle = !queryValue("repeat").empty();
    // An absent hold parses as 0, which means never.
    c.holdAfter = std::strtoull(queryValue("hold").c_str(), nullptr, 10);
    // Only the exact "Icy-MetaData:1" counts. /metaint/N announces N but leaves metaInterval at 0,
    // so no title blocks are put into the stream.
    if (head.find("Icy-MetaData:1") != std::string::npos) {
        if (startsWith("/metaint/")) {
            c.out += "icy-metaint:" + path.substr(9) + "\r\n";
        } else {
            c.metaInterval = options.metaInterval;
            c.untilMeta = c.metaInterval;
            c.bigBlocks = path == "/big-block";
            c.out += "icy-metaint:" + std::to_string(c.metaInterval) + "\r\n";
        }
    }
    // An announced rate above 0 takes the place of the served rate in the icy-br header.
    const int announced = options.announcedBitRate > 0 ? options.announcedBitRate : options.servedBitRate;
    c.out += "icy-br:" + std::to_string(announced) + "\r\nicy-name:" +
             (follow == 0 && served.active() ? "served file" : "live") + "\r\n";
    if (path == "/long-head")
        c.out += "x-filler:" + std::string(11000, 'f') + "\r\n";
    c.out += "\r\n";
    c.silent = path == "/silent";
    // /close/N closes after N stream bytes, at least 1, so "/close/x" closes after the first byte.
    if (startsWith("/close/"))
        c.closeAfter = std::max<uint64_t>(1, std::strtoull(path.c_str() + 7, nullptr, 10));
}

ranzelPeer::ranzelPeer(const ranzelPeerOptions &options) : m_impl(new impl(options)) {
    m_impl->password = options.password;
    m_impl->misbehaviour = options.misbehaviour;
    m_impl->closeAfterBytes = options.closeAfterBytes;
    // A served file that is empty or unreadable makes construction fail.
    if (!options.servedFile.empty() && !m_impl->served.load(options.servedFile, options.servedBitRate))
        throw std::runtime_error("ranzelPeer: cannot read " + options.servedFile);
    // With a fixed port, the source port is the next one, port + 1.
    if (options.port != 0) {
        m_port = options.port;
    } else {
        // Two neighbouring free ports: the admin port and the source port.
        for (int attempt = 0; attempt < 100 && m_port == 0; ++attempt) {
            const int a = listenOn(options.bindAddress, 0);
            if (a < 0)
                break;
            const int p = boundPort(a);
            close(a);
            if (p >= 65535)
                continue;
            const int b = listenOn(options.bindAddress, p + 1);
            if (b >= 0) {
                close(b);
                m_port = p;
            }
        }
    }
    if (m_port == 0)
        throw std::runtime_error("ranzelPeer: no free ports");
    restart();
}

// Stops the loop while impl is whole, so no hook runs on an object being destroyed.
ranzelPeer::~ranzelPeer() { stop(); }

void ranzelPeer::stop() { m_impl->stop(); }

void ranzelPeer::restart() {
    // Does nothing while serving; after stop it listens on the same two ports again, and the
    // records carry on, so new connections continue the numbering.
    if (m_impl->serving())
        return;
    const ranzelPeerOptions &o = m_impl->options;
    const int adminFd = listenOn(o.bindAddress, m_port);
    const int sourceFd = listenOn(o.bindAddress, m_port + 1);
    if (adminFd < 0 || sourceFd < 0) {
        // errno is saved before the close calls can change it.
        const std::string why = std::strerror(errno);
        for (const int fd : {adminFd, sourceFd}) {
            if (fd >= 0)
                close(fd);
        }
        throw std::runtime_error("ranzelPeer: cannot listen on port " + std::to_string(m_port) + " or " +
                                 std::to_string(m_port + 1) + ": " + why);
    }
    m_impl->serve({adminFd, sourceFd});
}

void ranzelPeer::setMisbehaviour(ranzelMisbehaviour m, uint64_t closeAfterBytes) {
    // Only connections accepted from now on use the new misbehaviour and cut-off.
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->misbehaviour = m;
    m_impl->closeAfterBytes = closeAfterBytes;
}

void ranzelPeer::setTrickle(int bytesPerSecond) { m_impl->trickleBytesPerSecond.store(bytesPerSecond); }

void ranzelPeer::setPassword(const std::string &password) {
    std::lock_guard<std::mutex> g(m_impl->lock);
    m_impl->password = password;
}

std::vector<ranzelSourceConnection> ranzelPeer::connections() const {
    std::lock_guard<std::mutex> g(m_impl->lock);
    // A copy taken under the lock, so callers read it while the loop keeps changing the records.
    return m_impl->connections;
}

std::vector<std::string> ranzelPeer::listenerRequests() const {
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->listenerHeads;
}

std::vector<ranzelTitleUpdate> withoutRepeats(const std::vector<ranzelTitleUpdate> &titles) {
    std::vector<ranzelTitleUpdate> out;
    // Drops only updates that repeat the song just before them, whatever their status: A, A, B, A
    // gives A, B, A.
    for (const ranzelTitleUpdate &t : titles) {
        if (out.empty() || out.back().song != t.song)
            out.push_back(t);
    }
    return out;
}

std::vector<ranzelTitleUpdate> ranzelPeer::titles() const {
    std::lock_guard<std::mutex> g(m_impl->lock);
    return m_impl->titles;
}

int ranzelPeer::streamingConnections() const {
    std::lock_guard<std::mutex> g(m_impl->lock);
    int n = 0;
    for (const ranzelSourceConnection &c : m_impl->connections)
        n += c.headerBlock.empty() ? 0 : 1;
    return n;
}

void ranzelPeer::onTitle(const std::function<void(const ranzelTitleUpdate &)> &f) {
    std::lock_guard<std::mutex> g(m_impl->lock);
    // The hook runs on the loop thread after each title update is recorded.
    m_impl->titleHook = f;
}

bool ranzelPeer::waitFor(const std::function<bool()> &pred, std::chrono::milliseconds limit) const {
    // Short slices: a change between the test and the wait is never missed
    // for long.
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    while (!pred()) {
        // At the deadline the predicate gets one last check, so a change that arrives late still
        // counts.
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        // pred runs without the lock, which it needs since connections() and titles() take the
        // lock themselves; each wait lasts at most 20 ms.
        std::unique_lock<std::mutex> g(m_impl->lock);
        m_impl->changed.wait_for(g, std::chrono::milliseconds(20));
    }
    return true;
}

bool ranzelPeer::waitForConnections(int n, std::chrono::milliseconds limit) const {
    return waitFor([&] { return static_cast<int>(connections().size()) >= n; }, limit);
}

bool ranzelPeer::waitForAudio(int connectionIndex, uint64_t bytes, std::chrono::milliseconds limit) const {
    return waitFor(
        [&] {
            const std::vector<ranzelSourceConnection> c = connections();
            // connectionIndex is 1-based, as in the records' index.
            return static_cast<int>(c.size()) >= connectionIndex && c[connectionIndex - 1].audioBytes >= bytes;
        },
        limit);
}

bool ranzelPeer::waitForTitles(std::size_t n, std::chrono::milliseconds limit) const {
    return waitFor([&] { return titles().size() >= n; }, limit);
}

double bitsPerSecond(const ranzelSourceConnection &c, double from, double to) {
    uint64_t a = 0, b = 0;
    const int64_t t0 = c.arrivals.at(0).first;
    for (const auto &x : c.arrivals) {
        // from and to are seconds after the first arrival; a and b are the cumulative bytes at the
        // last arrival at or before each moment.
        if (x.first <= t0 + from * 1000)
            a = x.second;
        if (x.first <= t0 + to * 1000)
            b = x.second;
    }
    // Example: arrivals (0, 1000), (1000, 17000), (2000, 33000) from 0 to 2 give (33000 - 1000) *
    // 8 / 2 = 128000 bits per second. With no arrivals, at(0) throws.
    return static_cast<double>(b - a) * 8.0 / (to - from);
}

} // namespace testsupport
