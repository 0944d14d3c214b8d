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

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/memoryLogger.h"

namespace testsupport {

// What keeps text from being fit for a log file: the first byte that is not
// part of well-formed UTF-8 or the first control character other than TAB
// and LF, with its offset; empty when there is none. Written apart from the
// logger's cleaning, so that tests check that cleaning against it.
inline std::string logTextFault(const std::string &text) {
    const auto fault = [&](const char *what, std::size_t at) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[at]));
        return std::string(what) + " " + byte + " at byte " + std::to_string(at);
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
                return fault("control byte", i);
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t point = 0;
        std::uint32_t least = 0;
        if ((c & 0xe0) == 0xc0) {
            length = 2, point = c & 0x1fu, least = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3, point = c & 0x0fu, least = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4, point = c & 0x07u, least = 0x10000;
        } else {
            return fault("byte outside UTF-8", i);
        }
        if (text.size() - i < length)
            return fault("cut-off UTF-8 sequence", i);
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80)
                return fault("broken UTF-8 sequence", i);
            point = (point << 6) | (d & 0x3fu);
        }
        if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
            return fault("malformed UTF-8 sequence", i);
        if (point >= 0x80 && point <= 0x9f)
            return fault("C1 control", i);
        i += length;
    }
    return std::string();
}

// Where an outside text's line break or tab shows raw in text, the very
// bytes that would start a line or a field of its own in the log file:
// "raw ... at byte N"; empty when there is none. A CR, LF or TAB in text is
// taken for one of an outside text's when at least 4 bytes beside it (or
// all of the outside text, when shorter) are the outside text's bytes beside
// its own: so a text that was cut or put behind a prefix is found all the
// same, and the program's own line ends and tabs are not.
inline std::string rawOutsideBreak(const std::string &text, const std::vector<std::string> &outsideTexts) {
    static const std::string breaks("\r\n\t");
    constexpr std::size_t enough = 4;
    for (const std::string &outside : outsideTexts) {
        const std::size_t wanted = std::min(enough, outside.empty() ? 0 : outside.size() - 1);
        for (std::size_t i = outside.find_first_of(breaks); i != std::string::npos;
             i = outside.find_first_of(breaks, i + 1)) {
            for (std::size_t at = text.find(outside[i]); at != std::string::npos; at = text.find(outside[i], at + 1)) {
                std::size_t before = 0;
                while (before < i && before < at && text[at - 1 - before] == outside[i - 1 - before])
                    ++before;
                std::size_t after = 0;
                while (i + 1 + after < outside.size() && at + 1 + after < text.size() &&
                       text[at + 1 + after] == outside[i + 1 + after])
                    ++after;
                if (before + after >= wanted) {
                    const char *what = outside[i] == '\n'   ? "line feed"
                                       : outside[i] == '\r' ? "carriage return"
                                                            : "tab";
                    return std::string("raw ") + what + " of an outside text at byte " + std::to_string(at);
                }
            }
        }
    }
    return std::string();
}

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
    // How many kept lines hold the text.
    std::size_t count(const std::string &text) const {
        std::size_t n = 0;
        for (const std::string &line : lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool waitFor(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return m_memory->waitFor(text, limit);
    }
    void clear() { m_memory->clear(); }
    // Each kept message whose fields, as the code gave them (before the log
    // line's own safety step), hold a fault (logTextFault) or a raw line
    // break or tab of one of the outside texts the test fed in
    // (rawOutsideBreak): the fault and the text shown as a log line.
    std::vector<std::string> unsafeMessages(const std::vector<std::string> &outsideTexts) const {
        std::vector<std::string> out;
        for (const ZEV_logger::message &m : m_memory->messages()) {
            for (const auto &field : m.fields()) {
                const std::string value = field.second.toStdString();
                for (const std::string &fault : {logTextFault(value), rawOutsideBreak(value, outsideTexts)})
                    if (!fault.empty())
                        out.push_back(fault + ": " + ZEV_logger::lineText(m));
            }
        }
        return out;
    }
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
