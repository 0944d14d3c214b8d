#include "web/vuPush.h"

#include "foundation/buffer.h"
#include "foundation/clock.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/threads.h"
#include "foundation/wakeSignal.h"
#include "web/vuMeterStream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

std::atomic<VUPush *> vuImagePusher{nullptr};

namespace {

const char *const partBoundary = "\r\n--tolmerakind\r\n";
const char *const imageStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=tolmerakind\r\n";

// The largest image read. Larger files, and what is no regular file (a
// folder, a pipe, a device), are bad files.
constexpr std::uint64_t maxImageBytes = 64u << 20;

// The whole file, or false when there is none (the end of the set); why is
// set when the file is there but was not read (then it is skipped).
bool readImage(const std::string &path, std::vector<char> &bytes, std::string &why)
{
    const regularFileRead read = readRegularFile(path, maxImageBytes);
    if (read.result == regularFileRead::outcome::missing)
        return false;
    if (!read.ok())
        why = read.why;
    bytes.assign(read.bytes.begin(), read.bytes.end());
    return true;
}

// The text without CR, LF and NUL, so that it cannot add header lines.
std::string headerValue(std::string text)
{
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }),
               text.end());
    return text;
}

} // namespace

class VUPush::impl : public Tthread<vthread_stub> {
public:
    // Reads the channel's images (channel 0 left, 1 right).
    impl(int channel, const uniString::utf8 &directory, const uniString::utf8 &suffix,
         const uniString::utf8 &mimeType)
        : m_partHeader("Content-Type: " + headerValue(mimeType.toStdString()) + "\r\n\r\n")
    {
        std::size_t largest = 0;
        for (int n = 0;; ++n) {
            const std::string path =
                directory.toStdString() + "vuimage_" + std::to_string(n) + "." + suffix.toStdString();
            std::vector<char> bytes;
            std::string why;
            if (!readImage(path, bytes, why))
                break;
            if (!why.empty()) {
                // NOLINTNEXTLINE(performance-inefficient-string-concatenation): a failure's text
                logError("[VUPUSH] Bad file " + path + ": the file " + why + "; it is skipped");
                continue;
            }
            largest = std::max(largest, bytes.size());
            m_images.push_back(std::move(bytes));
        }
        logInfo("[VUPUSH] " + std::to_string(m_images.size()) + " VU images loaded for " +
                (channel == 0 ? "left" : "right") + " channel");
        const std::size_t head = std::char_traits<char>::length(imageStreamHead);
        m_send.reset(new buffer<char, nullLock>(
            std::max(head, std::char_traits<char>::length(partBoundary) + m_partHeader.size() + largest)));
    }

    ~impl() override
    {
        stop();
        if (started())
            join();
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        closeClient();
    }

    void stop()
    {
        m_running = false;
        m_wake.notify();
    }

    void attach(socketOps::ownedSocket socket)
    {
        {
            scopedLock<ZEV_namespace::mutex> guard(m_lock);
            m_socket = std::move(socket);
            m_blockedSince = -1;
            m_send->clear();
            if (m_socket)
                m_send->writeStringTHROW(imageStreamHead, true);
            ++m_attaches;
        }
        m_wake.notify();
    }

    void setLevel(int level)
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        m_level = level;
    }

    int operator()() override
    {
        try {
            serve();
        } catch (const std::exception &e) {
            logLimited("[VUPUSH]", ZEV_logger::errorMsg(std::string("[VUPUSH] ") + e.what()));
        } catch (...) {
            logLimited("[VUPUSH]", ZEV_logger::errorMsg("[VUPUSH] Unknown exception"));
        }
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        closeClient();
        return 0;
    }

private:
    void serve()
    {
        while (m_running && !stopFlag()) {
            scopedLock<ZEV_namespace::mutex> guard(m_lock);
            if (!m_socket || m_images.empty()) {
                // Nothing to send until a client comes to a channel with
                // images; attach() and the stops wake the wait.
                unlockedWait([this] { return m_socket && !m_images.empty(); }, -1);
                continue;
            }
            if (m_send->pending() > 0) {
                if (m_send->send(m_socket.get()) >= 0) {
                    m_blockedSince = -1;
                    continue;
                }
                const int code = socketOps::lastErrorCode();
                const int64_t now = steadyMilliseconds();
                if (socketOps::retryLater(code) && m_blockedSince < 0)
                    m_blockedSince = now;
                if (socketOps::retryLater(code) && now - m_blockedSince < vuMeterStream::clientStallMs) {
                    waitForRoom();
                    continue;
                }
                logVuClientEnd("[VUPUSH]", code);
                closeClient();
                continue;
            }
            m_send->clear();
            const uint64_t attaches = m_attaches;
            unlockedWait([this, attaches] { return m_attaches != attaches; }, 100);
            // A client attached meanwhile has its head to send first.
            if (!m_socket || !m_running || m_send->pending() > 0)
                continue;
            const std::vector<char> &image =
                m_images[std::min<std::size_t>(static_cast<std::size_t>(std::max(m_level, 0)), m_images.size() - 1)];
            m_send->writeStringTHROW(partBoundary, true);
            m_send->writeStringTHROW(m_partHeader.c_str());
            m_send->writeTHROW(image.data(), image.size());
        }
    }

    // Waits with m_lock released until test() (run under m_lock) holds, the
    // channel stops or the stop flag is set; at most ms, without limit when
    // ms is negative. m_lock is held again on return, also when a test
    // throws.
    void unlockedWait(const std::function<bool()> &test, int64_t ms)
    {
        struct relock {
            ZEV_namespace::mutex &lock;
            ~relock() { lock.lock(); }
        };
        m_lock.unlock();
        const relock again{m_lock};
        m_wake.waitFor(
            [&] {
                if (!m_running || stopFlag())
                    return true;
                scopedLock<ZEV_namespace::mutex> guard(m_lock);
                return test();
            },
            ms);
    }

    // A slow client: waits with m_lock released until its socket takes
    // more, 100 ms at most, so that an attach or a stop is seen soon. m_lock
    // held, and held again on return.
    void waitForRoom()
    {
        struct relock {
            ZEV_namespace::mutex &lock;
            ~relock() { lock.lock(); }
        };
        const socketOps::tSOCKET socket = m_socket.get();
        m_lock.unlock();
        const relock again{m_lock};
        (void)socketOps::waitForSocket(socket, false, true, 100);
    }

    // m_lock held.
    void closeClient()
    {
        m_socket.reset();
        m_blockedSince = -1;
    }

    ZEV_namespace::mutex m_lock;  // guards the socket, the level and the send buffer
    std::atomic<bool> m_running{true};
    wakeSignal m_wake;  // notified by stop() and attach(), and when the stop flag is set
    socketOps::ownedSocket m_socket;  // the client; guarded by m_lock
    uint64_t m_attaches = 0;          // count of attach() calls; guarded by m_lock
    int64_t m_blockedSince = -1;      // steady ms since when the client takes nothing; -1: it takes; m_lock
    std::vector<std::vector<char>> m_images;
    const std::string m_partHeader;
    int m_level = 0;
    std::unique_ptr<buffer<char, nullLock>> m_send;
};

VUPush::VUPush(const uniString::utf8 &imageDirectory, const uniString::utf8 &imageSuffix,
               const uniString::utf8 &imageMimeType)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    loadChannels(imageDirectory, imageSuffix, imageMimeType);
}

VUPush::~VUPush()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    stopChannels();
}

void VUPush::reload(const uniString::utf8 &imageDirectory, const uniString::utf8 &imageSuffix,
                    const uniString::utf8 &imageMimeType)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    loadChannels(imageDirectory, imageSuffix, imageMimeType);
}

void VUPush::loadChannels(const uniString::utf8 &imageDirectory, const uniString::utf8 &imageSuffix,
                          const uniString::utf8 &imageMimeType)
{
    stopChannels();
    m_left.reset(new impl(0, imageDirectory, imageSuffix, imageMimeType));
    m_left->start();
    m_right.reset(new impl(1, imageDirectory, imageSuffix, imageMimeType));
    m_right->start();
}

void VUPush::stopChannels()
{
    m_left.reset();
    m_right.reset();
}

void VUPush::setLevels(int left, int right)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    if (m_left)
        m_left->setLevel(std::max(left, 0));
    if (m_right)
        m_right->setLevel(std::max(right, 0));
}

// Without a channel the socket closes as the call returns.
void VUPush::attach(impl *channel, socketOps::ownedSocket socket)
{
    if (channel != nullptr)
        channel->attach(std::move(socket));
}

void VUPush::attachLeft(socketOps::ownedSocket socket)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    attach(m_left.get(), std::move(socket));
}

void VUPush::attachRight(socketOps::ownedSocket socket)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    attach(m_right.get(), std::move(socket));
}

void VUPush::detachAll()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    attach(m_left.get(), socketOps::ownedSocket());
    attach(m_right.get(), socketOps::ownedSocket());
}
