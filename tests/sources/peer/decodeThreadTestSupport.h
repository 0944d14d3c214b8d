#pragma once
// A rig for the decode thread tests: a real playlist manager over a list in a
// temporary folder, the real DSP manager, link and source and endpoint
// manager, the live input rings behind the process live routes, a fake
// encoder that counts the PCM it takes from the link (and can be held), and
// a fake endpoint that records every published title with the PCM count at
// that moment.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/decode.h"
#include "audio/decoderEncoderLink.h"
#include "audio/decoders/liveInput.h"
#include "audio/dsp/dspMgr.h"
#include "audio/encoders/encoderBase.h"
#include "broadcast/broadcastStallManager.h"
#include "broadcast/metadataSink.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "config/config.h"
#include "foundation/circularBuffer.h"
#include "foundation/clock.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/stopFlag.h"
#include "foundation/threads.h"
#include "sources/playlistManager.h"
#include "support/testSupport.h"

namespace decodetest {

// Bytes of one second of 44100 Hz stereo 16-bit PCM, the rig's encoder format.
constexpr double bytesPerSecond = 44100.0 * 4.0;

inline double seconds(uint64_t bytes) { return static_cast<double>(bytes) / bytesPerSecond; }

// Takes PCM from the link for one fake encoder on a thread of its own and
// counts it. A limit holds it once that many bytes were taken in all. Asked
// to, it keeps what it takes, up to a bound.
class pcmCounter {
public:
    explicit pcmCounter(decoderEncoderLink &link) : m_link(link) {
        m_link.registerEncoder(id(), 44100, 2);
        m_thread = std::thread([this] { run(); });
    }
    ~pcmCounter() { stop(); }
    pcmCounter(const pcmCounter &) = delete;
    pcmCounter &operator=(const pcmCounter &) = delete;

    const encoderBase *id() const { return reinterpret_cast<const encoderBase *>(&m_tag); }
    uint64_t consumed() const { return m_consumed.load(); }
    // Takes nothing beyond `total` bytes in all; -1 takes everything.
    void limit(int64_t total) { m_limit.store(total); }
    // Bytes waiting for this encoder in the link.
    uint32_t pending() const { return m_link.encoderDataAvailable(id()); }
    // The bytes after which the audio delivered from now on is heard: what
    // was taken and is pending, and what the crossfaders hold back.
    uint64_t heardFrom() const {
        return consumed() + pending() + static_cast<uint64_t>(m_link.heldSeconds() * bytesPerSecond);
    }
    // Keeps the samples taken from now on, up to `most` samples in all.
    void record(std::size_t most) {
        std::lock_guard<std::mutex> lock(m_recordLock);
        m_recordMost = most;
    }
    std::vector<int16_t> recorded() const {
        std::lock_guard<std::mutex> lock(m_recordLock);
        return m_recorded;
    }

    void stop() {
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
            m_link.unregisterEncoder(id());
        }
    }

private:
    void run() {
        while (!m_stop) {
            const uint32_t available = m_link.encoderDataAvailable(id());
            const int64_t limit = m_limit.load();
            uint64_t take = available;
            if (limit >= 0) {
                const uint64_t room =
                    static_cast<uint64_t>(limit) > m_consumed ? static_cast<uint64_t>(limit) - m_consumed : 0;
                take = std::min<uint64_t>(take, room);
            }
            if (take > 0) {
                keep(take);
                m_consumed += take;  // counted before the link sees it consumed
                m_link.encoderDataConsumed(id(), static_cast<uint32_t>(take));
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }
    }

    void keep(uint64_t bytes) {
        std::lock_guard<std::mutex> lock(m_recordLock);
        if (m_recorded.size() >= m_recordMost) return;
        const int16_t *p = m_link.encoderDataPtr(id());
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes / 2),
                                                    m_recordMost - std::min(m_recordMost, m_recorded.size()));
        m_recorded.insert(m_recorded.end(), p, p + n);
    }

    decoderEncoderLink &m_link;
    int m_tag = 0;
    mutable std::mutex m_recordLock;  // guards the two below
    std::size_t m_recordMost = 0;
    std::vector<int16_t> m_recorded;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_limit{-1};
    std::atomic<uint64_t> m_consumed{0};
    std::thread m_thread;
};

// One published title, the PCM the encoder had taken when it came and the
// process clock's monotonic time then, and the PCM bytes after which the
// audio it describes is heard (see pcmCounter::heardFrom).
struct published {
    std::string name;
    uint64_t pcmBytes = 0;
    std::string lookAheadXml;
    int64_t clockMilliseconds = 0;
    uint64_t heardFrom = 0;
};

// The endpoint the source and endpoint manager sends titles to.
class fakeEndpoint : public metadataSink, public abstractEncoder {
public:
    explicit fakeEndpoint(const pcmCounter &counter) : m_counter(counter) {}

    void putMetadata(const metadataRecord &record) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_titles.push_back({record.name.toStdString(), m_counter.consumed(), record.lookAheadXml.toStdString(),
                            steadyMilliseconds(), m_counter.heardFrom()});
    }
    metadataRecord currentMetadata() const override { return metadataRecord(); }
    delay queueDelay() const override { return delay(); }
    delay queueDelayRaw() const override { return delay(); }

    void start() override {}
    int join() override { return 0; }
    encoderOutputBuffer &outputBuffer() override { return m_ring; }
    int32_t bitrate() const override { return 128000; }

    std::vector<published> titles() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_titles;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const published &p : titles()) out.push_back(p.name);
        return out;
    }
    bool waitForTitles(std::size_t n) const {
        return testsupport::waitUntil([&] { return titles().size() >= n; }, std::chrono::seconds(20));
    }

private:
    const pcmCounter &m_counter;
    mutable std::mutex m_lock;  // guards m_titles
    std::vector<published> m_titles;
    encoderOutputBuffer m_ring{4096};
};

// The live sources as the tests switch them.
class fakeLive : public liveSourceStatus, public decodeLiveSources {
public:
    std::atomic<bool> capture{false};
    std::atomic<bool> dj{false};
    std::atomic<bool> relay{false};
    std::string djName = "dj1";
    std::string djSubtype = "mpeg";     // set before dj goes on
    std::string relaySubtype = "mpeg";  // set before relay goes on
    std::atomic<int> transitionsForbidden{0};
    std::atomic<bool> transitionsAllowed{true};
    std::atomic<bool> relayOutputOn{true};
    // How often the DJ was asked about through the source manager: the
    // decode thread's live loop asks once or more in every pass.
    mutable std::atomic<uint64_t> djAsked{0};

    bool captureActive() const override { return capture; }
    bool activeDJ(uniString::utf8 &name) const override {
        ++djAsked;
        if (!dj) return false;
        name = djName;
        return true;
    }
    bool relayActive() const override { return relay; }

    bool activeDJ(uniString::utf8 &name, std::string &subtype) const override {
        if (!dj) return false;
        name = djName;
        subtype = djSubtype;
        return true;
    }
    void allowDJTransitions(bool allowed) override {
        if (!allowed) ++transitionsForbidden;
        transitionsAllowed = allowed;
    }
    bool relayStatus(std::string &subtype) const override {
        if (!relay) return false;
        subtype = relaySubtype;
        return true;
    }
    void relayOutput(bool enabled) override { relayOutputOn = enabled; }
};

typedef circularBuffer<char, ZEV_namespace::mutex> ring;

// Everything the decode thread works with, over a temporary folder.
class decodeRig {
public:
    decodeRig() {
        setStopFlag(false);
        option("shuffle", "0");
        dsp.init();
        setProcessLiveRoutes(makeProcessLiveRoutes(djRing, relayRing, captureRing, dsp, link));
        sources.addEndpoint(endpoint, endpoint);
    }
    ~decodeRig() {
        stop();
        counter.stop();
        clearProcessLiveRoutes();
        setStopFlag(false);
        gConfig.resetAll();
    }
    decodeRig(const decodeRig &) = delete;
    decodeRig &operator=(const decodeRig &) = delete;

    void option(const std::string &key, const std::string &value) {
        const optionEntry *row = gConfig.findOption(key);
        ASSERT_NE(row, nullptr) << key;
        row->assign(0, value);
    }

    // Writes the master list with these entries and sets up the manager.
    void playlist(const std::vector<std::string> &entries) {
        std::string text;
        for (const std::string &e : entries) text += e + "\n";
        const std::string master = dir.write("master.lst", text);
        playlists.setup(master, dir.file("priority"), dir.file("archive"));
    }

    decodeServices services() {
        decodeServices s;
        s.sources = &sources;
        s.playlists = &playlists;
        s.dsp = &dsp;
        s.link = &link;
        s.stall = &stall;
        s.live = &live;
        s.skipTrack = &skip;
        s.realTimeConsumer = [this] { return realTimeConsumer.load(); };
        return s;
    }

    void start(bool headStart = true) {
        if (headStart) playlists.headStartDone();
        thread = std::make_unique<Tthread<decode>>(services());
        thread->start();
    }
    void stop() {
        if (thread) {
            setStopFlag(true);
            thread.reset();  // joins
        }
    }

    testsupport::TempDir dir;
    std::atomic<double> shift{0.0};
    dspMgr dsp;
    decoderEncoderLink link{shift};
    fakeLive live;
    sourceAndEndpointManager sources{live};
    std::atomic<bool> reload{false};
    playlistManager playlists{&reload};
    broadcastStallManager stall;
    std::atomic<bool> skip{false};
    std::atomic<bool> realTimeConsumer{true};
    ring djRing{1 << 20};
    ring relayRing{1 << 20};
    ring captureRing{1 << 20};
    pcmCounter counter{link};
    fakeEndpoint endpoint{counter};
    std::unique_ptr<Tthread<decode>> thread;
};

} // namespace decodetest
