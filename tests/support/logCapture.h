#pragma once
// Captures log lines in a test: installs a running process logger with a
// memory element for the lifetime of the object, then stops it and puts the
// previous logger back. Header-only so that it builds into each test binary
// next to the foundation library.
//
//   testsupport::LogCapture log;
//   doSomethingThatLogs();
//   EXPECT_TRUE(log.waitFor("[DECODE] Opening"));
//   log.flush();                       // every line posted so far is in
//   EXPECT_FALSE(log.contains("E\tmsg:"));
//
// Lines read as "<type letter>\tmsg:<text>" (no date, no line end).

#include <chrono>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/memoryLogger.h"

namespace testsupport {

class LogCapture {
public:
    LogCapture() : m_previous(processLogger), m_logger(new Tthread<ZEV_logger::logger>()) {
        m_memory = new ZEV_logger::memoryLogger_element();
        m_logger->elements.push_back(m_memory);
        m_logger->start();
        processLogger = m_logger;
    }
    ~LogCapture() {
        stop();
        processLogger = m_previous;
        delete m_logger;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Waits until every message posted before the call has been handled.
    void flush() {
        stop();
        m_logger->start();
    }

    std::vector<std::string> lines() const { return m_memory->lines(); }
    bool contains(const std::string &text) const { return m_memory->contains(text); }
    bool waitFor(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return m_memory->waitFor(text, limit);
    }
    void clear() { m_memory->clear(); }
    ZEV_logger::memoryLogger_element &element() { return *m_memory; }

private:
    void stop() {
        if (m_logger->started()) {
            m_logger->log(ZEV_logger::makeStopMessage());
            m_logger->join();
        }
    }

    Tthread<ZEV_logger::logger> *m_previous;
    Tthread<ZEV_logger::logger> *m_logger;
    ZEV_logger::memoryLogger_element *m_memory;  // owned by m_logger
};

} // namespace testsupport
