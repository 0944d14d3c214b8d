#pragma once
// Capture from an OSS sound device node (/dev/dsp and the like): opened
// read-only and non-blocking, set up with the SNDCTL_DSP ioctls, read after
// poll().

#include "audio/capture/captureDevice.h"
#include "foundation/descriptorOwner.h"

class ossCaptureDevice : public captureDevice {
public:
    ossCaptureDevice() = default;
    ~ossCaptureDevice() override;
    ossCaptureDevice(const ossCaptureDevice &) = delete;
    ossCaptureDevice &operator=(const ossCaptureDevice &) = delete;

    void open(const std::string &device) override;
    void setFormat() override;
    void setChannels(int channels) override;
    void setSpeed(int sampleRate) override;
    std::size_t read(char *data, std::size_t length, int timeoutMs, std::size_t &lost) override;
    void close() override;

private:
    ownedFd m_fd;
};
