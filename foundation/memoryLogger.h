#pragma once
// A log element that keeps the messages it is given in memory, for tests
// that check log lines without reading files (see also
// tests/support/logCapture.h). Thread-safe: the logger thread writes it while
// another thread reads it.

#include <chrono>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/syncObjects.h"

namespace ZEV_logger {

class memoryLogger_element : public logger_element<message> {
public:
    // Keeps at most capacity messages, dropping the oldest (0: no limit).
    explicit memoryLogger_element(size_t capacity = 0);

    void emptyHook0() override {}
    void log(const message &m) override;
    void emptyHook3() override {}

    // Copies of the kept messages, oldest first.
    std::vector<message> messages() const;
    // Their log lines without the date: the type letter, then the fields as
    // in a log line ("I\tmsg:[MAIN] text"), without the line end.
    std::vector<std::string> lines() const;
    // True when some kept line (as lines() gives it) contains text.
    bool contains(const std::string &text) const;
    // Waits until some line contains text or the real-time limit passes.
    bool waitFor(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void clear();

private:
    static std::string shortLine(const message &m);
    bool _contains(const std::string &text) const;

    const size_t m_capacity;
    mutable ZEV_namespace::mutex m_lock;   // guards m_messages
    mutable conditionVariable m_added;     // a message was added
    std::vector<message> m_messages;
};

} // namespace ZEV_logger
