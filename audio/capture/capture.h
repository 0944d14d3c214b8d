#pragma once
// Sound-card capture, and the capture-active flag.
//
// The capture-active flag is set while sound-card capture runs (written by
// the capture controller's start and stop, cleared at the start of every
// run); while it is set, capture outranks every other programme source.
//
// It opens and closes the sound device and keeps the flag; nothing reads the
// device into the capture ring (the README lists capture among what the
// system does not do). Main thread only.

#include <atomic>
#include <string>

extern std::atomic<bool> captureActiveFlag;

class capture {
public:
    // Not running, 44100 Hz, 2 channels.
    capture() = default;
    // Stops first.
    ~capture();
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;

    // Running with the same settings: true. Running with others: stops
    // first. Then sets the capture-active flag and opens the device; a
    // device that cannot be opened is logged ("[captureUnix] ...") and gives
    // false with the flag cleared again.
    bool start(const std::string &device, const std::string &input, int sampleRate, int channels);
    // Clears the flag and closes the device; nothing when not running.
    void stop();

    bool running() const { return m_fd != -1; }

private:
    int m_fd = -1;
    std::string m_device;
    std::string m_input;
    int m_sampleRate = 44100;
    int m_channels = 2;
};
