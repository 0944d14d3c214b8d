#include "audio/decoderEncoderLink.h"

#include "audio/carriedRates.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/crossfader.h"
#include "foundation/logger.h"
#include "audio/resample/resampler.h"
#include "audio/vuLevels.h"
#include "config/config.h"
#include "foundation/encoderOutputBuffer.h"
#include "foundation/stopFlag.h"

std::atomic<double> timeShiftSeconds{0.0};

namespace {

std::atomic<decoderEncoderLink *> processLink{nullptr};

// Whole sample frames in t seconds at rate, as bytes rounded down to a
// multiple of 4; 0 when t is not above 0. Computed in 64 bits (capped far
// beyond any real shift) so no product can overflow.
std::uint64_t shiftBytes(double t, int rate, int channels) {
    const double frames = std::trunc(t * rate);
    if (!(frames > 0)) return 0;
    const std::uint64_t wholeFrames =
        frames > 1e15 ? std::uint64_t(1e15) : static_cast<std::uint64_t>(frames);
    return (wholeFrames * std::uint64_t(channels) * 2u) & ~std::uint64_t(3);
}

} // namespace

struct decoderEncoderLink::encoderSlot {
    encoderSlot(int seconds, int rate, int channels, filterCache &filters)
        : fader(seconds, rate, channels),
          converter(defaultInputRate, defaultInputChannels, rate, channels, &filters),
          // Left uninitialised: only the pages that audio is written to are
          // ever touched, so many endpoints do not pin 12 MiB each.
          buffer(new char[slotBufferBytes]),
          readPtr(buffer.get()) {}

    crossfader fader;
    resampler converter;
    std::unique_ptr<char[]> buffer;
    const char *readPtr;
    std::uint32_t pending = 0;  // bytes delivered and not yet consumed
    encoderOutputBuffer *output = nullptr;  // the attached ring, if any
    bool waitsForRoom = false;              // its encoder is in waitForRoom
};

decoderEncoderLink::decoderEncoderLink() : decoderEncoderLink(timeShiftSeconds) {}

decoderEncoderLink::decoderEncoderLink(std::atomic<double> &timeShift)
    : m_workArea(new char[resamplerAreaBytes + crossfaderAreaBytes]), m_timeShift(timeShift) {
    decoderEncoderLink *none = nullptr;
    processLink.compare_exchange_strong(none, this);
}

decoderEncoderLink::~decoderEncoderLink() {
    for (auto &entry : m_slots) {
        if (entry.second->output != nullptr) entry.second->output->setDrainListener(nullptr);
    }
    decoderEncoderLink *self = this;
    processLink.compare_exchange_strong(self, nullptr);
}

decoderEncoderLink *decoderEncoderLink::instance() noexcept { return processLink.load(); }

void decoderEncoderLink::registerEncoder(const encoderBase *encoder, int sampleRate, int channels) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    if (encoder == nullptr) throw std::logic_error("registerEncoder Attempt to register null encoder");
    if (m_slots.count(encoder) != 0) {
        throw std::logic_error("registerEncoder Encoder is already registered");
    }
    if (!resampler::supportedFormat(sampleRate, channels)) {
        throw std::invalid_argument("registerEncoder unsupported PCM format " +
                                    resampler::formatText(sampleRate, channels) +
                                    " (rate must be at least " + std::to_string(resampler::minRate) + " Hz and channels 1 or 2)");
    }
    // The option is stored unsigned; a value written as negative means no fade.
    const int seconds = static_cast<std::int32_t>(gConfig.xfade());
    m_slots.emplace(encoder, std::make_unique<encoderSlot>(seconds, sampleRate, channels, m_filters));
}

void decoderEncoderLink::unregisterEncoder(const encoderBase *encoder) {
    std::unique_ptr<encoderSlot> gone;
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        if (encoder == nullptr) {
            throw std::logic_error("unregisterEncoder Attempt to unregister null encoder");
        }
        auto it = m_slots.find(encoder);
        if (it == m_slots.end()) throw std::logic_error("unregisterEncoder Encoder is not registered");
        gone = std::move(it->second);
        m_slots.erase(it);
        if (gone->output != nullptr) gone->output->setDrainListener(nullptr);
    }
    m_delivered.notify();
    m_consumed.notify();
    // The slot's summaries are logged here, outside the lock.
}

decoderEncoderLink::encoderSlot &decoderEncoderLink::findSlot(const encoderBase *encoder,
                                                              const char *operation) const {
    auto it = m_slots.find(encoder);
    if (it == m_slots.end()) throw std::logic_error(std::string(operation) + " could not find encoder");
    return *it->second;
}

void decoderEncoderLink::attachOutput(const encoderBase *encoder, encoderOutputBuffer &ring) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    findSlot(encoder, "attachOutput").output = &ring;
    ring.setDrainListener(this);
}

void decoderEncoderLink::waitForRoom(const encoderBase *encoder, encoderOutputBuffer &ring,
                                     const std::function<bool()> &test) {
    // Marked before the first test, so that a wake-up after it is not lost:
    // the ring's signal counts it even before the wait sleeps.
    const auto mark = [&](bool waits) {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        findSlot(encoder, "waitForRoom").waitsForRoom = waits;
    };
    mark(true);
    try {
        ring.waitFor(test, -1);
    } catch (...) {
        mark(false);
        throw;
    }
    mark(false);
}

void decoderEncoderLink::_wakeWaitingForRoom(const encoderSlot *except) {
    for (auto &entry : m_slots) {
        encoderSlot &slot = *entry.second;
        if (&slot == except || !slot.waitsForRoom || slot.output == nullptr) continue;
        // The ring's signal is a leaf lock: notifying it under the mutex is
        // safe, and the ring cannot go while its slot is held.
        slot.output->changeSignal().notify();
        ++m_roomWakeups;
    }
}

void decoderEncoderLink::ringDrained(const void *ring) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    for (const auto &entry : m_slots) {
        const encoderSlot &slot = *entry.second;
        const void *attached = static_cast<const circularBuffer<char, ZEV_namespace::mutex> *>(slot.output);
        if (slot.output != nullptr && attached == ring) {
            if (slot.pending == 0) _wakeWaitingForRoom(&slot);
            return;
        }
    }
}

bool decoderEncoderLink::anotherOutputWaits(const encoderBase *encoder) const {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return std::any_of(m_slots.begin(), m_slots.end(), [encoder](const auto &entry) {
        const encoderSlot &slot = *entry.second;
        return entry.first != encoder && slot.pending == 0 && slot.output != nullptr &&
               slot.output->drainedByReader();
    });
}

std::uint32_t decoderEncoderLink::encoderDataAvailable(const encoderBase *encoder) const {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return findSlot(encoder, "encoderDataAvailable").pending;
}

const std::int16_t *decoderEncoderLink::encoderDataPtr(const encoderBase *encoder) const {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return reinterpret_cast<const std::int16_t *>(findSlot(encoder, "encoderDataPtr").readPtr);
}

void decoderEncoderLink::encoderDataConsumed(const encoderBase *encoder, std::uint32_t bytes) {
    bool nonePending = false;
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        encoderSlot &slot = findSlot(encoder, "encoderDataConsumed");
        if (bytes > slot.pending) {
            throw std::logic_error("encoderDataConsumed attempt to consume more data than exists [" +
                                   std::to_string(bytes) + " " + std::to_string(slot.pending) + "]");
        }
        slot.pending -= bytes;
        slot.readPtr += bytes;
        // Its output now waits for audio when its reader has drained it.
        if (bytes > 0 && slot.pending == 0 && slot.output != nullptr && slot.output->drainedByReader())
            _wakeWaitingForRoom(&slot);
        nonePending = slot.pending == 0 && _allConsumed();
    }
    // The decode thread waits for all shares; only the last one wakes it.
    if (nonePending) m_consumed.notify();
}

bool decoderEncoderLink::_allConsumed() const {
    return std::all_of(m_slots.begin(), m_slots.end(),
                       [](const auto &entry) { return entry.second->pending == 0; });
}

bool decoderEncoderLink::allConsumed() const {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return _allConsumed();
}

void decoderEncoderLink::waitAllConsumed() const {
    m_consumed.waitFor([this] { return stopFlag() || allConsumed(); }, -1);
}

bool decoderEncoderLink::waitForData(const encoderBase *encoder) const {
    m_delivered.waitFor([this, encoder] { return stopFlag() || encoderDataAvailable(encoder) > 0; }, -1);
    return !stopFlag();
}

void decoderEncoderLink::startSong(double songSeconds, bool fade) {
    if (!crossfadeEnabled()) return;
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    for (auto &entry : m_slots) entry.second->fader.startSong(songSeconds, fade);
}

double decoderEncoderLink::heldSeconds() const {
    if (!crossfadeEnabled()) return 0.0;
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    double most = 0.0;
    for (const auto &entry : m_slots) {
        const resampler &r = entry.second->converter;
        const double bytesPerSecond = 2.0 * r.outputChannels() * r.outputRate();
        most = std::max(most, entry.second->fader.heldBytes() / bytesPerSecond);
    }
    return most;
}

void decoderEncoderLink::_setDecodedData(int sampleRate, int channels, const std::int16_t *samples,
                                         std::uint32_t bytes) {
    publishVULevels(channels, samples, bytes / 2);
    // A block whose share does not fit some encoder's room goes out in
    // pieces, with a wait for the encoders between pieces, so nothing is
    // dropped.
    const char *data = reinterpret_cast<const char *>(samples);
    for (std::uint32_t offset = 0;;) {
        const std::optional<std::uint32_t> piece =
            deliverToSlots(sampleRate, channels, reinterpret_cast<const std::int16_t *>(data + offset), bytes - offset);
        if (!piece) {
            // A share is still pending: its encoder may be reading it through
            // encoderDataPtr() without the lock, so its slot must not be
            // written yet. Once the run stops, the encoders may never consume
            // it: the rest of the block is dropped.
            if (stopFlag()) break;
            waitAllConsumed();
            continue;
        }
        m_delivered.notify();
        offset += *piece;
        if (offset >= bytes) break;
        waitAllConsumed();
        if (stopFlag()) break;
    }
}

std::uint32_t decoderEncoderLink::pieceBytes(int sampleRate, int channels, std::uint32_t bytes,
                                             std::uint32_t room) const {
    const std::uint64_t frameBytes = 2u * std::uint64_t(channels);
    std::uint64_t frames = bytes / frameBytes;
    for (const auto &entry : m_slots) {
        const resampler &r = entry.second->converter;
        const std::uint64_t outFrameBytes = 2u * std::uint64_t(r.outputChannels());
        // The resampler writes at most ceil(frames x out / in) + 1 frames
        // for `frames` input frames; one more frame of margin. A new input
        // format first ends the song before it, whose held-back outputs come
        // first.
        const std::uint64_t held =
            r.inputRate() != sampleRate || r.inputChannels() != channels ? r.heldOutputFrames() : 0;
        const std::uint64_t roomFrames = room / outFrameBytes > held ? room / outFrameBytes - held : 0;
        const std::uint64_t fit =
            roomFrames > 2 ? (roomFrames - 2) * std::uint64_t(sampleRate) / std::uint64_t(r.outputRate()) : 0;
        frames = std::min(frames, fit);
    }
    if (frames == 0 && bytes >= frameBytes) {
        throw std::runtime_error("setDecodedData one frame of " + resampler::formatText(sampleRate, channels) +
                                 " audio does not fit an encoder's room of " + std::to_string(room) + " bytes");
    }
    // The whole rest of the block when it fits, a stray partial frame with it.
    if (frames * frameBytes >= bytes - bytes % frameBytes) return bytes;
    return static_cast<std::uint32_t>(frames * frameBytes);
}

std::optional<std::uint32_t> decoderEncoderLink::deliverToSlots(int sampleRate, int channels,
                                                                const std::int16_t *samples, std::uint32_t bytes) {
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    if (!_allConsumed()) return std::nullopt;
    const bool fade = crossfadeEnabled();
    // The crossfader writes no more than it takes, so the resampler's output
    // must fit the crossfader's area when it runs.
    const std::uint32_t room = fade ? crossfaderAreaBytes : resamplerAreaBytes;
    const std::uint32_t piece = pieceBytes(sampleRate, channels, bytes, room);
    auto *resampled = reinterpret_cast<std::int16_t *>(m_workArea.get());
    auto *faded = reinterpret_cast<std::int16_t *>(m_workArea.get() + resamplerAreaBytes);
    for (auto &entry : m_slots) {
        encoderSlot &slot = *entry.second;
        // A song in another format ends the stream of the one before: its
        // last outputs are written before the new song's first, so each
        // keeps all its samples and neither overlaps the other.
        std::uint32_t n = 0;
        if (slot.converter.inputRate() != sampleRate || slot.converter.inputChannels() != channels) {
            n = slot.converter.flush(resampled, room);
            slot.converter.setInputFormat(sampleRate, channels);
        }
        n += slot.converter.process(samples, piece, resampled + n / 2, room - n);
        const std::int16_t *source = resampled;
        if (fade) {
            n = slot.fader.process(resampled, n, faded, crossfaderAreaBytes);
            source = faded;
        }
        if (n > slotBufferBytes) throw std::runtime_error("_setDecodedData data overrun");
        if (n > 0) std::memcpy(slot.buffer.get(), source, n);
        slot.pending = n;
        slot.readPtr = slot.buffer.get();
    }
    return piece;
}

void decoderEncoderLink::setDecodedData(int sampleRate, int channels, const std::int16_t *samples,
                                        std::uint32_t bytes) {
    if (!rateCarried(sampleRate) || (channels != 1 && channels != 2)) {
        throw std::runtime_error("setDecodedData unsupported PCM format " +
                                 resampler::formatText(sampleRate, channels) + " (rate must be " +
                                 std::to_string(lowestCarriedRate) + " to " + std::to_string(highestCarriedRate) +
                                 " Hz and channels 1 or 2)");
    }
    const double shiftAtEntry = m_timeShift.load();
    double t = shiftAtEntry;
    if (t == 0) {
        _setDecodedData(sampleRate, channels, samples, bytes);
        return;
    }

    const char *data = reinterpret_cast<const char *>(samples);
    std::uint64_t blockBytes = bytes;  // what is left of the block
    std::uint64_t silenceBytes = 0;    // silence that follows it
    if (t > 0) {
        const std::uint64_t d = shiftBytes(t, sampleRate, channels);
        if (d == 0) {
            t = 0;
        } else {
            const std::uint64_t m = std::min<std::uint64_t>(d, blockBytes);
            data += m;
            blockBytes -= m;
            t -= static_cast<double>(m) / 2 / channels / sampleRate;
        }
    } else {
        silenceBytes = shiftBytes(-t, sampleRate, channels);
        t = 0;
    }
    // Only the shift this block applied is written back: a new one the
    // operator set meanwhile stays for the next block.
    double expected = shiftAtEntry;
    m_timeShift.compare_exchange_strong(expected, t);

    // Deliver block and silence in pieces of one second of input, waiting for
    // the encoders between pieces. A piece that reaches past the block is
    // assembled in one reused one-second buffer; the rest of it is silence.
    const std::uint64_t second = std::uint64_t(sampleRate) * 2u * std::uint64_t(channels);
    const std::uint64_t total = blockBytes + silenceBytes;
    std::vector<char> assembled;
    // The operator may skip the track or set a new shift during a long
    // silence: either takes effect at once instead of after all of it.
    auto interrupted = [&] {
        return m_timeShift.load() != t || (m_shiftInterrupted && m_shiftInterrupted());
    };
    for (std::uint64_t offset = 0; offset < total && !stopFlag(); ) {
        if (offset > 0 && offset >= blockBytes && interrupted()) break;
        const std::uint64_t left = total - offset;
        std::ostringstream line;
        line << "setDecodedData = " << t << " amt=" << left;
        logDebug(line.str());

        const std::uint64_t piece = std::min(second, left);
        const char *pieceData;
        if (offset + piece <= blockBytes) {
            pieceData = data + offset;
        } else {
            assembled.resize(second);
            const std::uint64_t fromBlock = offset < blockBytes ? blockBytes - offset : 0;
            if (fromBlock > 0) std::memcpy(assembled.data(), data + offset, fromBlock);
            std::memset(assembled.data() + fromBlock, 0, piece - fromBlock);
            pieceData = assembled.data();
        }
        _setDecodedData(sampleRate, channels, reinterpret_cast<const std::int16_t *>(pieceData),
                        static_cast<std::uint32_t>(piece));
        offset += piece;
        if (offset < total) waitAllConsumed();
    }
}
