#pragma once
// The title sender of one Ranzel 1 endpoint. The source and endpoint manager
// queues timed metadata records on it (it is the endpoint's metadataSink);
// its own thread waits for each record's send time, turns the record into a
// display title and sends it to the server's admin page on the endpoint's
// own port:
//
//   GET /admin.cgi?pass=<password>&mode=updinfo&song=<title> HTTP/1.0
//   User-Agent:Halvern Title Update(Mozilla)
//
// with both values percent-encoded; the title is cut to its longest start of
// whole characters that takes at most 256 bytes encoded. Only an answer
// whose first line is an HTTP status line with a 2xx code means the server
// took the title; any other answer, none (a close) or none in time is a
// failure. The thread sleeps until the earliest send time of the queued
// records, and a newly queued record wakes it (it may be due sooner); then
// it sends the newest record that is due, and the ones due by then queued
// before it go unsent (metadataSinkQueue::takeNewestDue). After its stream
// connects again the server gets the current title once more, unless that
// one is on its way anyway (waiting, or being tried again after a failed
// try). A record that fails is
// retried every 5 seconds, unless a newer one has fallen due meanwhile,
// which takes its place; one more than 300 seconds late is dropped. Only
// the first failure of a run is logged (as an error); the first title taken
// after it says how many tries failed ("Title server takes titles again
// after N failed tries"), so a server that stays down costs one line, not
// one every 5 seconds. Every
// title opens, uses and closes its own connection; every wait is bounded
// (15 s for connecting, sending and reading) and ends as soon as the
// global stop flag is set; with nothing queued the thread sleeps until a
// record is queued. The password never appears in a log line or an
// exception.
//
// Its queue delay is a fixed estimate: 28000 bytes of encoded audio between
// the sender and the listener whatever the bit rate, plus the option
// ranzelmetadatafudgefactor in seconds.
//
// Thread-safe as a metadataSink; operator() runs on its own thread (made as
// a Tthread<ranzelMetadata> by the manager). Waits go through the process
// clock (foundation/clock.h).

#include <cstddef>
#include <cstdint>
#include <string>

#include "broadcast/metadataSink.h"
#include "broadcast/metadataSinkQueue.h"
#include "foundation/uniString.h"

class ranzelMetadata : public metadataSink {
public:
    // The fixed byte estimate of queueDelay().
    static constexpr int32_t estimatedQueueBytes = 28000;
    // A record more than this many seconds past its send time is dropped.
    static constexpr int64_t staleSeconds = 300;
    // Pause before a failed record is tried again.
    static constexpr int64_t retryMilliseconds = 5000;
    // Limit of connecting, and of sending and reading together.
    static constexpr int64_t timeoutMilliseconds = 15000;
    // The longest title as sent (percent-encoded), as title servers read
    // their song field: a longer title is cut before it at a whole character.
    static constexpr std::size_t maxSongBytes = 256;

    // The check of the server's answer to a title update (the bytes received,
    // at most 1 KiB): taken only when its first line (the text up to a CR or
    // LF, put into firstLine) is a status line "HTTP/<version> 2xx" (or "ICY
    // 2xx"), with the reason phrase, if any, after a blank. An empty answer
    // or any other first line is refused.
    static bool titleReplyAccepted(const std::string &reply, std::string &firstLine);
    // The status code of such a first line, -1 when it is no status line.
    static int replyStatus(const std::string &firstLine);
    // The title with every apostrophe that a semicolon follows made a
    // backquote (as relayed titles are): the server puts the title into its
    // listeners' in-band metadata as StreamTitle='<title>'; so that "';"
    // ends the field, and a title that held it could add fields of its own.
    // Every other apostrophe stays.
    static std::string fieldSafeTitle(const std::string &title);

    // The endpoint's server address, port and password, and its name, which
    // failure lines carry (none when empty), fixed for the object's life.
    ranzelMetadata(const uniString::utf8 &host, int32_t port, const uniString::utf8 &password,
                   const uniString::utf8 &endpointName = uniString::utf8());

    void putMetadata(const metadataRecord &record) override;
    // Left out while the same title waits, or is being tried again.
    void putMetadataAgain(const metadataRecord &record) override;
    metadataRecord currentMetadata() const override;
    // {28000, ranzelmetadatafudgefactor}.
    delay queueDelay() const override;
    // {0, 0.0}: the updater holds no audio.
    delay queueDelayRaw() const override;

    // The thread body: sends the newest due record each time one falls due,
    // until the global stop flag is set.
    int operator()();

    // Makes record current, waits until its send time and sends it. True when
    // done (sent, dropped as more than 300 s late, or stopping); false when
    // building or sending failed (logged as an error when the title before
    // was taken, else only counted), so that the caller tries again.
    bool waitToSend(const metadataRecord &record);

    // The request for the record's title: from its song-form or frame-form
    // XML, its display title (the text itself, as every title is stored),
    // or its file name and tags, formatted by
    // displaymetadatapattern, made safe by fieldSafeTitle whatever it came
    // from, cut to maxSongBytes as sent. Logs
    // "[RANZELMETADATA] Metadata string [..]" with the title as sent, and a
    // warning (rate-limited) when it was cut.
    std::string buildTitleUrl(const metadataRecord &record) const;

    // Sends the request to host:port and reads the answer up to the end of
    // its first line (or the close, or 15 s from the connect); throws
    // std::runtime_error "sendTitle" + the reason on failure, followed by
    // " (<name> at host:port, cause)" (the cause: the system's error, the
    // server's first reply line, or for "title update not answered" that the
    // server closed the connection without an answer or gave none in time).
    // Returns only when the server took the title, or once the stop flag is
    // set (the updater then ends). An empty request is only
    // warned about.
    void sendTitle(const std::string &request) const;

    // The display title of a record (the first half of buildTitleUrl).
    uniString::utf8 displayTitle(const metadataRecord &record) const;

protected:
    // Sleeps until a queued record is due and takes the newest due one;
    // false when the stop flag ended the wait.
    bool takeDue(metadataRecord &out);

    // " (<name> at host:port, cause)" for a failure line.
    std::string detail(const std::string &cause) const;
    // Throws "sendTitle <reason> (...)" and the hint, if any.
    [[noreturn]] void failTitle(const std::string &reason, const std::string &cause = std::string(),
                                const std::string &hint = std::string()) const;

    const std::string m_endpointName;
    const uniString::utf8 m_host;
    const int32_t m_port;
    const uniString::utf8 m_password;
    metadataSinkQueue m_queue;
    // Tries that failed since a title was last taken (only the thread that
    // sends uses it).
    int64_t m_failedTries = 0;
};
