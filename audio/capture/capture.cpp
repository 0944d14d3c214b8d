#include "audio/capture/capture.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/threads.h"

std::atomic<bool> captureActiveFlag{false};

namespace {

constexpr std::size_t readBytes = 4096;
constexpr int readWaitMs = 1000;
constexpr int64_t lossReportMs = 1000;
// How far the device may run ahead of real time before it is read no faster
// than real time: enough for the jitter of a card and for what it holds after
// the reader was held up for a moment, small next to the capture ring.
constexpr int64_t aheadLimitMs = 1000;
constexpr int64_t aheadReportMs = 60000;

// The body of the reading thread.
//
// A device is read no faster than real time: what it gives beyond that (a
// file played through alsa-lib's file plugin, which answers every read at
// once) stays in the device, so it costs neither memory nor a processor, and
// that is said at most once a minute. A device that answers at once with
// nothing is asked again only after a read's worth of real time. The part of
// a read that the device claims to have filled is silence where it wrote
// nothing: the file plugin claims whole reads at the end of its input file
// and after a short read from a pipe, and old audio must never go on the air
// again.
class readLoop {
public:
    readLoop(captureDevice &device, inputRingType &ring, const std::function<bool()> &djActive, int sampleRate,
             int channels)
        : m_device(device), m_ring(ring), m_djActive(djActive),
          m_frameBytes(2 * static_cast<std::size_t>(channels > 0 ? channels : 1)),
          m_bytesPerSecond(static_cast<int64_t>(sampleRate > 0 ? sampleRate : 44100) *
                           static_cast<int64_t>(m_frameBytes)) {}

    void requestStop() { m_running = false; }
    bool ended() const { return m_ended; }

    int operator()() {
        char data[readBytes];
        std::size_t held = 0;  // bytes of a partial frame from the last read
        uint64_t lost = 0;     // bytes lost since the last report
        int64_t lastReport = steadyMilliseconds() - lossReportMs;
        // Bytes (in thousandths) the device may still give before it is
        // ahead of real time by more than aheadLimitMs.
        const int64_t creditLimit = m_bytesPerSecond * aheadLimitMs;
        int64_t credit = creditLimit;
        int64_t creditTime = steadyMilliseconds();
        bool ahead = false;  // the device ran ahead since the last report
        int64_t lastAheadReport = steadyMilliseconds() - aheadReportMs;
        const auto stopped = [this] { return !m_running; };
        while (m_running) {
            const int64_t now = steadyMilliseconds();
            credit = std::min(creditLimit, credit + (now - creditTime) * m_bytesPerSecond);
            creditTime = now;
            const std::size_t want = readBytes - held;
            const int64_t wantCredit = static_cast<int64_t>(want) * 1000;
            if (credit < wantCredit) {
                ahead = true;
                sleepMilliseconds((wantCredit - credit + m_bytesPerSecond - 1) / m_bytesPerSecond, stopped);
                continue;
            }
            if (ahead && now - lastAheadReport >= aheadReportMs) {
                logWarning(captureLogPrefix +
                           std::string("The audio device gives audio faster than real time; it is read at real "
                                       "time, and what it holds beyond that waits or is lost in the device"));
                ahead = false;
                lastAheadReport = now;
            }

            std::size_t deviceLost = 0;
            std::size_t n = 0;
            std::memset(data + held, 0, want);
            try {
                n = std::min(want, m_device.read(data + held, want, readWaitMs, deviceLost));
            } catch (const std::exception &e) {
                logError(captureLogPrefix + std::string(e.what()));
                // Gives the air back to the other sources.
                captureActiveFlag = false;
                break;
            }
            credit -= static_cast<int64_t>(n) * 1000;
            if (n == 0 && deviceLost == 0) {
                const int64_t readMs = wantCredit / m_bytesPerSecond;
                const int64_t took = steadyMilliseconds() - now;
                if (took < readMs)
                    sleepMilliseconds(readMs - took, stopped);
            }
            lost += deviceLost;
            held += n;
            const std::size_t whole = held - held % m_frameBytes;
            if (captureActiveFlag && whole > 0) {
                const std::size_t room = m_ring.freeSpace();
                const std::size_t fits = std::min(whole, room - room % m_frameBytes);
                m_ring.write(data, static_cast<uint32_t>(fits));
                lost += whole - fits;
            }
            held -= whole;
            std::memmove(data, data + whole, held);

            if (lost > 0 && m_djActive && m_djActive()) {
                lost = 0;  // nobody drains the ring while a DJ is on air
            } else if (lost > 0 && steadyMilliseconds() - lastReport >= lossReportMs) {
                logWarning(captureLogPrefix + std::string("Processing delay. Audio lost ") + std::to_string(lost) +
                           " bytes");
                lost = 0;
                lastReport = steadyMilliseconds();
            }
        }
        m_ended = true;
        return 0;
    }

private:
    captureDevice &m_device;
    inputRingType &m_ring;
    const std::function<bool()> &m_djActive;
    const std::size_t m_frameBytes;
    const int64_t m_bytesPerSecond;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_ended{false};
};

} // namespace

// The open device and its reading thread.
class capture::reader {
public:
    reader(std::unique_ptr<captureDevice> device, inputRingType &ring, const std::function<bool()> &djActive,
           int sampleRate, int channels)
        : m_device(std::move(device)), m_thread(*m_device, ring, djActive, sampleRate, channels) {}
    ~reader() {
        m_thread.requestStop();
        if (m_thread.started())
            m_thread.join();
        m_device->close();
    }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    void start() { m_thread.start(); }
    bool ended() const { return m_thread.ended(); }

private:
    std::unique_ptr<captureDevice> m_device;
    Tthread<readLoop> m_thread;
};

capture::capture(inputRingType &ring, std::function<bool()> djActive, deviceMaker makeDevice)
    : m_ring(ring), m_djActive(std::move(djActive)), m_makeDevice(std::move(makeDevice)) {}

capture::~capture() { stop(); }

bool capture::running() const { return m_reader != nullptr && !m_reader->ended(); }

bool capture::start(const std::string &device, const std::string &input, int sampleRate, int channels) {
    if (device != m_device || input != m_input || sampleRate != m_sampleRate || channels != m_channels ||
        (m_reader && m_reader->ended()))
        stop();
    m_device = device;
    m_input = input;
    m_sampleRate = sampleRate;
    m_channels = channels;
    if (m_reader)
        return true;

    const std::string name = captureDeviceName(device);
    logInfo(captureLogPrefix + std::string("Opening audio device ") + ZEV_logger::cleanLogText(name));
    try {
        std::unique_ptr<captureDevice> d = m_makeDevice(name);
        d->open(name);
        d->selectInput(input);
        d->setFormat();
        d->setChannels(channels);
        d->setSpeed(sampleRate);
        std::unique_ptr<reader> r(new reader(std::move(d), m_ring, m_djActive, sampleRate, channels));
        // Set only now: a device that fails never makes capture the source.
        captureActiveFlag = true;
        r->start();
        m_reader = std::move(r);
        return true;
    } catch (const std::exception &e) {
        logError(captureLogPrefix + ZEV_logger::cleanLogText(e.what()));
    } catch (...) {
        logError(captureLogPrefix + std::string("Unknown exception"));
    }
    captureActiveFlag = false;
    return false;
}

void capture::stop() {
    if (!m_reader)
        return;
    captureActiveFlag = false;
    m_reader.reset();
}
