#pragma once
// The Zarnoph 2.1 sender's intro and backup files: the uploads and clear
// requests waiting for the server, the file on its way, and the files the
// server has (sent again from their first byte after a reconnect).
//
// The sender takes one step at a time (next()) and turns it into frames: an
// announcement (0x1050, "<kind>:<length>", or "<kind>:0" to clear) with its
// reply, then the file's data (0x1051) in chunks. The queue owns every open
// handle and temporary file it holds: a file goes when a newer one of its
// type replaces it on the server, when the server refuses it, when its read
// fails and when the queue goes.
//
// Thread safety: every member may be called from any thread; each holds the
// queue's lock for its whole body (the sender's next() reads the file under
// it).

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>

#include "foundation/syncObjects.h"

class zarnophUploadQueue {
public:
    // What the sender does next.
    struct step {
        enum class kind {
            none,      // nothing waits
            clear,     // announce "<type>:0": the server forgets that kind of file
            announce,  // announce "<type>:<length>": a file follows
            chunk,     // send `data` as the next piece of the file announced
        };
        kind what = kind::none;
        int type = 0;        // baseBroadcaster::introFile or backupFile
        int64_t length = 0;  // announce: the file's length in bytes
        std::string data;    // chunk: the bytes
        bool last = false;   // chunk: the file is now sent whole
    };

    // logPrefix: the sender's log prefix, for the "Deleting temp file" debug
    // line.
    explicit zarnophUploadQueue(std::string logPrefix);
    zarnophUploadQueue(const zarnophUploadQueue &) = delete;
    zarnophUploadQueue &operator=(const zarnophUploadQueue &) = delete;

    // "intro" or "backup"; throws std::runtime_error "Unknown special file
    // type <type>" for any other type.
    static std::string typeName(int type);

    // Queues the open file and its temporary file (which the queue now owns)
    // for upload after what waits.
    void add(FILE *file, const std::string &name, int type);
    // Queues a request that the server forget that kind of file.
    void addClear(int type);

    // True while an entry waits or a file is on its way.
    bool pending() const;

    // The next step: a clear request (recorded as sent), the announcement of
    // the front file (its length read), or the file's next chunk of at most
    // maxChunk bytes (recorded as on the server with the last one). A file
    // that cannot be read, is empty or has an unknown type is dropped and the
    // reason thrown as std::runtime_error.
    step next(std::size_t maxChunk);

    // The server refused the announcement just sent: a file not yet begun is
    // dropped (a clear request has been recorded already, and the entry then
    // at the front stays).
    void refused();

    // After a lost connection: the files the server had go to the front of
    // the queue, intro first, to be sent again from their first byte; a file
    // on its way starts again.
    void requeueAll();

private:
    // One intro or backup file: owns its open handle and its temporary file
    // (a clear request has neither). Move-only; the destructor closes the
    // handle and deletes the file.
    class entry {
    public:
        entry(FILE *file, std::string name, int type, const std::string &logPrefix);
        entry(entry &&other) noexcept;
        entry &operator=(entry &&other) noexcept;
        ~entry();
        entry(const entry &) = delete;
        entry &operator=(const entry &) = delete;

        FILE *file() const { return m_file; }
        const std::string &name() const { return m_name; }
        int type() const { return m_type; }

    private:
        void release();

        FILE *m_file = nullptr;
        std::string m_name;
        int m_type = 0;
        std::string m_logPrefix;
    };

    // With m_lock held.
    step _next(std::size_t maxChunk);
    void _recordFront();
    void _dropFront();

    const std::string m_logPrefix;
    mutable ZEV_namespace::mutex m_lock;  // guards the four fields below
    std::deque<entry> m_queue;
    std::map<int, entry> m_onServer;  // by type
    int64_t m_sent = -1;              // bytes of the front file sent; -1 while none is on its way
    int64_t m_length = -1;            // the length of the file on its way
};
