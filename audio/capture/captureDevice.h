#pragma once
// A sound device that records signed 16-bit little-endian PCM: opened, set to
// the format, the channel count and the rate, read, and closed. Each step
// throws std::runtime_error with the text the log shows; reads wait a
// bounded time, so the reading thread can notice a stop.
//
// makeCaptureDevice picks the implementation by the device name: a path
// (starting with "/") is an OSS device, anything else an ALSA PCM name
// (empty: "default"). The Windows build has one implementation, a
// DirectShow graph (win32/directShowCaptureDevice.h), for which an empty
// name is the first device.

#include <cstddef>
#include <memory>
#include <string>

class captureDevice {
public:
    virtual ~captureDevice() = default;

    // Opens without blocking on a busy device.
    virtual void open(const std::string &device) = 0;
    // The input (a line of the device's mixer) to record from, called after
    // open; devices that have no choice of inputs ignore it.
    virtual void selectInput(const std::string &) {}
    virtual void setFormat() = 0;
    virtual void setChannels(int channels) = 0;
    virtual void setSpeed(int sampleRate) = 0;
    // Waits at most timeoutMs for audio, then reads up to length bytes;
    // returns how many (0 when none came). lost receives the bytes the
    // device itself dropped meanwhile (an overrun). Throws on a read error.
    virtual std::size_t read(char *data, std::size_t length, int timeoutMs, std::size_t &lost) = 0;
    // Idempotent; the destructor closes too.
    virtual void close() = 0;
    // A stop of the capture has been asked: from now on the reading thread
    // is woken out of the device, so what the device's library says about
    // the interrupted call is no fault of the device. Called from the
    // stopping thread while the reading thread may be in the device.
    virtual void stopAsked() {}
};

// What the capture controller's log lines start with.
extern const char *const captureLogPrefix;

// The OSS or the ALSA implementation for this device name.
std::unique_ptr<captureDevice> makeCaptureDevice(const std::string &device);

// The name as the device is opened and logged: empty is "default" (on
// Windows it stays empty).
std::string captureDeviceName(const std::string &device);
