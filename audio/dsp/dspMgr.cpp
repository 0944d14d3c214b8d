/*
 * Runs each source's chain of stages over a PCM block under one mutex, and sets the gain stage at
 * the front of each chain from a song's replay-gain data. run copies the block into two pooled
 * scratch buffers. In-place stages work on the current buffer; other stages write into the second
 * buffer, which then becomes current. The current buffer goes to the sink, and lentBuffers gives
 * both buffers back when run ends. trackGain chooses the gain through replayGain, caps it by the
 * song's peak and arms the stage's ceiling. The pool is a multimap ordered by size: a take gets
 * the smallest buffer that fits, and a trim frees the smallest first.
 */
#include "audio/dsp/dspMgr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "audio/dsp/dsp_gain.h"
#include "foundation/logger.h"
#include "config/config.h"
#include "metadata/replayGainRange.h"

namespace {

// Default stream formatting keeps six significant digits: 12.041199 becomes "12.0412", 1.5 stays
// "1.5".
std::string dbText(double db) {
    std::ostringstream text;
    text << db;
    return text.str();
}

// The chain's gain stage, or the logic error the caller names.
dsp_gain &gainStage(std::vector<std::unique_ptr<dspInterface>> &stages, const std::string &missing) {
    // Only the first stage is examined, so init must have run and the gain stage must stay at the
    // front of the chain.
    if (stages.empty()) throw std::logic_error(missing);
    auto *stage = dynamic_cast<dsp_gain *>(stages.front().get());
    if (stage == nullptr) throw std::logic_error(missing + ". cast failed");
    return *stage;
}

} // namespace

// Two scratch buffers borrowed for one block; they go back to the pool when
// the block is done, also when a stage or the sink threw.
class dspMgr::lentBuffers {
public:
    // Reached only from run, whose callers hold m_lock, so _take and the pool are used under the
    // lock.
    lentBuffers(dspMgr &owner, std::size_t size)
        : m_owner(owner), m_current(owner._take(size)), m_other(owner._take(size)) {}
    // Each buffer goes back under its real size, so a buffer grown by growOther is pooled at its
    // new size before the pool is capped.
    ~lentBuffers() {
        m_owner.m_pool.emplace(m_current.first, std::move(m_current.second));
        m_owner.m_pool.emplace(m_other.first, std::move(m_other.second));
        m_owner._trim();
    }
    lentBuffers(const lentBuffers &) = delete;
    lentBuffers &operator=(const lentBuffers &) = delete;

    std::int16_t *current() { return reinterpret_cast<std::int16_t *>(m_current.second.get()); }
    std::int16_t *other() { return reinterpret_cast<std::int16_t *>(m_other.second.get()); }
    // Makes sure the other buffer holds at least size bytes.
    void growOther(std::size_t size) {
        // The old contents need not survive, because convert overwrites the other buffer. A buffer
        // that is too small is pooled again rather than freed.
        if (m_other.first >= size) return;
        m_owner.m_pool.emplace(m_other.first, std::move(m_other.second));
        m_other = m_owner._take(size);
    }
    // After an out-of-place stage its output becomes the input of the next stage.
    void swap() { std::swap(m_current, m_other); }

private:
    dspMgr &m_owner;
    scratchBuffer m_current;
    scratchBuffer m_other;
};

// Two seed buffers match the two that each block borrows, so blocks of up to seedBufferBytes need
// no allocation.
dspMgr::dspMgr() {
    for (int i = 0; i < 2; ++i) {
        m_pool.emplace(seedBufferBytes, std::unique_ptr<char[]>(new char[seedBufferBytes]));
    }
}

dspMgr::~dspMgr() {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    for (chain *c : {&m_file, &m_dj, &m_capture, &m_relay, &m_specialFile}) c->clear();
    m_pool.clear();
}

void dspMgr::init() {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    // Calling init again appends another gain stage to each chain; gainStage still reaches only
    // the first one.
    for (chain *c : {&m_file, &m_relay, &m_dj, &m_capture, &m_specialFile}) {
        c->push_back(std::make_unique<dsp_gain>());
    }
}

void dspMgr::run(chain &stages, int sampleRate, int channels, const std::int16_t *samples,
                 std::uint32_t bytes, const sink &out) {
    const bool anyActive = std::any_of(stages.begin(), stages.end(),
                                       [](const auto &stage) { return stage && stage->active(); });
    // Nothing is borrowed or copied; the sink receives the caller's own pointer.
    if (!anyActive) {
        out(sampleRate, channels, samples, bytes);
        return;
    }
    lentBuffers buffers(*this, bytes);
    // The guard lets a zero-byte block arrive with any pointer, since memcpy is not called for it.
    if (bytes > 0) std::memcpy(buffers.current(), samples, bytes);
    for (const auto &stage : stages) {
        if (!stage || !stage->active()) continue;
        if (stage->canConvertInPlace(sampleRate, channels, bytes)) {
            bytes = stage->convertInPlace(sampleRate, channels, buffers.current(), bytes);
            continue;
        }
        int outRate = sampleRate;
        int outChannels = channels;
        std::uint32_t outBytes = 0;
        // First call, with out null, asks for the output size; the second call writes. For
        // dsp_gain the size is inBytes.
        const std::uint32_t need =
            stage->convert(sampleRate, channels, buffers.current(), bytes, outRate, outChannels,
                           nullptr, outBytes);
        buffers.growOther(need);
        stage->convert(sampleRate, channels, buffers.current(), bytes, outRate, outChannels,
                       buffers.other(), outBytes);
        // The output format becomes the input format of the next stage.
        sampleRate = outRate;
        channels = outChannels;
        bytes = outBytes;
        buffers.swap();
    }
    // The sink runs while the buffer is still lent and the lock is held, so the pointer it gets is
    // valid only during that call.
    out(sampleRate, channels, buffers.current(), bytes);
}

void dspMgr::processFile(int sampleRate, int channels, const std::int16_t *samples,
                         std::uint32_t bytes, const sink &out) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    run(m_file, sampleRate, channels, samples, bytes, out);
}

void dspMgr::processDJ(int sampleRate, int channels, const std::int16_t *samples, std::uint32_t bytes,
                       const sink &out) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    run(m_dj, sampleRate, channels, samples, bytes, out);
}

void dspMgr::processCapture(int sampleRate, int channels, const std::int16_t *samples,
                            std::uint32_t bytes, const sink &out) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    run(m_capture, sampleRate, channels, samples, bytes, out);
}

void dspMgr::processRelay(int sampleRate, int channels, const std::int16_t *samples,
                          std::uint32_t bytes, const sink &out) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    run(m_relay, sampleRate, channels, samples, bytes, out);
}

void dspMgr::processSpecialFile(int sampleRate, int channels, const std::int16_t *samples,
                                std::uint32_t bytes, const sink &out) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    run(m_specialFile, sampleRate, channels, samples, bytes, out);
}

// Order of choice: the tag gain when use is true, then a non-zero default, then the stage is
// switched off at 0 dB.
void dspMgr::replayGain(chain &stages, bool use, double gainDb, double defaultDb) {
    dsp_gain &stage = gainStage(stages, "replayGain gain dsp does not exist");
    const bool debug = gConfig.gaindebug();
    if (use) {
        if (debug) logDebug("[REPLAYGAIN] found in file. Set to " + dbText(gainDb));
        stage.setGain(true, gainDb);
    } else if (defaultDb != 0) {  // a default that is not a number counts as not 0
        if (debug) logDebug("[REPLAYGAIN] using default value of " + dbText(defaultDb));
        stage.setGain(true, defaultDb);
    } else {
        if (debug) logDebug("[REPLAYGAIN] no gain adjust");
        stage.setGain(false, 0.0);
    }
}

void dspMgr::trackGain(chain &stages, const songLevel &level) {
    const double defaultDb = gConfig.defaultreplaygain();
    const bool found = level.gainFound;
    const double trackGainDb = level.gainDb;
    // A tag that read as NaN or infinity, or as a gain no recording needs,
    // gives no usable gain: the file is treated as untagged, so the default
    // gain applies.
    const bool usable = found && replayGainRange::usable(trackGainDb);
    // The warning is given only when tags are applied at all; otherwise the refused value would
    // not have been used anyway.
    if (found && !usable && gConfig.applyreplaygain()) {
        if (std::isnan(trackGainDb))
            logWarning("[REPLAYGAIN] Track gain in the tags refused: not a decimal number of dB");
        else
            logWarning("[REPLAYGAIN] Track gain " + dbText(trackGainDb) + " dB in the tags refused: outside +-" +
                       dbText(replayGainRange::limitDb) + " dB");
    }
    if (usable) {
        // Example: track gain -6.5 dB with enhancereplaygain 3 gives -3.5 dB.
        replayGain(stages, gConfig.applyreplaygain(), trackGainDb + gConfig.enhancereplaygain(),
                   defaultDb);
    } else {
        replayGain(stages, false, 0.0, defaultDb);
    }

    dsp_gain &stage = gainStage(stages, "replayGain gain dsp does not exist");
    // Arming the ceiling with alreadySaid false resets the stage's logged flag, so each new song
    // may log one lowering.
    stage.setCeiling(true, level.song);
    // Only a gain that raises the level can pass full scale.
    if (!stage.active() || !(stage.gain() > 0) || !level.peakFound) return;
    const std::string song = ZEV_logger::cleanLogText(level.song);
    if (!std::isfinite(level.peak) || !(level.peak > 0)) {
        logWarning("[REPLAYGAIN] Track peak of " + song + " refused: " +
                   (std::isnan(level.peak) ? std::string("not a decimal number")
                                           : dbText(level.peak) + " is not a positive number") +
                   "; its gain is lowered only where its audio reaches full scale");
        // The warning already named the song, so a later lowering by the ceiling is not logged
        // again.
        stage.setCeiling(true, level.song, true);
        return;
    }
    // The gain that brings the peak (1.0 = 32768) to the largest sample,
    // 32767; a peak at or above full scale allows no gain at all.
    const double limitDb = std::max(0.0, 20.0 * std::log10(32767.0 / 32768.0 / level.peak));
    // Example: a peak of 0.5 gives 20·log10(32767/32768/0.5) ≈ 6.02 dB, so a wanted gain of 8 dB
    // drops to 6.02 dB. A peak of 1.2 gives a negative value, and max turns it into 0.
    const double wanted = stage.gain();
    if (wanted <= limitDb) return;
    // A limit of exactly 0 switches the stage off rather than leaving it on at unity.
    stage.setGain(limitDb > 0, limitDb);
    stage.setCeiling(true, level.song, true);
    logInfo("[REPLAYGAIN] Gain of " + song + " limited from " + dsp_gain::dbText(wanted) + " dB to " +
            dsp_gain::dbText(limitDb) + " dB by its peak of " + dbText(level.peak));
}

void dspMgr::fileReplayGain(const songLevel &level) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    trackGain(m_file, level);
}

void dspMgr::specialFileReplayGain(const songLevel &level) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    trackGain(m_specialFile, level);
}

// These overloads carry no peak and no song name, so no peak cap applies and the ceiling logs
// under an empty name.
void dspMgr::fileReplayGain(bool found, double trackGainDb) {
    songLevel level;
    level.gainFound = found;
    level.gainDb = trackGainDb;
    fileReplayGain(level);
}

void dspMgr::specialFileReplayGain(bool found, double trackGainDb) {
    songLevel level;
    level.gainFound = found;
    level.gainDb = trackGainDb;
    specialFileReplayGain(level);
}

void dspMgr::djReplayGain(double gainDb) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    gainStage(m_dj, "djReplayGain DJ gain dsp does not exist").setGain(gainDb != 0, gainDb);
}

void dspMgr::captureReplayGain(double gainDb) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    gainStage(m_capture, "captureReplayGain capture gain dsp does not exist")
        .setGain(gainDb != 0, gainDb);
}

dspMgr::scratchBuffer dspMgr::_take(std::size_t size) {
    // lower_bound yields the smallest pooled size that is at least the request. For example, a
    // request of 4096 bytes against the two seeds gets a 100000-byte buffer, and the lent pair
    // keeps 100000 as its size.
    auto it = m_pool.lower_bound(size);
    if (it == m_pool.end()) {
        // Left uninitialised: every byte is written before it is read.
        return scratchBuffer(size, std::unique_ptr<char[]>(new char[size > 0 ? size : 1]));
    }
    scratchBuffer lent(it->first, std::move(it->second));
    m_pool.erase(it);
    return lent;
}

// The smallest buffers go first, so the large ones that spare allocations stay pooled.
void dspMgr::_trim() {
    while (m_pool.size() > maxPooledBuffers) m_pool.erase(m_pool.begin());
}

dspMgr::scratchBuffer dspMgr::getScratchBuffer(std::size_t size) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return _take(size);
}

void dspMgr::returnScratchBuffer(scratchBuffer buffer) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    // No trim happens here; the pool may exceed maxPooledBuffers until the next run or
    // trimScratchBuffers.
    m_pool.emplace(buffer.first, std::move(buffer.second));
}

void dspMgr::trimScratchBuffers() {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    _trim();
}

std::vector<std::size_t> dspMgr::scratchBufferSizes() const {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    std::vector<std::size_t> sizes;
    for (const auto &entry : m_pool) sizes.push_back(entry.first);
    return sizes;
}
