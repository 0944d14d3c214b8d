#pragma once
// Capture from an ALSA PCM by name ("default", "hw:1,0", "plughw:...", a PCM
// of an asoundrc): opened non-blocking, interleaved S16_LE with exactly the
// channel count and rate asked, waited for with snd_pcm_wait and read 1024
// frames at most at a time. An overrun is recovered and reported as lost
// audio. alsa-lib's own messages go to the program's log, rate-limited
// (except those that come once a stop was asked: see stopAsked). The
// end of the input file of alsa-lib's file plugin ends the capture as a read
// error does.

#include "audio/capture/captureDevice.h"

#include <atomic>
#include <memory>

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
    // alsa-lib's messages on the thread that opened or read this device
    // are not logged from now on: the stop's wake signal interrupts the
    // device's blocking calls, and the file plugin says so ("... failed
    // (Interrupted system call)").
    void stopAsked() override;

private:
    struct pcmCloser {
        void operator()(snd_pcm_t *pcm) const { snd_pcm_close(pcm); }
    };
    struct paramsFreer {
        void operator()(snd_pcm_hw_params_t *params) const { snd_pcm_hw_params_free(params); }
    };
    // The parameters go before the PCM they describe.
    std::unique_ptr<snd_pcm_t, pcmCloser> m_pcm;
    std::unique_ptr<snd_pcm_hw_params_t, paramsFreer> m_params;
    std::size_t m_frameBytes = 4;
    std::atomic<bool> m_stopAsked{false};
};
