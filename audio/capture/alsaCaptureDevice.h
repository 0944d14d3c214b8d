#pragma once
// Capture from an ALSA PCM by name ("default", "hw:1,0", "plughw:...", a PCM
// of an asoundrc): opened non-blocking, interleaved S16_LE with exactly the
// channel count and rate asked, waited for with snd_pcm_wait and read 1024
// frames at most at a time. An overrun is recovered and reported as lost
// audio. alsa-lib's own messages go to the program's log.

#include "audio/capture/captureDevice.h"

#include <alsa/asoundlib.h>

class alsaCaptureDevice : public captureDevice {
public:
    alsaCaptureDevice();
    ~alsaCaptureDevice() override;
    alsaCaptureDevice(const alsaCaptureDevice &) = delete;
    alsaCaptureDevice &operator=(const alsaCaptureDevice &) = delete;

    void open(const std::string &device) override;
    void setFormat() override;
    void setChannels(int channels) override;
    void setSpeed(int sampleRate) override;
    std::size_t read(char *data, std::size_t length, int timeoutMs, std::size_t &lost) override;
    void close() override;

private:
    snd_pcm_t *m_pcm = nullptr;
    snd_pcm_hw_params_t *m_params = nullptr;
    std::size_t m_frameBytes = 4;
};
