// Sound-card capture on a scripted device: set-up failures, one thread per
// setting, read errors and stalls on the air giving the air back, bounded
// stops, alsa-lib's messages after a stop, losses when the
// ring is full, whole frames only in the ring, devices faster than real time
// or answering at once with nothing, and reads a device claims but never
// filled.

#include "audio/capture/capture.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "audio/capture/alsaCaptureDevice.h"
#endif
#include "foundation/clock.h"
#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

// What the fake device does, shared with the test after capture owns it.
struct deviceScript {
    std::string openError;   // thrown by open when set
    int onlyRate = 0;        // the one rate the device takes; 0: any
    int onlyChannels = 0;    // the one channel count; 0: any
    bool otherFormat = false;
    std::string input;       // the input the device was told to record from

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> reads;  // handed out in order, one read each
    bool readError = false;         // once the reads are gone: fail
    // Once the reads are gone, every read answers at once: with as much as
    // asked ('x' bytes) when endless, with nothing when instantEmpty.
    bool endless = false, instantEmpty = false;
    // Reads that return their whole length without writing a byte, as
    // alsa-lib's file plugin does at the end of its input file.
    int claimedReads = 0;
    // Once the reads are gone, a read blocks until more come or this is
    // cleared, as a device held in the kernel does; inRead: a read waits.
    bool blockReads = false, inRead = false;
    uint64_t reads_ = 0, given = 0;  // reads asked for, bytes handed out
    int opens = 0, closes = 0;
    int longestWaitMs = 0;

    void feed(const std::string &bytes) {
        std::lock_guard<std::mutex> g(lock);
        reads.push_back(bytes);
        changed.notify_all();
    }
    void failReads() {
        std::lock_guard<std::mutex> g(lock);
        readError = true;
        changed.notify_all();
    }
    int waitedMs() {
        std::lock_guard<std::mutex> g(lock);
        return longestWaitMs;
    }
    bool drained() {
        std::lock_guard<std::mutex> g(lock);
        return reads.empty() && claimedReads == 0;
    }
    template <typename T>
    T get(const T &field) {
        std::lock_guard<std::mutex> g(lock);
        return field;
    }
};

class fakeDevice : public captureDevice {
public:
    explicit fakeDevice(std::shared_ptr<deviceScript> s) : m_s(std::move(s)) {}
    void open(const std::string &device) override {
        std::lock_guard<std::mutex> g(m_s->lock);
        if (!m_s->openError.empty())
            throw std::runtime_error("Error opening audio device " + device + " " + m_s->openError);
        ++m_s->opens;
    }
    void selectInput(const std::string &input) override {
        std::lock_guard<std::mutex> g(m_s->lock);
        m_s->input = input;
    }
    void setFormat() override {
        if (m_s->otherFormat)
            throw std::runtime_error("Audio card does not support 16 bit little endian data");
    }
    void setChannels(int channels) override {
        if (m_s->onlyChannels != 0 && channels != m_s->onlyChannels)
            throw std::runtime_error("Audio device does not support " + std::to_string(channels) + " channels ");
    }
    void setSpeed(int rate) override {
        if (m_s->onlyRate != 0 && rate != m_s->onlyRate)
            throw std::runtime_error("Audio device does not support sample rate " + std::to_string(rate));
    }
    std::size_t read(char *data, std::size_t length, int timeoutMs, std::size_t &lost) override {
        lost = 0;
        std::unique_lock<std::mutex> g(m_s->lock);
        m_s->longestWaitMs = std::max(m_s->longestWaitMs, timeoutMs);
        ++m_s->reads_;
        if (m_s->reads.empty() && m_s->claimedReads > 0) {
            --m_s->claimedReads;
            m_s->changed.notify_all();
            return length;
        }
        if (m_s->reads.empty() && m_s->endless) {
            std::fill(data, data + length, 'x');
            m_s->given += length;
            return length;
        }
        if (m_s->reads.empty() && m_s->instantEmpty)
            return 0;
        if (m_s->blockReads) {
            m_s->inRead = true;
            m_s->changed.notify_all();
            m_s->changed.wait(g, [&] { return !m_s->reads.empty() || !m_s->blockReads; });
            m_s->inRead = false;
        }
        // A stalled card: nothing comes until the wait runs out.
        m_s->changed.wait_for(g, std::chrono::milliseconds(timeoutMs),
                              [&] { return !m_s->reads.empty() || m_s->readError || m_s->claimedReads > 0; });
        if (m_s->reads.empty()) {
            if (m_s->readError)
                throw std::runtime_error("Input/output error");
            return 0;
        }
        std::string &front = m_s->reads.front();
        const std::size_t n = std::min(length, front.size());
        front.copy(data, n);
        front.erase(0, n);
        m_s->given += n;
        if (front.empty())
            m_s->reads.pop_front();
        m_s->changed.notify_all();
        return n;
    }
    void close() override {
        std::lock_guard<std::mutex> g(m_s->lock);
        if (!m_closed)
            ++m_s->closes;
        m_closed = true;
    }

private:
    std::shared_ptr<deviceScript> m_s;
    bool m_closed = false;
};

struct rig {
    std::shared_ptr<deviceScript> script = std::make_shared<deviceScript>();
    inputRingType ring;
    std::atomic<bool> dj{false};
    capture cap;

    explicit rig(uint32_t ringBytes = 65536)
        : ring(ringBytes), cap(ring, [this] { return dj.load(); }, [this](const std::string &) {
              return std::unique_ptr<captureDevice>(new fakeDevice(script));
          }) {}
    ~rig() {
        release();
        captureActiveFlag = false;
    }
    // Lets reads held by blockReads go (a stop cannot wake them).
    void release() {
        std::lock_guard<std::mutex> g(script->lock);
        script->blockReads = false;
        script->changed.notify_all();
    }
    // Whether the reader waits in a read with nothing fed left.
    bool readerWaits() {
        std::lock_guard<std::mutex> g(script->lock);
        return script->inRead && script->reads.empty();
    }

    std::string ringBytes() {
        std::string out(ring.stored(), '\0');
        ring.read(&out[0], static_cast<uint32_t>(out.size()));
        return out;
    }
};

TEST(captureTest, aDeviceThatRefusesTheSetUpLeavesCaptureOffWithItsText) {
    struct row {
        std::function<void(deviceScript &)> script;
        std::string line;
    };
    const std::vector<row> rows = {
        {[](deviceScript &s) { s.onlyRate = 48000; },
         "[captureUnix] Audio device does not support sample rate 44100"},
        {[](deviceScript &s) { s.onlyChannels = 1; }, "[captureUnix] Audio device does not support 2 channels "},
        {[](deviceScript &s) { s.otherFormat = true; },
         "[captureUnix] Audio card does not support 16 bit little endian data"},
        {[](deviceScript &s) { s.openError = "No such file or directory"; },
         "[captureUnix] Error opening audio device hw:9 No such file or directory"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        testsupport::LogCapture log;
        rig t;
        r.script(*t.script);
        // The device is opened on the reading thread, which says why it
        // failed and ends.
        EXPECT_TRUE(t.cap.start("hw:9", "", 44100, 2));
        ASSERT_TRUE(log.waitFor("E\tmsg:" + r.line));
        ASSERT_TRUE(testsupport::waitUntil([&] { return !t.cap.running(); }));
        EXPECT_FALSE(captureActiveFlag);
        log.flush();
        EXPECT_TRUE(log.contains("I\tmsg:[captureUnix] Opening audio device hw:9"));
    }
}

TEST(captureTest, oneThreadPerSettingAndANewSettingReopensTheDevice) {
    testsupport::LogCapture log;
    rig t;
    ASSERT_TRUE(t.cap.start("", "", 44100, 2));
    t.script->feed(std::string(4, 'a'));
    ASSERT_TRUE(testsupport::waitUntil([] { return captureActiveFlag.load(); }));
    EXPECT_TRUE(t.cap.start("", "", 44100, 2));
    EXPECT_EQ(t.script->get(t.script->opens), 1);
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[captureUnix] Opening audio device default"));

    ASSERT_TRUE(t.cap.start("", "", 48000, 2));
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.script->get(t.script->opens) == 2; }));
    EXPECT_EQ(t.script->get(t.script->closes), 1);
    // The fake stalls in every read: reads never wait longer than a second,
    // so a stalled card cannot hold the stop.
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.script->waitedMs() > 0; }));
    t.cap.stop();
    EXPECT_FALSE(captureActiveFlag);
    EXPECT_EQ(t.script->closes, 2);
    EXPECT_LE(t.script->waitedMs(), 1000);

    // Another input is another setting, and reaches the device.
    ASSERT_TRUE(t.cap.start("", "Line In", 48000, 2));
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.script->get(t.script->opens) == 3; }));
    EXPECT_EQ(t.script->get(t.script->input), "Line In");
}

TEST(captureTest, aReadErrorGivesTheAirBackAndTheNextStartReopens) {
    testsupport::LogCapture log;
    rig t;
    ASSERT_TRUE(t.cap.start("", "", 44100, 2));
    t.script->feed(std::string(4, 'a'));
    ASSERT_TRUE(testsupport::waitUntil([] { return captureActiveFlag.load(); }));
    t.script->failReads();
    ASSERT_TRUE(log.waitFor("E\tmsg:[captureUnix] Input/output error"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return !t.cap.running(); }));
    EXPECT_FALSE(captureActiveFlag);

    {
        std::lock_guard<std::mutex> g(t.script->lock);
        t.script->readError = false;
    }
    EXPECT_TRUE(t.cap.start("", "", 44100, 2));
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.script->get(t.script->opens) == 2; }));
    t.script->feed(std::string(4, 'a'));
    EXPECT_TRUE(testsupport::waitUntil([] { return captureActiveFlag.load(); }));
}

// A device that opens and then gives nothing, stalled or answering at once
// with nothing: capture never takes the air, whatever the time; its first
// audio takes it, and is in the ring by then.
TEST(captureTest, captureTakesTheAirOnlyWithItsFirstAudio) {
    for (const bool instant : {false, true}) {
        SCOPED_TRACE(instant ? "nothing, at once" : "stalled");
        rig t;
        t.script->instantEmpty = instant;
        ASSERT_TRUE(t.cap.start("", "", 44100, 2));
        ASSERT_TRUE(testsupport::waitUntil([&] { return t.script->get(t.script->reads_) >= 3; }));
        EXPECT_FALSE(captureActiveFlag);
        EXPECT_TRUE(t.cap.running());
        EXPECT_EQ(t.ring.stored(), 0u);
        t.script->feed(std::string(8, 'a'));
        ASSERT_TRUE(testsupport::waitUntil([] { return captureActiveFlag.load(); }));
        EXPECT_EQ(t.ringBytes(), std::string(8, 'a'));
        t.cap.stop();
        EXPECT_FALSE(captureActiveFlag);
    }
}

// A device that stops giving audio while capture has the air, held in its
// read (where the reader can notice nothing): capture gives the air back
// once the ring got no audio for 10 s, with one line; audio within 5 s of
// that does not take it again, audio after that does (and is in the ring by
// then), and the next stall counts from that audio.
TEST(captureTest, aDeviceThatStallsOnTheAirGivesItBackAndItsAudioTakesItAgain) {
    testsupport::LogCapture log;
    manualClock clock;
    scopedClock useIt(clock);
    rig t;
    t.script->blockReads = true;
    ASSERT_TRUE(t.cap.start("", "", 44100, 2));
    t.script->feed(std::string(8, 'a'));
    ASSERT_TRUE(testsupport::waitUntil([] { return captureActiveFlag.load(); }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.readerWaits(); }));
    EXPECT_EQ(t.ringBytes(), std::string(8, 'a'));
    clock.advance(9999);
    EXPECT_TRUE(captureActiveFlag);
    clock.advance(1);
    ASSERT_TRUE(testsupport::waitUntil([] { return !captureActiveFlag.load(); }))
        << "a stalled device kept the air";
    const std::string gaveBack = "W\tmsg:[captureUnix] The audio device has given no audio for 10 seconds";
    EXPECT_TRUE(log.waitFor(gaveBack));
    EXPECT_TRUE(t.cap.running());

    // At once after the give-back: lost, the air stays with the others.
    t.script->feed(std::string(8, 'c'));
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.readerWaits(); }));
    EXPECT_FALSE(captureActiveFlag);
    EXPECT_EQ(t.ring.stored(), 0u);

    clock.advance(5000);
    t.script->feed(std::string(8, 'd'));
    ASSERT_TRUE(testsupport::waitUntil([] { return captureActiveFlag.load(); }));
    EXPECT_EQ(t.ringBytes(), std::string(8, 'd'));
    EXPECT_TRUE(log.waitFor("I\tmsg:[captureUnix] The audio device gives audio again; capture takes the air"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.readerWaits(); }));

    // The next stall: the air goes back 10 s after the audio 'd', not earlier.
    const int64_t audioAt = clock.steadyMilliseconds();
    int64_t clearAt = 0;
    for (int i = 0; i < 100 && clearAt == 0; ++i) {
        clock.advance(1000);
        if (testsupport::waitUntil([] { return !captureActiveFlag.load(); }, std::chrono::milliseconds(50)))
            clearAt = clock.steadyMilliseconds();
    }
    ASSERT_NE(clearAt, 0) << "the second stall kept the air";
    EXPECT_GE(clearAt - audioAt, 10000);
    t.release();
    t.cap.stop();
    EXPECT_FALSE(captureActiveFlag);
    log.flush();
    EXPECT_EQ(log.count(gaveBack), 2u);
}

#ifndef _WIN32
// A device that blocks in the system call itself, as alsa-lib's file plugin
// does on a named pipe: in open() while the pipe has no writer, in read()
// while its writer stays open and silent.
class fifoDevice : public captureDevice {
public:
    // calls counts the opens and reads begun.
    explicit fifoDevice(std::atomic<int> &calls) : m_calls(calls) {}
    ~fifoDevice() override { close(); }
    void open(const std::string &path) override {
        ++m_calls;
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            throw std::runtime_error("Error opening audio device " + path + " " + std::strerror(errno));
    }
    void setFormat() override {}
    void setChannels(int) override {}
    void setSpeed(int) override {}
    std::size_t read(char *data, std::size_t length, int, std::size_t &lost) override {
        lost = 0;
        ++m_calls;
        const ssize_t n = ::read(m_fd, data, length);
        if (n < 0)
            throw std::runtime_error(std::strerror(errno));
        return static_cast<std::size_t>(n);
    }
    void close() override {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    std::atomic<int> &m_calls;
    int m_fd = -1;
};

TEST(captureTest, aStopEndsAReaderHeldInABlockingOpenOrRead) {
    for (const bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "blocked in read: a silent writer" : "blocked in open: no writer");
        testsupport::LogCapture log;
        testsupport::TempDir dir;
        const std::string fifo = dir.file("pipe");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // The test's own end, opened for reading and writing so that it
        // never blocks: a writer that stays open and never writes.
        int writerFd = writer ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
        std::atomic<int> calls{0};
        inputRingType ring(65536);
        std::atomic<bool> started{false}, stopped{false};
        {
            capture cap(ring, [] { return false; }, [&](const std::string &) {
                return std::unique_ptr<captureDevice>(new fifoDevice(calls));
            });
            // Start and stop run on a thread of their own, so that a reader
            // that holds them fails this test instead of hanging it.
            std::thread owner([&] {
                started = cap.start(fifo, "", 44100, 2);
                // The open, or the open and a read, begun.
                (void)testsupport::waitUntil([&] { return calls.load() >= (writer ? 2 : 1); });
                cap.stop();
                stopped = true;
            });
            const bool startReturned = testsupport::waitUntil([&] { return started.load(); });
            const bool stopReturned = testsupport::waitUntil([&] { return stopped.load(); });
            EXPECT_TRUE(startReturned) << "the start waited for the device";
            EXPECT_TRUE(stopReturned) << "the stop waited for the device";
            EXPECT_FALSE(captureActiveFlag);
            if (!stopReturned) {
                // Frees the held reader: a writer that writes and closes.
                if (writerFd < 0)
                    writerFd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
                ASSERT_EQ(::write(writerFd, "abcd", 4), 4);
                ::close(writerFd);
                writerFd = -1;
            }
            owner.join();
        }
        if (writerFd >= 0)
            ::close(writerFd);
        log.flush();
        EXPECT_FALSE(log.contains("E\tmsg:")) << "a stop is no device error";
    }
}
#endif

TEST(captureTest, onlyWholeFramesReachTheRingWhateverTheReadSizes) {
    rig t;
    std::string pcm;
    for (int i = 0; i < 64; ++i)
        pcm += static_cast<char>(i);
    ASSERT_TRUE(t.cap.start("", "", 44100, 2));
    std::vector<std::size_t> sizes = {3, 5, 1, 7, 2, 6, 4, 9, 11, 16};
    std::size_t at = 0;
    std::string received;
    for (std::size_t n : sizes) {
        t.script->feed(pcm.substr(at, n));
        at += n;
        ASSERT_TRUE(testsupport::waitUntil([&] { return t.script->drained(); }));
        ASSERT_EQ(t.ring.stored() % 4, 0u) << "after " << at << " bytes";
        received += t.ringBytes();
    }
    t.cap.stop();
    received += t.ringBytes();
    EXPECT_EQ(received, pcm.substr(0, at - at % 4));
}

TEST(captureTest, aFullRingLosesWholeFramesAndSaysSoUnlessADJIsOnAir) {
    for (const bool dj : {false, true}) {
        SCOPED_TRACE(dj ? "DJ on air" : "no DJ");
        testsupport::LogCapture log;
        rig t(4096);
        t.dj = dj;
        ASSERT_TRUE(t.cap.start("", "", 44100, 2));
        // 4096 fit, then 1000 + 1001 (one partial frame held back) do not.
        t.script->feed(std::string(4096, 'a'));
        t.script->feed(std::string(1000, 'b'));
        t.script->feed(std::string(1001, 'c'));
        ASSERT_TRUE(testsupport::waitUntil([&] { return t.script->drained(); }));
        t.cap.stop();
        EXPECT_EQ(t.ringBytes(), std::string(4096, 'a'));
        log.flush();
        if (dj) {
            EXPECT_FALSE(log.contains("Processing delay"));
        } else {
            // The first loss is reported at once, the rest within the second
            // after it; either way 2000 bytes in all.
            std::size_t reported = 0;
            for (const std::string &l : log.lines()) {
                const std::string head = "W\tmsg:[captureUnix] Processing delay. Audio lost ";
                if (l.compare(0, head.size(), head) == 0)
                    reported += std::stoul(l.substr(head.size()));
            }
            EXPECT_LE(reported, 2000u);
            EXPECT_GE(reported, 1000u);
        }
    }
}

// The lines of the log that start with text.
std::size_t linesStarting(const testsupport::LogCapture &log, const std::string &text) {
    std::size_t n = 0;
    for (const std::string &l : log.lines())
        n += l.compare(0, text.size(), text) == 0 ? 1 : 0;
    return n;
}

TEST(captureTest, aReadTheDeviceClaimsButNeverFilledIsSilenceNotOldAudio) {
    rig t;
    ASSERT_TRUE(t.cap.start("", "", 44100, 2));
    t.script->feed(std::string(4096, 'a'));
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.ring.stored() == 4096; }));
    {
        std::lock_guard<std::mutex> g(t.script->lock);
        t.script->claimedReads = 3;
        t.script->changed.notify_all();
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return t.script->drained(); }));
    t.cap.stop();
    const std::string got = t.ringBytes();
    EXPECT_EQ(got.size(), 4 * 4096u);
    EXPECT_EQ(got.substr(0, 4096), std::string(4096, 'a'));
    EXPECT_EQ(got.find_first_not_of('\0', 4096), std::string::npos) << "old audio went on the air again";
}

// A device that answers every read at once, with audio or with nothing, on a
// clock whose time passes only while the reader waits: the reader keeps to
// real time (the device gives at most a second beyond it) and says once
// a minute that the device runs ahead.
TEST(captureTest, aDeviceThatAnswersAtOnceIsReadAtRealTime) {
    for (const bool withAudio : {true, false}) {
        SCOPED_TRACE(withAudio ? "faster than real time" : "nothing, at once");
        testsupport::LogCapture log;
        manualClock clock;
        clock.setAutoAdvance(true);
        scopedClock useIt(clock);
        rig t(1048576);
        (withAudio ? t.script->endless : t.script->instantEmpty) = true;
        const int64_t start = clock.steadyMilliseconds();
        ASSERT_TRUE(t.cap.start("", "", 44100, 2));
        ASSERT_TRUE(testsupport::waitUntil([&] { return clock.steadyMilliseconds() - start >= 150000; }))
            << "the reader never waits: " << t.script->get(t.script->reads_) << " reads";
        t.cap.stop();
        const int64_t elapsed = clock.steadyMilliseconds() - start;
        const uint64_t bytesPerSecond = 44100 * 4;
        const uint64_t reads = t.script->get(t.script->reads_), given = t.script->get(t.script->given);
        log.flush();
        const std::size_t aheadLines = linesStarting(log, "W\tmsg:[captureUnix] The audio device gives audio faster");
        if (withAudio) {
            EXPECT_LE(given, bytesPerSecond * static_cast<uint64_t>(elapsed) / 1000 + bytesPerSecond + 4096);
            EXPECT_GE(given, bytesPerSecond * static_cast<uint64_t>(elapsed - 1000) / 1000);
            // At the start, and once in each minute after.
            EXPECT_GE(aheadLines, 2u);
            EXPECT_LE(aheadLines, static_cast<std::size_t>(elapsed / 60000 + 1));
            // The ring overflows (nobody drains it here), said once a second
            // at most.
            EXPECT_LE(linesStarting(log, "W\tmsg:[captureUnix] Processing delay"),
                      static_cast<std::size_t>(elapsed / 1000 + 1));
        } else {
            // A read's worth of real time (4096 bytes, 23 ms) between asks.
            EXPECT_LE(reads, static_cast<uint64_t>(elapsed) / 23 + 2);
            EXPECT_EQ(aheadLines, 0u);
            EXPECT_EQ(t.ring.stored(), 0u);
        }
    }
}

#ifndef _WIN32
// alsa-lib says some things with every read (the file plugin at the end of
// its input file): they reach the log through its rate limit.
TEST(captureTest, alsaLibMessagesGoThroughTheLogsRateLimit) {
    testsupport::LogCapture log;
    const alsaCaptureDevice device;  // sets alsa-lib's message handler
    for (int i = 0; i < 1000; ++i)
        snd_lib_error(__FILE__, __LINE__, "snd_pcm_areas_copy", 0, "invalid frames %d", 0);
    ASSERT_TRUE(log.waitFor("similar lines suppressed"));
    log.flush();
    // Five a second; the calls may straddle two seconds.
    const std::size_t written = log.count("W\tmsg:[captureUnix] ALSA snd_pcm_areas_copy: invalid frames 0");
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 10u);
}

// A stop wakes the reading thread out of the device with a signal, and the
// file plugin complains about the interrupted call: alsa-lib's messages on
// the device's thread stay out of the log once a stop was asked; those on
// other threads, and those before the stop, are logged as ever.
TEST(captureTest, alsaLibMessagesAfterAStopWasAskedAreNotLogged) {
    testsupport::LogCapture log;
    // A second of the log's rate limit of its own, whatever tests came before.
    manualClock clock;
    scopedClock useIt(clock);
    clock.advance(5000);
    alsaCaptureDevice device;
    device.open("null");  // alsa-lib's null PCM: this thread is the device's
    const auto say = [](const char *what) {
        snd_lib_error(__FILE__, __LINE__, "snd_pcm_file_open", -EINTR, "open %s for reading failed", what);
    };
    say("before");
    device.stopAsked();
    say("after");
    std::thread other([&] { say("elsewhere"); });
    other.join();
    ASSERT_TRUE(log.waitFor("for reading failed (Interrupted system call)"));
    log.flush();
    EXPECT_TRUE(log.contains("W\tmsg:[captureUnix] ALSA snd_pcm_file_open: open before for reading failed"));
    EXPECT_TRUE(log.contains("W\tmsg:[captureUnix] ALSA snd_pcm_file_open: open elsewhere for reading failed"));
    EXPECT_FALSE(log.contains("open after for reading failed"));
}
#endif

} // namespace
