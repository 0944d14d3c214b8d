#include "web/vuMeterStream.h"

#include "foundation/addressShares.h"
#include "foundation/buffer.h"
#include "foundation/clock.h"
#include "foundation/descriptorOwner.h"
#include "foundation/logger.h"
#include "foundation/socketSystem.h"
#include "foundation/stopFlag.h"
#include "foundation/syncObjects.h"
#include "foundation/threads.h"
#include "web/httpReplies.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

class vuMeterStream::impl : public Tthread<vthread_stub> {
public:
    // Throws std::runtime_error when the stop's wake-up pipe cannot be made.
    impl(int periodMs, socketOps::ownedSocket socket, addressShare share)
        : m_share(std::move(share)), m_period(periodMs), m_socket(std::move(socket))
    {
        if (!m_wakePipe.open(ownedPipe::wakeFlags))
            throw std::runtime_error("cannot make its wake-up pipe");
        // Setting the run's stop flag writes the byte too.
        m_stopFlagWatch.emplace([this] { wake(); });
    }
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
        wake();
    }

    int operator()() override;

private:
    void wake()
    {
        scopedLock<ZEV_namespace::mutex> guard(m_pipeLock);
        (void)m_wakePipe.wake();
    }
    // Closes the client's socket and the wake-up pipe as the thread ends, so
    // a client gone holds no descriptor while its stream waits to be freed.
    void releaseDescriptors();
    // Waits at most ms (real time) for room in the socket (forRoom) or for
    // nothing but the stop: the stop (of the stream or the run) ends it.
    void waitOrStop(bool forRoom, int ms);
    // Sends what is pending as far as the socket takes it; false when the
    // client is gone (logged).
    bool sendPending(bool &blocked);

    // The client's share of the streams, given back when the stream is freed
    // (under the streams' lock, which guards the shares).
    addressShare m_share;
    ZEV_namespace::mutex m_lock;  // guards the levels
    const int m_period;           // ms, already clamped
    socketOps::ownedSocket m_socket;  // the thread's alone; closed as it ends
    buffer<char, nullLock> m_send{1024};
    std::atomic<bool> m_running{true};
    ZEV_namespace::mutex m_pipeLock;  // guards m_wakePipe's ends against their release
    ownedPipe m_wakePipe;             // stop() writes a byte; every wait polls the read end
    // Declared after the pipe, so it goes first; gone once the thread ended.
    std::optional<stopFlagWatch> m_stopFlagWatch;
    int64_t m_handedOver = 0;  // bytes the socket took from the stream
    int m_left = -1;
    int m_right = -1;
};

namespace {

// Lock order: streamsLock before finishedLock and before a stream's lock.
ZEV_namespace::mutex streamsLock;  // guards streamsEnabled, runningStreams and streamShares
bool streamsEnabled = true;
// Every stream, by its address, until it is freed, also after it ended.
std::map<vuMeterStream::impl *, std::unique_ptr<vuMeterStream::impl>> runningStreams;
// Each client address's share of the streams.
addressShares streamShares{vuMeterStream::perAddressStreams};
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

void vuMeterStream::impl::releaseDescriptors()
{
    // The watch goes first: once it is destroyed no stop can be writing to
    // the pipe.
    m_stopFlagWatch.reset();
    {
        scopedLock<ZEV_namespace::mutex> guard(m_pipeLock);
        m_wakePipe = ownedPipe();
    }
    m_socket.reset();
}

void vuMeterStream::impl::waitOrStop(bool forRoom, int ms)
{
    pollfd waits[2] = {pollfd{m_wakePipe.readEnd.get(), POLLIN, 0}, pollfd{m_socket.get(), POLLOUT, 0}};
    (void)socketOps::pollSockets(waits, forRoom ? 2 : 1, ms);
}

bool vuMeterStream::impl::sendPending(bool &blocked)
{
    blocked = false;
    while (m_send.pending() > 0) {
        const int n = m_send.send(m_socket.get());
        if (n >= 0) {
            m_handedOver += n;
            continue;
        }
        const int code = socketOps::lastErrorCode();
        if (!socketOps::retryLater(code)) {
            logVuClientEnd("[VUMETERSTREAM]", code);
            return false;
        }
        blocked = true;
        return true;
    }
    m_send.clear();
    return true;
}

int vuMeterStream::impl::operator()()
{
    try {
        // Left to itself the system grows the buffer of a client that does
        // not read to megabytes, and the sends would never block.
        (void)socketOps::setIntOption(m_socket.get(), SOL_SOCKET, SO_SNDBUF, sendBufferBytes);
        m_send.writeStringTHROW("HTTP/1.1 200 OK\r\nContent-Type: misc/rz-vu\r\n\r\n", true);
        int64_t taken = 0;          // of the bytes handed over, those the client took, as last seen
        int64_t stalledSince = -1;  // steady ms since when the client takes none of the bytes waiting; -1: none
        while (m_running && !stopFlag()) {
            bool blocked = false;
            if (!sendPending(blocked))
                break;
            // What the client took: the bytes handed over less those still
            // queued in its socket (where the system does not tell, a send
            // the socket took counts).
            const int64_t queued = socketOps::queuedSendBytes(m_socket.get());
            const int64_t takenNow = queued >= 0 ? m_handedOver - queued : m_handedOver;
            const bool waiting = queued > 0 || m_send.pending() > 0;
            const int64_t now = steadyMilliseconds();
            if (takenNow > taken || !waiting) {
                taken = takenNow;
                stalledSince = -1;
            } else if (stalledSince < 0) {
                stalledSince = now;
            } else if (now - stalledSince >= clientStallMs) {
                logVuClientStalled("[VUMETERSTREAM]");
                break;
            }
            if (blocked) {
                // A slow client: wait for room, a period at most at a time,
                // so that its progress is looked at again.
                waitOrStop(true, m_period);
                continue;
            }
            waitOrStop(false, m_period);
            if (!m_running || stopFlag())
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
    releaseDescriptors();
    streamFinished(this);
    return 0;
}

void vuMeterStream::start(int periodMs, socketOps::ownedSocket socket, const std::string &peerAddress)
{
    scopedLock<ZEV_namespace::mutex> guard(streamsLock);
    freeFinishedStreams();
    if (!socket || !streamsEnabled)
        return;
    if (runningStreams.size() >= maxStreams || !streamShares.take(peerAddress)) {
        const std::string reply = refusalReply(503);
        (void)socketOps::sendBytes(socket.get(), reply.data(), reply.size());
        return;
    }
    addressShare share(streamShares, peerAddress);
    try {
        std::unique_ptr<impl> stream(new impl(clampedPeriod(periodMs), std::move(socket), std::move(share)));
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
        logVuClientStalled(tag);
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

void logVuClientStalled(const char *tag)
{
    const std::string prefix(tag);
    logLimited(prefix, ZEV_logger::warningMsg(prefix + " The client took nothing for " +
                                              std::to_string(vuMeterStream::clientStallMs / 1000) +
                                              " seconds; its stream ends"));
}
