#pragma once
// The log element that keeps the most recent log messages for the admin
// API's log listing.
//
// Thread-safe: the logger thread writes through log(), the main thread
// drains; the element's own lock guards both.

#include <atomic>
#include <deque>

#include "foundation/logger.h"
#include "foundation/syncObjects.h"

class apiLogger_element : public ZEV_logger::logger_element<ZEV_logger::message> {
public:
    // The most messages kept; older ones are dropped and counted.
    static constexpr std::size_t capacity = 100;

    void emptyHook0() override {}
    // Appends a copy; drops (and counts) the oldest while more than
    // `capacity` are kept.
    void log(const ZEV_logger::message &m) override;
    void emptyHook3() override {}
    void rotate() override {}

    // Moves the kept messages into destination (oldest first), preceded,
    // when any were dropped since the last drain, by a warning "<count>
    // messages skipped."; the count goes back to 0.
    void drain(std::deque<ZEV_logger::message> &destination);

private:
    ZEV_namespace::mutex m_lock;  // guards the two fields below
    std::deque<ZEV_logger::message> m_kept;
    int m_skipped = 0;
};

// The element installed last, read by the API's log listing; null until
// installApiLogger runs.
extern std::atomic<apiLogger_element *> apiLogElement;

// Creates an element, makes it the one the API reads and appends it to the
// logger of processLogger (only while the logger thread is not running).
// When appending fails the element is deleted, apiLogElement cleared and the
// failure raised again.
void installApiLogger();
