#pragma once
// The pending records of one title sender and the record it last took up
// for sending.
//
// A first-in first-out queue of metadataRecord values held by copy. A
// sender takes records with takeNewestDue(): of the records whose send time
// has come, only the newest goes out, and the records due by now that were
// queued before it go with it unsent. A record queued before it that is due
// later stays, in its order, and goes out at its own time: a title that
// falls due early (a DJ's, sent right after connecting) never takes the
// title of the song just started off the air. So a burst of titles that
// fall due together costs one title, the latest. It is
// bounded: when a push finds maxRecords records waiting (a sender that
// cannot reach its server while titles keep coming, a DJ or a relayed
// server that changes its title many times a second), or their XML would
// pass maxXmlBytes (a flood of the largest documents), the records that the
// sender would pass over anyway go first, then the newest waiting ones make
// room for the new record, with a warning. The record due next is never
// dropped: a flood costs the titles in between, while titles still go out at
// their time and the newest always goes out last. So neither a dead server
// nor a flood of titles makes the process grow or keeps titles off the air.
//
// Thread-safe: producers push from any thread; the sender's thread is the
// only consumer. The queue's lock is held only for the push, the tests and
// the copy of the front record; the current record has a lock of its own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "audio/metadataRecord.h"
#include "foundation/syncObjects.h"
#include "foundation/wakeSignal.h"

class metadataSinkQueue {
public:
    // The most records that wait at one time.
    static constexpr std::size_t maxRecords = 100;
    // The most XML (rawXml and lookAheadXml) that waits at one time: four of
    // the largest documents an output sends, or some thousand titles.
    static constexpr std::size_t maxXmlBytes = 2u << 20;

    // logPrefix starts the warning about a dropped record (for example
    // "[RANZELMETADATA] "). A sender that sends no list of coming songs
    // (sendsLookAhead false) counts two records that differ only in it as
    // the same title.
    explicit metadataSinkQueue(const std::string &logPrefix, bool sendsLookAhead = true);
    metadataSinkQueue(const metadataSinkQueue &) = delete;
    metadataSinkQueue &operator=(const metadataSinkQueue &) = delete;

    // Appends a copy at the back and wakes a waiting pop() and the sleepers
    // on pushSignal(). While maxRecords already wait, or the record's XML
    // would take the waiting XML past maxXmlBytes, room is made first. The
    // records that would go unsent anyway go without a word: each one queued
    // before a record (the new one included) that falls due at the same
    // moment (both due by now, by the process clock's steadyMilliseconds(),
    // or both at one later send time), since takeNewestDue takes it with
    // that one. Then, while still full, the newest waiting record other than
    // the one due next goes, each with the warning logPrefix +
    // "Metadata queue full, a newer record replaced " + its name, within
    // the logger's rate limit (logLimited, kind logPrefix + "metadata
    // queue"). The record due next always stays, and the new record is
    // always kept, also when the two of them are larger than the bound.
    // A record that repeats the newest waiting one, or (none waiting) the
    // one taken up last, is not queued again: one title per play.
    void push(const metadataRecord &record);

    // Queues the record again for a server that has lost its title (its
    // stream connected again): as push(), unless the same title still waits
    // or is taken up and has not yet reached the server (the sender is
    // trying it again), since that one goes out anyway on the new connection.
    void pushAgain(const metadataRecord &record);

    bool empty() const;
    std::size_t size() const;

    // Waits while the queue is empty, then removes and returns the front
    // record. Only for a consumer that tested empty() first or that some
    // push will surely wake.
    metadataRecord pop();

    // True while a pop() sleeps for a push.
    bool popWaits() const { return m_nonEmpty.sleepers() > 0; }

    // Notified after every push (and, as every wakeSignal, when the stop
    // flag is set): a consumer sleeps on it with sleepWatching until a record
    // waits.
    wakeSignal &pushSignal() { return m_pushed; }

    // Removes the front record into out; false (out unchanged) when empty.
    bool tryPop(metadataRecord &out);

    // Copies the front record into out without removing it; false when
    // empty.
    bool peekFront(metadataRecord &out) const;

    // Removes the front record, if any.
    void dropFront();

    // When a record's send time is at or before now: removes every such
    // record, puts the last of them in queue order into out and returns
    // true; the records due later stay, in their order. Otherwise false, the
    // queue unchanged.
    bool takeNewestDue(int64_t now, metadataRecord &out);

    // Milliseconds from now (steadyMilliseconds()) until the earliest
    // waiting record falls due: 0 when one is due, -1 when none waits. The
    // one reckoning every sender wakes by.
    int64_t millisecondsUntilDue(int64_t now) const;

    // The earliest send time of the waiting records; false when none waits.
    bool earliestSendTime(int64_t &out) const;

    // How many records were pushed so far: a sender that sleeps until a
    // send time compares it to see a new record that may be due earlier.
    uint64_t pushes() const;

    // The record last taken up for sending (a default record at first).
    metadataRecord current() const;
    void setCurrent(const metadataRecord &record);
    // The sender says the current record has reached its server.
    void setCurrentPassedOn();

private:
    // Whether two records give the same title (the same texts and forms, the
    // list of coming songs too where the sender sends it).
    bool sameTitle(const metadataRecord &a, const metadataRecord &b) const;
    // push() and pushAgain(): againForServer tells which.
    void pushRecord(const metadataRecord &record, bool againForServer);
    // Removes the front record and its bytes; m_lock held, m_queue not empty.
    void popFrontLocked();
    // The index of the last record whose send time is at or before by;
    // m_queue.size() when none is. m_lock held.
    std::size_t lastDueLocked(int64_t by) const;
    // The earliest send time waiting; m_lock held, m_queue not empty.
    int64_t earliestLocked() const;
    // Removes the records the sender would pass over: those before a record
    // that falls due at the same moment (newSendTime: of the record about to
    // be pushed). m_lock held.
    void dropPassedOverLocked(int64_t now, int64_t newSendTime);
    // The index of the record due next (of equal send times the last, which
    // the sender takes); m_lock held, m_queue not empty.
    std::size_t dueNextLocked() const;

    const std::string m_logPrefix;
    const bool m_sendsLookAhead;

    mutable ZEV_namespace::mutex m_lock;  // guards m_queue
    conditionVariable m_nonEmpty;         // pop() waits here while m_queue is empty
    std::deque<metadataRecord> m_queue;
    std::size_t m_xmlBytes = 0;  // of the records in m_queue
    uint64_t m_pushes = 0;       // records pushed so far
    wakeSignal m_pushed;  // notified after each push, outside m_lock

    // Guards m_current and m_currentPassedOn; taken after m_lock, never
    // before it.
    mutable ZEV_namespace::mutex m_currentLock;
    metadataRecord m_current;
    bool m_currentPassedOn = false;
};
