#pragma once
// What the Ranzel sender tests share: a stall manager installed as the
// process's, Ranzel streams on their own threads, a feeder that keeps an
// encoder output ring filled with a known byte sequence, and option values
// that are put back after each test.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/metadataRecord.h"
#include "broadcast/broadcastStallManager.h"
#include "broadcast/ranzelStream.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/stopFlag.h"
#include "foundation/threads.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace ranzeltest {

// A title record as the senders get it from the link, sent at sendTime.
inline metadataRecord titleRecord(const std::string &title, int64_t sendTime = 0) {
    metadataRecord r;
    r.name = title;
    r.isTitle() = true;
    r.sendTime = sendTime;
    return r;
}

// Byte n of the audio every feeder writes, so that lost, doubled or
// reordered bytes show in the recording.
inline char patternByte(uint64_t n) { return static_cast<char>((n * 7 + n / 251) & 0xFF); }

inline std::string patternBytes(uint64_t from, uint64_t count) {
    std::string s;
    s.reserve(count);
    for (uint64_t i = 0; i < count; ++i)
        s += patternByte(from + i);
    return s;
}

// Keeps a ring topped up with the pattern until destroyed (or until total
// bytes, when not 0, have been written).
class ringFeeder {
public:
    explicit ringFeeder(encoderOutputBuffer &ring, uint64_t total = 0) : m_ring(ring), m_total(total) {
        m_thread = std::thread([this] {
            while (!m_stop && (m_total == 0 || m_written < m_total)) {
                uint64_t n = m_ring.freeSpace();
                if (m_total)
                    n = std::min<uint64_t>(n, m_total - m_written);
                if (n > 0) {
                    const std::string bytes = patternBytes(m_written, n);
                    m_written += m_ring.write(bytes.data(), static_cast<uint32_t>(n));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~ringFeeder() {
        m_stop = true;
        m_thread.join();
    }
    ringFeeder(const ringFeeder &) = delete;
    ringFeeder &operator=(const ringFeeder &) = delete;

private:
    encoderOutputBuffer &m_ring;
    const uint64_t m_total;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_written{0};
    std::thread m_thread;
};

// A process clock that runs `factor` times faster than real time, moved
// by a thread of its own, so that waits of many seconds pass in a fraction
// of that while time stamps stay close to the moment things happen. Time
// stamps taken by another thread (the test server's) may lag by that
// thread's scheduling delay times the factor: compare them with a margin
// (timeStampMargin). Declare it before the senders, so that it outlives
// them.
constexpr int64_t timeStampMargin = 1000000;  // microseconds of the fast clock

class fastClock {
public:
    explicit fastClock(int factor = 5) : m_use(m_clock) {
        m_thread = std::thread([this, factor] {
            while (!m_stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                m_clock.advance(factor);
            }
        });
    }
    ~fastClock() {
        m_stop = true;
        m_thread.join();
    }
    fastClock(const fastClock &) = delete;
    fastClock &operator=(const fastClock &) = delete;
    manualClock &clock() { return m_clock; }

private:
    manualClock m_clock;
    scopedClock m_use;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Installs a stall manager for the senders of one test and clears the stop
// flag; the senders must be gone before it is.
class senderEnvironment {
public:
    senderEnvironment() {
        setStopFlag(false);
        processStallManager = &m_stalls;
    }
    ~senderEnvironment() {
        processStallManager = nullptr;
        setStopFlag(false);
    }
    senderEnvironment(const senderEnvironment &) = delete;
    senderEnvironment &operator=(const senderEnvironment &) = delete;
    broadcastStallManager &stalls() { return m_stalls; }

private:
    broadcastStallManager m_stalls;
};

// A running ranzelStream; the destructor sets the stop flag, joins the
// thread and clears the flag again.
class runningStream {
public:
    runningStream(int port, const std::string &password, int32_t bitRate, const std::string &type,
                  encoderOutputBuffer &ring, const std::string &host = "127.0.0.1",
                  const std::string &endpointName = std::string())
        : m_thread(new Tthread<ranzelStream>(uniString::utf8(host), port, uniString::utf8(password), bitRate,
                                             uniString::utf8(type), ring, uniString::utf8(endpointName))) {
        m_thread->start();
    }
    ~runningStream() { stop(); }
    runningStream(const runningStream &) = delete;
    runningStream &operator=(const runningStream &) = delete;

    void stop() {
        if (m_thread) {
            setStopFlag(true);
            m_thread->join();
            m_thread.reset();
            setStopFlag(false);
        }
    }
    ranzelStream &stream() { return *m_thread; }

private:
    std::unique_ptr<Tthread<ranzelStream>> m_thread;
};

// Sets options for one scope and clears them afterwards.
class optionScope {
public:
    optionScope() = default;
    ~optionScope() {
        for (const std::string &k : m_keys)
            gConfig.findOption(k)->clear();
    }
    optionScope(const optionScope &) = delete;
    optionScope &operator=(const optionScope &) = delete;
    void set(const std::string &key, const std::string &value) {
        gConfig.findOption(key)->assign(0, value);
        m_keys.push_back(key);
    }

private:
    std::vector<std::string> m_keys;
};

#ifndef _WIN32
// Leaves this process without a free descriptor until destroyed: the soft
// limit lowered and every number below it taken. Not in a build with the
// undefined-behaviour sanitizer, whose type checks open a pipe of their own
// and, finding no descriptor, report sound objects as bad.
#ifdef ORVID_UBSAN_BUILD
constexpr bool descriptorsCanBeExhausted = false;
#else
constexpr bool descriptorsCanBeExhausted = true;
#endif
class descriptorsExhausted {
public:
    descriptorsExhausted() {
        getrlimit(RLIMIT_NOFILE, &m_old);
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        }
        rlimit lowered = m_old;
        lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
        m_lowered = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        for (int fd; m_lowered && (fd = dup(0)) != -1;)
            m_taken.push_back(fd);
    }
    ~descriptorsExhausted() { release(); }
    descriptorsExhausted(const descriptorsExhausted &) = delete;
    descriptorsExhausted &operator=(const descriptorsExhausted &) = delete;
    bool exhausted() const { return m_lowered; }
    void release() {
        for (int fd : m_taken)
            close(fd);
        m_taken.clear();
        if (m_lowered)
            setrlimit(RLIMIT_NOFILE, &m_old);
        m_lowered = false;
    }

private:
    rlimit m_old{};
    bool m_lowered = false;
    std::vector<int> m_taken;
};
#endif

} // namespace ranzeltest
