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

// The body of the reading thread.
class readLoop {
public:
    readLoop(captureDevice &device, inputRingType &ring, const std::function<bool()> &djActive, int channels)
        : m_device(device), m_ring(ring), m_djActive(djActive),
          m_frameBytes(2 * static_cast<std::size_t>(channels > 0 ? channels : 1)) {}

    void requestStop() { m_running = false; }
    bool ended() const { return m_ended; }

    int operator()() {
        char data[readBytes];
        std::size_t held = 0;  // bytes of a partial frame from the last read
        uint64_t lost = 0;     // bytes lost since the last report
        int64_t lastReport = steadyMilliseconds() - lossReportMs;
        while (m_running) {
            std::size_t deviceLost = 0;
            std::size_t n = 0;
            try {
                n = m_device.read(data + held, readBytes - held, readWaitMs, deviceLost);
            } catch (const std::exception &e) {
                logError(captureLogPrefix + std::string(e.what()));
                // Gives the air back to the other sources.
                captureActiveFlag = false;
                break;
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
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_ended{false};
};

} // namespace

// The open device and its reading thread.
class capture::reader {
public:
    reader(std::unique_ptr<captureDevice> device, inputRingType &ring, const std::function<bool()> &djActive,
           int channels)
        : m_device(std::move(device)), m_thread(*m_device, ring, djActive, channels) {}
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
        std::unique_ptr<reader> r(new reader(std::move(d), m_ring, m_djActive, channels));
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
