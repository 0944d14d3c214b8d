#include "audio/capture/capture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <pthread.h>
#ifdef _WIN32
#include <objbase.h>
#endif

#include "audio/liveAudioMeter.h"
#include "foundation/clock.h"
#include "foundation/logger.h"
#include "foundation/threads.h"
#include "foundation/wakeSignal.h"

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
// A stop wakes a reading thread held in the device (a named pipe without a
// writer blocks in open, one whose writer never writes in read) this often,
// for at most this long; after that it waits for the thread as it is.
constexpr int wakeEveryMs = 20;
constexpr int64_t wakeForMs = 10000;
// Capture on the air that puts no audio at all into the ring for this long
// gives the air back, and then stays off for at least this long before its
// audio takes it again: the live sources' numbers (liveAudioMeter), so that
// capture keeps and loses the air as a DJ or a relay does. The whole window
// without audio, rather than under half of real time over it, because the
// reader passes on whatever the device gives at real time or not at all: a
// card gives its audio at its own clock's pace, and a device that stalls
// (a hung driver, a pipe whose writer stopped writing) gives nothing.
constexpr int64_t stallMs = liveAudioMeter::windowMs;
constexpr int64_t offAfterStallMs = liveAudioMeter::offAfterGiveBackMs;

#ifndef _WIN32
// The signal that wakes the reading thread out of a blocking system call.
// It is none of the service signals (which every worker thread blocks, and
// which only the signal thread takes), and it is sent to the reading thread
// alone. Its handler does nothing and is installed without SA_RESTART, so a
// blocking open() or read() in the device returns EINTR. Installed once for
// the process, the first time a capture starts.
int readerWakeSignal() {
    static const int signalNumber = [] {
        const int number = SIGRTMIN;
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(number, &action, nullptr);
        return number;
    }();
    return signalNumber;
}
#endif

#ifdef _WIN32
// COM on the reading thread for its life: the DirectShow device makes its
// objects (the device list, the graph) on the thread that opens it, and
// the program's main thread has an apartment of its own.
class threadComApartment {
public:
    threadComApartment() : m_started(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~threadComApartment() {
        if (m_started)
            ::CoUninitialize();
    }
    threadComApartment(const threadComApartment &) = delete;
    threadComApartment &operator=(const threadComApartment &) = delete;

private:
    const bool m_started;
};
#endif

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
    readLoop(captureDevice &device, inputRingType &ring, const std::function<bool()> &djActive, std::string name,
             std::string input, int sampleRate, int channels)
        : m_device(device), m_ring(ring), m_djActive(djActive), m_name(std::move(name)), m_input(std::move(input)),
          m_sampleRate(sampleRate), m_channels(channels),
          m_frameBytes(2 * static_cast<std::size_t>(channels > 0 ? channels : 1)),
          m_bytesPerSecond(static_cast<int64_t>(sampleRate > 0 ? sampleRate : 44100) *
                           static_cast<int64_t>(m_frameBytes)) {}

    void requestStop() {
        m_running = false;
        m_airChanged.notify();
    }
    bool ended() const { return m_ended; }

    // The body of the air watch, a thread of its own beside the reading
    // thread (which can be held inside the device, unable to notice
    // anything): while this capture has the air and the ring got no audio
    // for stallMs, it gives the air back. Off the air it waits for capture
    // to take it; on the air, for the moment the audio would be too old,
    // on the process clock (in slices of real time, so that a test's clock
    // moves it). Ends with requestStop.
    void watchAir() {
        uint64_t takesSeen = 0;
        for (;;) {
            int64_t waitMs = -1;
            {
                std::lock_guard<std::mutex> g(m_airLock);
                if (!m_running)
                    return;
                takesSeen = m_takes;
                if (m_air == air::on && captureActiveFlag) {
                    const int64_t now = steadyMilliseconds();
                    if (now - m_lastAudioMs >= stallMs) {
                        captureActiveFlag = false;
                        m_air = air::stalled;
                        m_stalledAtMs = now;
                        logWarning(captureLogPrefix + std::string("The audio device has given no audio for ") +
                                   std::to_string(stallMs / 1000) +
                                   " seconds; the air goes back to the other sources until it gives audio again");
                        continue;
                    }
                    waitMs = processClock().realWaitSlice(m_lastAudioMs + stallMs - now);
                }
            }
            m_airChanged.waitFor([this, takesSeen] { return !m_running || m_takes != takesSeen; }, waitMs);
        }
    }

    // Sends the wake signal to the reading thread until it has ended, every
    // wakeEveryMs for at most wakeForMs: a signal that comes just before the
    // thread enters a blocking call is lost, the next one is not. Call after
    // requestStop. (Windows has no such signal: the devices there wait a
    // bounded time.)
    void wakeUntilEnded() {
#ifndef _WIN32
        const int signalNumber = readerWakeSignal();
#endif
        const int64_t start = steadyMilliseconds();
        std::unique_lock<std::mutex> g(m_endLock);
        while (!m_ended && steadyMilliseconds() - start < wakeForMs) {
#ifndef _WIN32
            if (m_threadKnown)
                pthread_kill(m_thread, signalNumber);
#endif
            m_endChanged.wait_for(g, std::chrono::milliseconds(wakeEveryMs), [this] { return m_ended.load(); });
        }
        if (!m_ended)
            logWarning(captureLogPrefix + std::string("The audio device does not let go of the capture thread; "
                                                      "waiting for it"));
    }

    int operator()() {
        m_thread = pthread_self();
        m_threadKnown = true;
#ifndef _WIN32
        readerWakeSignal();
#else
        const threadComApartment com;
#endif
        if (openDevice())
            readDevice();
#ifdef _WIN32
        // Its objects go with the apartment they were made in.
        try {
            m_device.close();
        } catch (...) {
        }
#endif
        std::lock_guard<std::mutex> g(m_endLock);
        m_ended = true;
        m_endChanged.notify_all();
        return 0;
    }

private:
    // Opens and sets up the device; a failure is logged (unless a stop
    // asked for it) and gives false.
    bool openDevice() {
        try {
            m_device.open(m_name);
            m_device.selectInput(m_input);
            m_device.setFormat();
            m_device.setChannels(m_channels);
            m_device.setSpeed(m_sampleRate);
            return m_running;
        } catch (const std::exception &e) {
            if (m_running)
                logError(captureLogPrefix + ZEV_logger::cleanLogText(e.what()));
        } catch (...) {
            if (m_running)
                logError(captureLogPrefix + std::string("Unknown exception"));
        }
        return false;
    }

    // Puts whole frames the device gave into the ring if capture may have
    // the air, and gives how many did not fit (all of them when it may
    // not): before its first audio, unless a stop came; on the air, while
    // the flag is set (a stop clears it); after the air watch gave the air
    // back, once offAfterStallMs have passed since. Capture takes the air
    // (the flag) with its first audio, and with its first audio after the
    // air watch gave it back; the audio is in the ring by then. One step
    // under the air's lock, so the watch cannot give the air back between
    // the test and the write.
    std::size_t deliver(const char *data, std::size_t whole) {
        std::lock_guard<std::mutex> g(m_airLock);
        bool may = false;
        switch (m_air) {
        case air::never:
            may = m_running;
            break;
        case air::on:
            may = captureActiveFlag;
            break;
        case air::stalled:
            may = m_running && steadyMilliseconds() - m_stalledAtMs >= offAfterStallMs;
            break;
        }
        if (!may)
            return 0;
        const std::size_t room = m_ring.freeSpace();
        const std::size_t fits = std::min(whole, room - room % m_frameBytes);
        m_ring.write(data, static_cast<uint32_t>(fits));
        m_lastAudioMs = steadyMilliseconds();
        if (m_air != air::on) {
            if (m_air == air::stalled)
                logInfo(captureLogPrefix + std::string("The audio device gives audio again; capture takes the air"));
            m_air = air::on;
            captureActiveFlag = true;
            ++m_takes;
            m_airChanged.notify();
        }
        return whole - fits;
    }

    // Reads until a stop or a read error. Capture takes the air (the flag)
    // only once the device has given its first whole frames, which are in
    // the ring by then: a device that gives nothing never takes it.
    void readDevice() {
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
                // A stop interrupts a blocking read; that is no error.
                if (m_running)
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
            if (whole > 0)
                lost += deliver(data, whole);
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
    }

    captureDevice &m_device;
    inputRingType &m_ring;
    const std::function<bool()> &m_djActive;
    const std::string m_name;
    const std::string m_input;
    const int m_sampleRate;
    const int m_channels;
    const std::size_t m_frameBytes;
    const int64_t m_bytesPerSecond;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_ended{false};
    std::mutex m_endLock;
    std::condition_variable m_endChanged;
    pthread_t m_thread{};
    std::atomic<bool> m_threadKnown{false};

    // Where capture stands with the air: no audio yet, on the air (while the
    // flag is set), or given back by the air watch.
    enum class air { never, on, stalled };
    std::mutex m_airLock;  // guards the four below and their changes of the flag
    air m_air = air::never;
    int64_t m_lastAudioMs = 0;   // when audio last went into the ring
    int64_t m_stalledAtMs = 0;   // when the air watch gave the air back
    std::atomic<uint64_t> m_takes{0};  // times capture took the air
    wakeSignal m_airChanged;     // capture took the air, or a stop came
};

// Runs the air watch of a reading thread's body.
class airWatch {
public:
    explicit airWatch(readLoop &loop) : m_loop(loop) {}
    int operator()() {
        m_loop.watchAir();
        return 0;
    }

private:
    readLoop &m_loop;
};

} // namespace

// The device and its reading thread, which opens, sets up and reads it.
class capture::reader {
public:
    reader(std::unique_ptr<captureDevice> device, inputRingType &ring, const std::function<bool()> &djActive,
           const std::string &name, const std::string &input, int sampleRate, int channels)
        : m_device(std::move(device)), m_thread(*m_device, ring, djActive, name, input, sampleRate, channels),
          m_watch(static_cast<readLoop &>(m_thread)) {}
    ~reader() {
        m_device->stopAsked();
        m_thread.requestStop();
        if (m_watch.started())
            m_watch.join();
        if (m_thread.started()) {
            m_thread.wakeUntilEnded();
            m_thread.join();
        }
        m_device->close();
    }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    // The reading thread, then its air watch.
    void start() {
        m_thread.start();
        m_watch.start();
    }
    bool ended() const { return m_thread.ended(); }

private:
    std::unique_ptr<captureDevice> m_device;
    Tthread<readLoop> m_thread;
    Tthread<airWatch> m_watch;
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
        std::unique_ptr<reader> r(
            new reader(m_makeDevice(name), m_ring, m_djActive, name, input, sampleRate, channels));
        r->start();
        m_reader = std::move(r);
        return true;
    } catch (const std::exception &e) {
        logError(captureLogPrefix + ZEV_logger::cleanLogText(e.what()));
    } catch (...) {
        logError(captureLogPrefix + std::string("Unknown exception"));
    }
    return false;
}

void capture::stop() {
    if (!m_reader)
        return;
    captureActiveFlag = false;
    m_reader.reset();
    // The thread may have delivered its first audio after the line above.
    captureActiveFlag = false;
}
