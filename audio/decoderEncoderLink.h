#pragma once
// The one distributor of decoded PCM between the decode thread and the
// encoder threads.
//
// The decode thread delivers interleaved signed 16-bit blocks (after the DSP
// chain) with setDecodedData(); every registered encoder gets its own copy,
// converted to its sample rate and channel count by a private resampler (the
// filter tables are shared by the slots of one pair of rates) and,
// while cross-fading is on, passed through a private crossfader. An encoder
// thread waits with waitForData(), reads encoderDataPtr(), and reports what
// it used with encoderDataConsumed(); the decode thread calls
// waitAllConsumed() before it delivers the next block, and a delivery
// that still finds a share pending waits for it itself. The encoders' wait
// wakes on a delivery, the decode thread's when the last pending share is
// consumed; both wake when a slot is removed and on the stop flag. The link
// also applies the operator's one-time time shift and feeds the VU meters.
//
// An encoder may attach its output ring, which its sender reads. The link
// then tells an encoder whose ring is full whether another output takes its
// audio and waits for more (anotherOutputWaits): that encoder then drops its
// own oldest output instead of holding the decode thread, and with it every
// other output. While no output takes audio, nothing is dropped. Such an
// encoder waits on its own ring's signal (waitForRoom), which its own
// reader wakes; the link wakes it too, while it waits and only then, when
// another output comes to wait for audio: its ring drained by its reader
// once its share is consumed, or its share consumed to the end once its
// ring is drained. So the encoders of many outputs do not all wake at every
// read of any ring or at every share consumed.
//
// Thread safety: every operation may be called from any thread; all but
// crossfadeEnabled(), setCrossfade(), waitAllConsumed() and the time-shift
// part of setDecodedData() run under the link's mutex, which is never held
// across a wait. The pointer from encoderDataPtr() is read without the lock;
// that is safe because a slot is written only after all of it was consumed:
// a delivery checks that under the lock for every slot before it writes any,
// so neither a wait that ended on the stop flag nor a second writer can
// write a slot whose encoder still reads it.
// Lock order: the DSP manager's mutex before the link's.
//
// Failures are exceptions whose text starts with the operation's name:
// std::logic_error for misuse, std::runtime_error for data.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "audio/resample/filterCache.h"
#include "foundation/circularBuffer.h"
#include "foundation/syncObjects.h"
#include "foundation/wakeSignal.h"

class encoderBase;
class encoderOutputBuffer;

// The operator's time shift in seconds, set by the admin route and applied
// once by the link, which sets it back to 0: a positive value drops that much
// audio, a negative one inserts that much silence.
extern std::atomic<double> timeShiftSeconds;

class decoderEncoderLink : private ringDrainListener {
public:
    static constexpr std::uint32_t resamplerAreaBytes = 6291456;   // 6 MiB
    static constexpr std::uint32_t crossfaderAreaBytes = 1048576;  // 1 MiB
    static constexpr std::uint32_t slotBufferBytes = 12582912;     // 12 MiB per encoder
    // Every encoder's resampler takes this format until the first block.
    static constexpr int defaultInputRate = 44100;
    static constexpr int defaultInputChannels = 2;
    // The largest time shift either way, in seconds: the most a 12 MiB slot
    // buffer holds at 48 kHz stereo, rounded down to a minute. The admin
    // route refuses anything beyond it.
    static constexpr double maxTimeShiftSeconds = 60.0;

    // Applies the process-wide time shift (timeShiftSeconds).
    decoderEncoderLink();
    // Applies the given time shift instead (seconds; positive drops audio,
    // negative inserts silence; set back to 0 once applied).
    explicit decoderEncoderLink(std::atomic<double> &timeShift);
    ~decoderEncoderLink() override;
    decoderEncoderLink(const decoderEncoderLink &) = delete;
    decoderEncoderLink &operator=(const decoderEncoderLink &) = delete;

    // The process-wide link that encoders register with: the first link
    // created while none exists, until it is destroyed; null when there is
    // none.
    static decoderEncoderLink *instance() noexcept;

    // Adds a slot for the encoder: a crossfader of `xfade` seconds (read now)
    // and a resampler from 44100 Hz stereo to (sampleRate, channels). The
    // encoder receives audio from the next delivered block on. Throws
    // std::logic_error "registerEncoder Attempt to register null encoder",
    // "registerEncoder Encoder is already registered", and
    // std::invalid_argument "registerEncoder unsupported PCM format ..." for a
    // rate of 0 or below or a channel count other than 1 or 2.
    void registerEncoder(const encoderBase *encoder, int sampleRate, int channels);

    // Deletes the encoder's slot; its pending data is dropped. Throws
    // std::logic_error "unregisterEncoder Attempt to unregister null encoder"
    // or "unregisterEncoder Encoder is not registered".
    void unregisterEncoder(const encoderBase *encoder);

    // Attaches the encoder's output ring: a read that drains it then wakes
    // the encoders in waitForRoom, and anotherOutputWaits() looks at it. The
    // ring is detached when the slot is removed, so it must outlive the slot.
    // Throws std::logic_error "attachOutput could not find encoder".
    void attachOutput(const encoderBase *encoder, encoderOutputBuffer &ring);

    // True when an encoder other than `encoder` takes audio and waits for
    // more: its share is consumed and its sender emptied its attached ring.
    bool anotherOutputWaits(const encoderBase *encoder) const;

    // Waits until test() holds, for an encoder whose attached ring has too
    // little room: test is run now, after every change of the ring (its
    // reader's reads, a clear) and whenever another output may have come to
    // wait for audio (see anotherOutputWaits), and when the stop flag is set.
    // Throws std::logic_error "waitForRoom could not find encoder".
    void waitForRoom(const encoderBase *encoder, encoderOutputBuffer &ring, const std::function<bool()> &test);

    // How many times the link has woken encoders in waitForRoom (each
    // encoder woken counts), for tests and benchmarks.
    std::uint64_t roomWakeups() const { return m_roomWakeups.load(); }

    // Bytes delivered to the encoder and not yet consumed. Throws
    // std::logic_error "encoderDataAvailable could not find encoder".
    std::uint32_t encoderDataAvailable(const encoderBase *encoder) const;

    // The first pending sample; valid until the pending bytes are consumed.
    // Throws std::logic_error "encoderDataPtr could not find encoder".
    const std::int16_t *encoderDataPtr(const encoderBase *encoder) const;

    // Marks bytes as used. Throws std::logic_error "encoderDataConsumed could
    // not find encoder" or "encoderDataConsumed attempt to consume more data
    // than exists [<bytes> <pending>]".
    void encoderDataConsumed(const encoderBase *encoder, std::uint32_t bytes);

    // Delivers a block: applies a pending time shift (a positive one drops up
    // to that much audio, across blocks if needed; a negative one appends that
    // much silence, delivered in one-second pieces with a wait for the
    // encoders between pieces), then hands the data to every encoder. A
    // block whose converted share would not fit an encoder's room (what its
    // resampler, or its crossfader while cross-fading is on, may write at
    // once) is handed over in pieces the same way, so no audio is dropped.
    // Nothing is written while any encoder's share of the block before is
    // still pending: the delivery waits until all are consumed, or, once
    // the stop flag is set, drops the rest of the block.
    // A block in another format than the one before ends every resampler's
    // stream first: the outputs it held back for the song before are
    // delivered ahead of the block's own, so no song loses samples or is
    // shifted against the others.
    // A rate the station does not carry (audio/carriedRates.h) or a channel
    // count other than 1 or 2 throws std::runtime_error "setDecodedData
    // unsupported PCM format ...".
    // Resampler and crossfader errors pass through; "_setDecodedData data
    // overrun" when an encoder's share exceeds its slot.
    void setDecodedData(int sampleRate, int channels, const std::int16_t *samples,
                        std::uint32_t bytes);

    // True when no encoder has pending data.
    bool allConsumed() const;

    // Waits until allConsumed() or the global stop flag is set.
    void waitAllConsumed() const;

    // Waits until the encoder has data (true) or the global stop flag is set
    // (false). Throws as encoderDataAvailable() does.
    bool waitForData(const encoderBase *encoder) const;

    // A new song begins with the next delivered block: tells every encoder's
    // crossfader (crossfader::startSong), when cross-fading is on, its
    // length in seconds (0 or less: not known) and whether it fades in over
    // the end of the audio before it. Called at every song, faded or not.
    void startSong(double songSeconds, bool fade);
    // A source of unknown length (a live source) begins, faded in:
    // startSong(0, true).
    void startCrossfade() { startSong(0, true); }
    // Seconds of audio the crossfaders hold back now (the most any encoder's
    // holds); 0 when cross-fading is off. Asked just before startSong(), it
    // is how long the audio before the new song is still heard.
    double heldSeconds() const;

    bool crossfadeEnabled() const noexcept { return m_crossfade.load(); }
    // Set once at start-up, before encoders and the decode thread run.
    void setCrossfade(bool on) noexcept { m_crossfade.store(on); }

    // A test that cuts a time shift short: while it answers true (a skip
    // request), the rest of the silence or drop is given up. A new time
    // shift set meanwhile cuts it short too, and applies from the next block.
    // Set before the decode thread runs.
    void setShiftInterruption(std::function<bool()> test) { m_shiftInterrupted = std::move(test); }

private:
    struct encoderSlot;

    // Delivers one block to every slot and wakes the waiting encoders; in
    // pieces, waiting for the encoders between them, when it does not fit
    // every slot's room at once.
    void _setDecodedData(int sampleRate, int channels, const std::int16_t *samples,
                         std::uint32_t bytes);
    // The copy into every slot, under the mutex, of the first piece of the
    // block that every slot's room takes (the whole block when it fits);
    // returns the bytes of input it delivered, or nothing, writing no slot,
    // while any slot's share is still pending.
    std::optional<std::uint32_t> deliverToSlots(int sampleRate, int channels, const std::int16_t *samples,
                                                std::uint32_t bytes);
    // The bytes (whole frames, or all of them) of a block of `bytes` whose
    // resampled share fits `room` bytes for every slot. Throws
    // std::runtime_error "setDecodedData one frame of ... does not fit an
    // encoder's room ..." when not even one input frame fits. Mutex held.
    std::uint32_t pieceBytes(int sampleRate, int channels, std::uint32_t bytes, std::uint32_t room) const;
    encoderSlot &findSlot(const encoderBase *encoder, const char *operation) const;
    // allConsumed() with the mutex held.
    bool _allConsumed() const;
    // Wakes every encoder in waitForRoom but the one of `except`, as
    // another output may now wait for audio. Mutex held.
    void _wakeWaitingForRoom(const encoderSlot *except);
    // An attached ring was drained by its reader: when its share is
    // consumed too, its output now waits for audio.
    void ringDrained(const void *ring) override;

    // Receives the resampler's output (first 6 MiB) and the crossfader's
    // (last 1 MiB).
    std::unique_ptr<char[]> m_workArea;
    // The resamplers' filters, shared by the slots converting between the
    // same pair of rates; declared before the slots, which use it.
    filterCache m_filters;
    mutable ZEV_namespace::mutex m_lock;  // guards m_slots and every slot
    std::map<const encoderBase *, std::unique_ptr<encoderSlot>> m_slots;
    std::atomic<bool> m_crossfade{false};
    std::atomic<double> &m_timeShift;
    std::function<bool()> m_shiftInterrupted;
    // Notified after every delivery and removal of a slot: the encoders
    // wait on it.
    mutable wakeSignal m_delivered;
    // Notified when a consumption leaves no share pending and when a slot is
    // removed: the decode thread waits on it.
    mutable wakeSignal m_consumed;
    std::atomic<std::uint64_t> m_roomWakeups{0};
};
