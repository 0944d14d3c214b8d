#include "web/vuMeterStream.h"

#include "foundation/buffer.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/syncObjects.h"
#include "foundation/threads.h"
#include "web/httpReplies.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

class vuMeterStream::impl : public Tthread<vthread_stub> {
public:
    impl(int periodMs, socketOps::ownedSocket socket) : m_period(periodMs), m_socket(std::move(socket)) {}
    // The socket closes after the thread has ended.
    ~impl() override
    {
        stop();
        if (started())
            join();
    }

    void setLevels(int left, int right)
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        m_left = left;
        m_right = right;
    }

    void stop()
    {
        m_running = false;
        m_wake.setEvent();
    }

    int operator()() override;

private:
    ZEV_namespace::mutex m_lock;  // guards the levels
    const int m_period;           // ms, already clamped
    const socketOps::ownedSocket m_socket;
    buffer<char, nullLock> m_send{1024};
    std::atomic<bool> m_running{true};
    event m_wake{true};  // set by stop(): ends the wait between packets
    int m_left = -1;
    int m_right = -1;
};

namespace {

// Lock order: streamsLock before finishedLock and before a stream's lock.
ZEV_namespace::mutex streamsLock;  // guards streamsEnabled and runningStreams
bool streamsEnabled = true;
// Every stream, by its address, until it is freed, also after it ended.
std::map<vuMeterStream::impl *, std::unique_ptr<vuMeterStream::impl>> runningStreams;
ZEV_namespace::mutex finishedLock;  // guards finishedStreams
// Streams whose threads have ended (a subset of runningStreams).
std::set<vuMeterStream::impl *> finishedStreams;

void streamFinished(vuMeterStream::impl *stream)
{
    scopedLock<ZEV_namespace::mutex> guard(finishedLock);
    finishedStreams.insert(stream);
}

// Joins and frees the streams that have ended; streamsLock must be held.
void freeFinishedStreams()
{
    std::set<vuMeterStream::impl *> done;
    {
        scopedLock<ZEV_namespace::mutex> guard(finishedLock);
        done.swap(finishedStreams);
    }
    for (vuMeterStream::impl *stream : done)
        runningStreams.erase(stream);  // joins its thread and frees it
}

} // namespace

int vuMeterStream::impl::operator()()
{
    try {
        m_send.writeStringTHROW("HTTP/1.1 200 OK\r\nContent-Type: misc/rz-vu\r\n\r\n", true);
        int64_t blockedSince = -1;  // steady ms since when the client takes nothing; -1: it takes
        while (m_running && !stopFlag()) {
            if (m_send.pending() > 0) {
                if (m_send.send(m_socket.get()) >= 0) {
                    blockedSince = -1;
                    continue;
                }
                const int code = socketOps::lastErrorCode();
                if (!socketOps::retryLater(code)) {
                    logVuClientEnd("[VUMETERSTREAM]", code);
                    break;
                }
                // A slow client: wait for room, a period at most at a time,
                // so that a stop is seen; one that takes nothing for long ends.
                const int64_t now = steadyMilliseconds();
                if (blockedSince < 0)
                    blockedSince = now;
                if (now - blockedSince >= clientStallMs) {
                    logVuClientEnd("[VUMETERSTREAM]", code);
                    break;
                }
                (void)socketOps::waitForSocket(m_socket.get(), false, true, m_period);
                continue;
            }
            m_send.clear();
            m_wake.timedWait(m_period);
            if (!m_running)
                break;
            // The streams never read, so a client that has gone is otherwise
            // noticed only by a send, and a stream that has nothing to send
            // would keep its thread.
            if (socketOps::peerHasClosed(m_socket.get())) {
                logVuClientEnd("[VUMETERSTREAM]", 0, true);
                break;
            }
            scopedLock<ZEV_namespace::mutex> guard(m_lock);
            char packet[3];
            std::size_t n = 0;
            if (m_left >= 0 || m_right >= 0) {
                packet[n++] = static_cast<char>(0xA5);
                if (m_left >= 0)
                    packet[n++] = static_cast<char>(m_left);
                if (m_right >= 0)
                    packet[n++] = static_cast<char>(m_right);
            }
            m_send.writeTHROW(packet, n, true);
        }
    } catch (const std::exception &e) {
        logLimited("[VUMETERSTREAM]", ZEV_logger::errorMsg(std::string("[VUMETERSTREAM] ") + e.what()));
    } catch (...) {
        logLimited("[VUMETERSTREAM]", ZEV_logger::errorMsg("[VUMETERSTREAM] Unknown exception"));
    }
    streamFinished(this);
    return 0;
}

void vuMeterStream::start(int periodMs, socketOps::ownedSocket socket)
{
    scopedLock<ZEV_namespace::mutex> guard(streamsLock);
    freeFinishedStreams();
    if (!socket || !streamsEnabled)
        return;
    if (runningStreams.size() >= maxStreams) {
        const std::string reply = refusalReply(503);
        (void)socketOps::sendBytes(socket.get(), reply.data(), reply.size());
        return;
    }
    std::unique_ptr<impl> stream(new impl(clampedPeriod(periodMs), std::move(socket)));
    try {
        stream->start();
        vuMeterStream::impl *key = stream.get();
        runningStreams.emplace(key, std::move(stream));
    } catch (const std::exception &e) {
        logLimited("[VUMETERSTREAM]", ZEV_logger::errorMsg(
                                          std::string("[VUMETERSTREAM] Could not start vuMeter stream because ") +
                                          e.what()));
    } catch (...) {
        logLimited("[VUMETERSTREAM]",
                   ZEV_logger::errorMsg("[VUMETERSTREAM] Could not start vuMeter stream because of an unknown exception"));
    }
}

void logVuClientEnd(const char *tag, int code, bool peerClosed)
{
    const std::string prefix(tag);
    if (peerClosed || code == 0 || socketOps::peerWentAway(code))
        logLimited(prefix + " closed", ZEV_logger::debugMsg(prefix + " The client closed its stream"));
    else if (socketOps::retryLater(code))
        logLimited(prefix, ZEV_logger::warningMsg(prefix + " The client took nothing for " +
                                                  std::to_string(vuMeterStream::clientStallMs / 1000) +
                                                  " seconds; its stream ends"));
    else
        logLimited(prefix, ZEV_logger::warningMsg(prefix + " Socket error " + socketOps::numberAndText(code)));
}

int vuMeterStream::clampedPeriod(int periodMs)
{
    return std::clamp(periodMs, minPeriodMs, maxPeriodMs);
}

void vuMeterStream::enable()
{
    scopedLock<ZEV_namespace::mutex> guard(streamsLock);
    streamsEnabled = true;
}

void vuMeterStream::setLevels(int left, int right)
{
    scopedLock<ZEV_namespace::mutex> guard(streamsLock);
    for (const auto &stream : runningStreams)
        stream.second->setLevels(left, right);
}

void vuMeterStream::stopAll()
{
    scopedLock<ZEV_namespace::mutex> guard(streamsLock);
    streamsEnabled = false;
    for (const auto &stream : runningStreams)
        stream.second->stop();
    // Each destructor joins its thread once; ended threads took finishedLock
    // only to report themselves, which no one holds here.
    runningStreams.clear();
    scopedLock<ZEV_namespace::mutex> finishedGuard(finishedLock);
    finishedStreams.clear();
}

std::size_t vuMeterStream::streamCount()
{
    scopedLock<ZEV_namespace::mutex> guard(streamsLock);
    return runningStreams.size();
}
