/*
 * Runs one endpoint's title thread: operator() loops on takeDue(), which sleeps on the queue until
 * a record falls due and takes the newest due one, then on waitToSend(), which sleeps to the
 * record's send time and sends it. buildTitleUrl() turns the record into a request through
 * displayTitle(), fieldSafeTitle() and a bounded percent-encoding. sendTitle() then makes one
 * non-blocking connection per title and judges the answer's first line with titleReplyAccepted().
 * A failure surfaces as an exception from sendTitle(); waitToSend() turns it into false, which
 * makes operator() pause and try again. m_failedTries carries the failure count across those
 * tries.
 */
#include "broadcast/ranzelMetadata.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "broadcast/streamHost.h"
#include "metadata/displayTitle.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/socketOps.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "foundation/urlCoding.h"
#include "foundation/xmlNode.h"
#include "metadata/filenameMetadata.h"
#include "metadata/metadata.h"

namespace {

// Besides starting this file's log lines, it is handed to the queue, where it starts the
// dropped-record warning and the rate-limit kind of that warning.
const char *const logTag = "[RANZELMETADATA] ";

// The longest sleep of an updater with nothing queued.
constexpr int64_t idleWaitMilliseconds = 60000;

uniString::utf8 stripped(const uniString::utf8 &text) { return stripWhitespace(text); }

// Title of an XML form: three paths read from the document.
uniString::utf8 titleFromXml(const metadataRecord &record, const std::string &artistPath,
                             const std::string &albumPath, const std::string &namePath, const char *form) {
    // Year and genre are passed empty, and any parse failure yields an empty title rather than an
    // exception, so one bad document does not stop the thread.
    try {
        const std::unique_ptr<xmlNode> doc = xmlNode::parseString(record.rawXml.toStdString(), metadata::xmlBounds);
        return formatDisplayTitle(xmlNode::pathTextOrDefault(doc.get(), artistPath, ""),
                                  xmlNode::pathTextOrDefault(doc.get(), albumPath, ""),
                                  xmlNode::pathTextOrDefault(doc.get(), namePath, ""), "", "");
    } catch (const std::exception &e) {
        logError(std::string("buildTitleUrl") + "Could not parse " + form + " metadata " +
                 ZEV_logger::cleanLogText(e.what()));
    } catch (...) {
        logError(std::string("buildTitleUrl") + "Could not parse " + form + " metadata due to unknown exception");
    }
    // Reached only after a parse failure; the empty title still goes on through buildTitleUrl and
    // is sent.
    return uniString::utf8();
}

} // namespace

// sendsLookAhead is false because the request carries only the display title, so two records that
// differ only in their list of coming songs count as one title.
ranzelMetadata::ranzelMetadata(const uniString::utf8 &host, int32_t port, const uniString::utf8 &password,
                               const uniString::utf8 &endpointName)
    : m_endpointName(endpointName.toStdString()), m_host(host), m_port(port), m_password(password),
      m_queue(logTag, false) {}

// Only the endpoint name, host and port go in, so the password never reaches a failure line.
std::string ranzelMetadata::detail(const std::string &cause) const {
    return streamFailureDetail(m_endpointName, m_host.toStdString(), m_port, cause);
}

void ranzelMetadata::failTitle(const std::string &reason, const std::string &cause, const std::string &hint) const {
    throw std::runtime_error("sendTitle " + reason + detail(cause) + hint);
}

void ranzelMetadata::putMetadata(const metadataRecord &record) { m_queue.push(record); }

void ranzelMetadata::putMetadataAgain(const metadataRecord &record) { m_queue.pushAgain(record); }

metadataRecord ranzelMetadata::currentMetadata() const { return m_queue.current(); }

metadataSink::delay ranzelMetadata::queueDelay() const {
    delay d;
    d.bytes = estimatedQueueBytes;
    // The option is read on every call, not kept from construction.
    d.seconds = gConfig.ranzelmetadatafudgefactor();
    return d;
}

metadataSink::delay ranzelMetadata::queueDelayRaw() const { return delay(); }

// The outer loop ends only when takeDue() returns false, that is, on stop. While a send fails, the
// inner loop pauses 5 s and then takes the newest record due by then, if any; otherwise the same
// record is tried again. For example, if A fails at 0 s and B falls due at 3 s, B is sent at 5 s.
// m_failedTries is not reset when B replaces A.
int ranzelMetadata::operator()() {
    try {
        metadataRecord record;
        while (takeDue(record)) {
            while (!waitToSend(record) && !stopFlag()) {
                sleepUntilStopped(retryMilliseconds);
                // A title that fell due during the pause replaces the one
                // that failed: only the latest is worth sending.
                metadataRecord newer;
                if (m_queue.takeNewestDue(steadyMilliseconds(), newer))
                    record = newer;
            }
        }
    } catch (const std::exception &e) {
        // An exception that escapes here ends the thread; nothing more is sent for this endpoint.
        logError(std::string(logTag) + "operator()" + " - Fatal error " + e.what());
    } catch (...) {
        logError(std::string(logTag) + "operator()" + " - Fatal error unknown exception.");
    }
    return 0;
}

// Each pass takes a due record or sleeps; a push or the stop flag ends the sleep early. The sleep
// length is then worked out again from the queue.
bool ranzelMetadata::takeDue(metadataRecord &out) {
    while (!stopFlag()) {
        // Read before the test, so a record pushed after it ends the sleep.
        const uint64_t seen = m_queue.pushes();
        const int64_t now = steadyMilliseconds();
        if (m_queue.takeNewestDue(now, out))
            return true;
        int64_t ms = idleWaitMilliseconds;
        const int64_t due = m_queue.millisecondsUntilDue(now);
        // Worked example: due in 2300 ms gives a 2300 ms sleep, and due in 90000 ms gives 60000 ms
        // followed by a fresh look. When nothing waits (-1), the wait is also 60000 ms. The floor
        // of 1 keeps a zero reckoning from becoming a zero-length sleep.
        if (due >= 0 && due <= idleWaitMilliseconds)
            ms = std::max<int64_t>(due, 1);
        sleepWatching(ms, [this, seen] { return stopFlag() || m_queue.pushes() != seen; }, m_queue.pushSignal());
    }
    return false;
}

// setCurrent() comes before any wait, so currentMetadata() reports this record while it waits for
// its send time and on every retry.
bool ranzelMetadata::waitToSend(const metadataRecord &record) {
    m_queue.setCurrent(record);
    try {
        while (true) {
            // Stopping counts as done, so operator()'s inner loop ends and takeDue() then returns
            // false.
            if (stopFlag())
                return true;
            const int64_t now = steadyMilliseconds();
            if (now < record.sendTime) {
                // One sleep until the send time (the stop ends it); the time
                // is looked at again after it.
                sleepUntilStopped(record.sendTime - now);
                continue;
            }
            // Worked example: sendTime 1000 and now 301001 give a lateness of 300001 ms, which is
            // over 300000, so the record is dropped. Since now is read on every retry, a record
            // failing every 5 s is dropped once its lateness passes 300 s.
            if (now - record.sendTime > staleSeconds * 1000) {
                logWarning(std::string(logTag) + "Dropped stale metadata");
                return true;
            }
            const std::string request = buildTitleUrl(record);
            logInfo(std::string(logTag) + "Sending metadata");
            // sendTitle() returns only on acceptance or on stop; every failure throws into the
            // catch below.
            sendTitle(request);
            // A return during stop does not mean the server took the title, so the record is then
            // not marked as passed on.
            if (!stopFlag())
                m_queue.setCurrentPassedOn();
            if (m_failedTries > 0 && !stopFlag()) {
                logInfo(std::string(logTag) + "Title server takes titles again after " +
                        std::to_string(m_failedTries) + " failed " + (m_failedTries == 1 ? "try" : "tries") +
                        detail(std::string()));
                m_failedTries = 0;
            }
            return true;
        }
    } catch (const std::exception &e) {
        // A server that stays down is said once, not at every retry.
        if (m_failedTries++ == 0)
            logError(std::string(logTag) + "waitToSend" + " - " + e.what());
    } catch (...) {
        if (m_failedTries++ == 0)
            logError(std::string(logTag) + "waitToSend" + " - Unknown exception");
    }
    return false;
}

// The order of the tests decides the source: song-form XML, then frame-form XML, then a plain
// title text, then the file name, then the tags.
uniString::utf8 ranzelMetadata::displayTitle(const metadataRecord &record) const {
    if (record.is3901)
        return titleFromXml(record, "/metadata/song/artist", "/metadata/song/album", "/metadata/song/name", "3901");
    if (record.is3902)
        return titleFromXml(record, "/metadata/TPE1", "/metadata/TALB", "/metadata/TIT2", "3902");
    if (record.isTitle())  // the text itself: only the request escapes it
        return record.name;
    // The file name is parsed with the metadatapattern option when the tags lack a title or tag
    // use is switched off.
    if (record.metadata.titleMissing() || !gConfig.usemetadata()) {
        try {
            filenameMetadata parser;
            parser.setPattern(gConfig.metadatapattern());
            parser.parse(record.name);
            return formatDisplayTitle(parser["TPE1"], parser["TALB"], parser["TIT2"], parser["TYER"],
                                      parser["TCON"]);
        } catch (const std::exception &e) {
            logError("Failure converting filename to metadata " + ZEV_logger::cleanLogText(e.what()));
            // A pattern that fails to parse still gives a title: the bare file name.
            return ::metadata::bareFileName(record.name);
        }
    }
    // Tag values are stripped of surrounding whitespace before formatting; the XML path passes its
    // texts as read.
    const ::metadata &m = record.metadata;
    return formatDisplayTitle(stripped(::metadata::valueToString(m.get("TPE1"))),
                              stripped(::metadata::valueToString(m.get("TALB"))),
                              stripped(::metadata::valueToString(m.get("TIT2"))),
                              stripped(::metadata::valueToString(m.get("TYER"))),
                              stripped(::metadata::valueToString(m.get("TCON"))));
}

std::string ranzelMetadata::buildTitleUrl(const metadataRecord &record) const {
    // Tags, DJs and the admin API may send anything: control bytes, broken
    // UTF-8 and the end of the listeners' title field never go out.
    const std::string title = fieldSafeTitle(cleanTitleText(displayTitle(record).toStdString()));
    // usedBytes is the count of title bytes that fit. Worked example: 100 'é' characters take 200
    // bytes, each encoded as 6 bytes (%C3%A9), so 42 characters fit in 252 of the 256 bytes,
    // usedBytes is 84, and the cut warning fires.
    std::size_t usedBytes = 0;
    const std::string song = escapeRFC3986Start(uniString::utf8(title), maxSongBytes, usedBytes);
    // Only the part that is sent is logged, cleaned for the log.
    logInfo(std::string(logTag) + "Metadata string [" + ZEV_logger::cleanLogText(title.substr(0, usedBytes)) + "]");
    if (usedBytes < title.size())
        logLimited(std::string(logTag) + "title cut",
                   ZEV_logger::warningMsg(std::string(logTag) + "Title cut to its first " + std::to_string(usedBytes) +
                                          " of " + std::to_string(title.size()) + " bytes (at most " +
                                          std::to_string(maxSongBytes) +
                                          " bytes as sent, ending on a whole character)"));
    // The password is escaped here and appears in no log line.
    return "GET /admin.cgi?pass=" + escapeRFC3986(m_password) + "&mode=updinfo&song=" + song +
           " HTTP/1.0\r\nUser-Agent:Halvern Title Update(Mozilla)\r\n\r\n";
}

void ranzelMetadata::sendTitle(const std::string &request) const {
    if (request.empty()) {
        logWarning(std::string(logTag) + "Empty url string");
        return;
    }
    // Closed when the call ends, also on an exception.
    const socketOps::ownedSocket owner(socketOps::createTCPSocket());
    if (!owner)
        failTitle("Could not create socket", socketOps::lastErrorText());
    const socketOps::tSOCKET s = owner.get();

    std::string address;
    std::string cause;
    if (!streamHostAddress(m_host.toStdString(), address, &cause))
        failTitle("Could not resolve Ranzel server address", cause);

    // Non-blocking from the start: connecting, sending and reading are all
    // bounded and end at once when the stop flag is set.
    socketOps::setNonblock(s, true);
    // Every case but connected throws, because failTitle() does not return, so no case falls
    // through to the send.
    switch (socketOps::connectWithin(s, address, m_port, timeoutMilliseconds, cause)) {
    case socketOps::connectEnd::connected:
        break;
    case socketOps::connectEnd::timedOut:
        failTitle("Could not connect to Ranzel server",
                  "no answer within " + std::to_string(timeoutMilliseconds / 1000) + "s");
    case socketOps::connectEnd::stopped:
        failTitle("Could not connect to Ranzel server", "stopping");
    case socketOps::connectEnd::failed:
        failTitle("Could not connect to Ranzel server", cause);
    }

    // The deadline is set after the connect, so sending and reading share one 15 s budget;
    // connecting has had its own.
    const int64_t deadline = steadyMilliseconds() + timeoutMilliseconds;
    std::size_t sent = 0;
    // A partial send continues from the offset. A return of 0, or an error that is not a
    // retry-later code, throws.
    while (sent < request.size() && !stopFlag()) {
        if (steadyMilliseconds() > deadline)
            failTitle("Timeout sending title update",
                      "took no data for " + std::to_string(timeoutMilliseconds / 1000) + "s");
        const long n = socketOps::sendBytes(s, request.data() + sent, request.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && socketOps::retryLater(socketOps::lastErrorCode())) {
            // Waits for the socket to become writable, or for stop, for at most the time left; the
            // next pass checks the deadline.
            socketOps::waitForSocketOrStop(s, false, true, deadline - steadyMilliseconds());
        } else {
            failTitle("Socket error while sending title",
                      n < 0 ? socketOps::numberAndText(socketOps::lastErrorCode()) : std::string("nothing sent"));
        }
    }

    // The answer's first line says whether the server took the title: read
    // until it has ended, the server closed, or the time is up.
    char reply[1024];
    std::size_t have = 0;
    bool timedOut = false;
    // memchr scans only the bytes received, so the loop ends at the first newline, at 1023 bytes,
    // or when stopping.
    while (!stopFlag() && have < sizeof reply - 1 && std::memchr(reply, '\n', have) == nullptr) {
        // What has arrived is read before the time is looked at.
        const long n = socketOps::receiveBytes(s, reply + have, sizeof reply - 1 - have, 0);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
        } else if (n < 0 && socketOps::retryLater(socketOps::lastErrorCode())) {
            // The deadline is checked only when nothing is waiting to be read, so bytes already
            // arrived are never lost to the clock.
            if (steadyMilliseconds() > deadline) {
                timedOut = true;
                break;
            }
            socketOps::waitForSocketOrStop(s, true, false, deadline - steadyMilliseconds());
        } else {
            // A close (0) or a hard error ends reading, and whatever arrived is judged.
            break;
        }
    }
    if (stopFlag())
        return;  // the updater ends: nothing is tried again
    std::string first;
    if (titleReplyAccepted(std::string(reply, have), first))
        return;
    // No bytes at all gets its own cause, told apart by whether the deadline or a close ended
    // reading.
    if (have == 0)
        failTitle("title update not answered",
                  timedOut ? "no answer within " + std::to_string(timeoutMilliseconds / 1000) + "s"
                           : std::string("the server closed the connection without an answer"));
    // A server that takes ICY-style sources answers a title for a port that
    // is tied to no mount, or to one with no stream on it, with 400.
    failTitle("title response returned error", first,
              replyStatus(first) == 400
                  ? "; a title sent to serverport is for the mount tied to that port: is serverport a listening "
                    "port for ICY-style sources, tied to the mount this stream plays on?"
                  : std::string());
}

// Worked examples: "HTTP/1.1 200 OK" gives 200, "ICY 400" gives 400 (the code ends the line),
// "HTTP/1.0 2000" gives -1 (no blank after three digits), and "HTTP/1.0 20" gives -1.
int ranzelMetadata::replyStatus(const std::string &firstLine)
{
    // "HTTP/<version> nnn ..." or "ICY nnn ...".
    const std::size_t space = firstLine.find(' ');
    if (space == std::string::npos)
        return -1;
    const std::string protocol = firstLine.substr(0, space);
    if (protocol.rfind("HTTP/", 0) != 0 && protocol != "ICY")
        return -1;
    const std::string code = firstLine.substr(space + 1, 3);
    if (code.size() != 3 || !std::all_of(code.begin(), code.end(),
                                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }))
        return -1;
    if (firstLine.size() != space + 4 && firstLine[space + 4] != ' ')
        return -1;
    return std::stoi(code);
}

std::string ranzelMetadata::fieldSafeTitle(const std::string &title)
{
    std::string out = title;
    // i + 1 < size keeps the look at out[i + 1] in range and skips empty and one-byte titles.
    // Example: "It';s" becomes "It`;s".
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i] == '\'' && out[i + 1] == ';')
            out[i] = '`';
    return out;
}

bool ranzelMetadata::titleReplyAccepted(const std::string &reply, std::string &firstLine)
{
    // When the reply holds no CR or LF, find_first_of gives npos and the whole reply is the first
    // line; an empty reply gives an empty line, which replyStatus() rejects with -1.
    firstLine = reply.substr(0, reply.find_first_of("\r\n"));
    // A 2xx status: the server took it.
    const int status = replyStatus(firstLine);
    return status >= 200 && status <= 299;
}
