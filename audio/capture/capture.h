#pragma once
// Sound-card capture, and the capture-active flag.
//
// The capture-active flag is set while sound-card capture runs; while it is
// set, capture outranks every other programme source. It is set once the
// device has given its first audio (in the ring by then), so a device that
// gives nothing never takes the air, and cleared by stop and by a read error
// (so another source takes the air back). A device that stops giving audio
// while capture has the air (held inside its read, where the reader cannot
// notice anything: a hung driver, a pipe whose writer stopped writing) is
// watched by a second thread of the capture: after 10 s without audio the
// flag is cleared with one log line, and the device's audio takes the air
// again (as its first audio did), no sooner than 5 s after that: the live
// sources' numbers (audio/liveAudioMeter.h).
//
// A capture object owns the device and one reading thread that opens and
// sets it up, then moves whole sample frames, up to 4,096 bytes a read, into
// the capture ring: a device that blocks in opening holds only that thread.
// (On Windows the thread has COM of its own and closes the device itself.)
// Reads wait at most a second, so stop, a change of settings and shutdown
// never hang on a stalled or unplugged card; a device that blocks in the
// system call itself (a named pipe, through alsa-lib's file plugin) is woken
// by the stop with a signal (the first real-time one, sent to the reading
// thread alone, its handler doing nothing). The device is read no faster than real time
// (a second ahead at most), so one that answers at once (alsa-lib's
// file plugin) costs neither memory nor a processor; that is said at most
// once a minute. What a read claims but the device never wrote is silence,
// never old audio. What does not fit into the ring is lost and reported at
// most once a second ("Processing delay"), except while a DJ is on air
// (nobody drains the ring then). start and stop belong to one thread (the
// main thread).

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audio/capture/captureDevice.h"
#include "audio/decoders/inputRings.h"

extern std::atomic<bool> captureActiveFlag;

class capture {
public:
    using deviceMaker = std::function<std::unique_ptr<captureDevice>(const std::string &device)>;

    // Not running, 44100 Hz, 2 channels. The ring must outlive this object;
    // djActive tells whether a DJ is on air; makeDevice gives the device for
    // a name (the real ones by default).
    capture(inputRingType &ring, std::function<bool()> djActive, deviceMaker makeDevice = makeCaptureDevice);
    // Stops first.
    ~capture();
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;

    // Other settings than the running ones stop first. Running with the same
    // settings: true at once. Otherwise says "[captureUnix] Opening audio
    // device <name>" and starts the reading thread (true; false only when
    // the thread cannot start), which opens and sets up the device; a device
    // that fails is logged there ("[captureUnix] <text>") and ends the
    // thread with the flag clear. A capture whose thread ended (a failed
    // device, a read error) opens the device again.
    bool start(const std::string &device, const std::string &input, int sampleRate, int channels);
    // Clears the flag, ends the thread (waking it from a blocking open or
    // read, every 20 ms for up to 10 s, then saying so and waiting for it),
    // joins it and closes the device; nothing when not running.
    void stop();

    bool running() const;

private:
    class reader;

    inputRingType &m_ring;
    const std::function<bool()> m_djActive;
    const deviceMaker m_makeDevice;
    std::unique_ptr<reader> m_reader;
    std::string m_device;
    std::string m_input;
    int m_sampleRate = 44100;
    int m_channels = 2;
};
