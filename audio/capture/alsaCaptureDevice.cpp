#include "audio/capture/alsaCaptureDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "foundation/logger.h"

namespace {

constexpr snd_pcm_uframes_t framesPerRead = 1024;

// alsa-lib's messages on this thread so far, so a read can tell whether the
// library complained while it ran.
thread_local uint64_t alsaMessagesOnThisThread = 0;

// The stop flag of the device this thread last opened or read (its reading
// thread), so that the messages of a call the stop interrupted stay out of
// the log. The device outlives its reading thread.
thread_local const std::atomic<bool> *stopAskedOnThisThread = nullptr;

// alsa-lib's messages, which it would print on standard error. They go
// through the log's rate limit: a plugin can repeat one with every read (the
// file plugin says "snd_pcm_areas_copy: invalid frames 0" for each read at
// the end of its input file), dozens of times a second.
void logAlsaMessage(const char *file, int line, const char *function, int err, const char *fmt, ...) {
    (void)file;
    (void)line;
    ++alsaMessagesOnThisThread;
    if (stopAskedOnThisThread != nullptr && stopAskedOnThisThread->load())
        return;
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    std::string message = std::string("[captureUnix] ALSA ") + (function ? function : "") + ": " + text;
    if (err != 0)
        message += std::string(" (") + snd_strerror(err) + ")";
    logLimited("[captureUnix] ALSA", ZEV_logger::warningMsg(ZEV_logger::cleanLogText(message)));
}

std::string alsaText(int error) { return snd_strerror(error); }

} // namespace

alsaCaptureDevice::alsaCaptureDevice() {
    static std::once_flag handlerSet;
    std::call_once(handlerSet, [] { snd_lib_error_set_handler(logAlsaMessage); });
}

alsaCaptureDevice::~alsaCaptureDevice() {
    close();
    if (stopAskedOnThisThread == &m_stopAsked)
        stopAskedOnThisThread = nullptr;
}

void alsaCaptureDevice::open(const std::string &device) {
    stopAskedOnThisThread = &m_stopAsked;
    close();
    snd_pcm_t *pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0)
        throw std::runtime_error("Error opening audio device " + device + " " + alsaText(err));
    m_pcm.reset(pcm);
    snd_pcm_hw_params_t *params = nullptr;
    err = snd_pcm_hw_params_malloc(&params);
    m_params.reset(err < 0 ? nullptr : params);
    if (err < 0 || (err = snd_pcm_hw_params_any(m_pcm.get(), m_params.get())) < 0 ||
        (err = snd_pcm_hw_params_set_access(m_pcm.get(), m_params.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        close();
        throw std::runtime_error("Error opening audio device " + device + " " + alsaText(err));
    }
}

void alsaCaptureDevice::setFormat() {
    if (snd_pcm_hw_params_test_format(m_pcm.get(), m_params.get(), SND_PCM_FORMAT_S16_LE) < 0)
        throw std::runtime_error("Audio card does not support 16 bit little endian data");
    const int err = snd_pcm_hw_params_set_format(m_pcm.get(), m_params.get(), SND_PCM_FORMAT_S16_LE);
    if (err < 0)
        throw std::runtime_error("Error setting format to 16 bit little endian " + alsaText(err));
}

void alsaCaptureDevice::setChannels(int channels) {
    if (channels <= 0 || snd_pcm_hw_params_test_channels(m_pcm.get(), m_params.get(), static_cast<unsigned>(channels)) < 0)
        throw std::runtime_error("Audio device does not support " + std::to_string(channels) + " channels ");
    const int err = snd_pcm_hw_params_set_channels(m_pcm.get(), m_params.get(), static_cast<unsigned>(channels));
    if (err < 0)
        throw std::runtime_error("Error setting audio card to " + std::to_string(channels) + " channels " +
                                 alsaText(err));
    m_frameBytes = 2 * static_cast<std::size_t>(channels);
}

void alsaCaptureDevice::setSpeed(int sampleRate) {
    unsigned rate = sampleRate > 0 ? static_cast<unsigned>(sampleRate) : 0;
    int dir = 0;
    int err = snd_pcm_hw_params_set_rate_near(m_pcm.get(), m_params.get(), &rate, &dir);
    if (err < 0)
        throw std::runtime_error("Error setting sample rate " + alsaText(err));
    if (static_cast<int>(rate) != sampleRate || dir != 0)
        throw std::runtime_error("Audio device does not support sample rate " + std::to_string(sampleRate));
    if ((err = snd_pcm_hw_params(m_pcm.get(), m_params.get())) < 0 || (err = snd_pcm_prepare(m_pcm.get())) < 0)
        throw std::runtime_error("Error setting sample rate " + alsaText(err));
}

std::size_t alsaCaptureDevice::read(char *data, std::size_t length, int timeoutMs, std::size_t &lost) {
    stopAskedOnThisThread = &m_stopAsked;
    lost = 0;
    const snd_pcm_uframes_t frames = std::min<snd_pcm_uframes_t>(framesPerRead, length / m_frameBytes);
    if (frames == 0)
        return 0;
    if (snd_pcm_state(m_pcm.get()) == SND_PCM_STATE_PREPARED) {
        const int err = snd_pcm_start(m_pcm.get());
        if (err < 0)
            throw std::runtime_error(alsaText(err));
    }
    const int ready = snd_pcm_wait(m_pcm.get(), timeoutMs);
    if (ready == 0)
        return 0;
    const uint64_t messagesBefore = alsaMessagesOnThisThread;
    snd_pcm_sframes_t n = ready < 0 ? ready : snd_pcm_readi(m_pcm.get(), data, frames);
    // The file plugin answers every read in full, also when reading its
    // input file gave nothing (its end, or a pipe whose writer closed); it
    // then says so in a message (and leaves the caller's buffer as it was).
    // That is the end of what this device will give.
    if (n > 0 && alsaMessagesOnThisThread != messagesBefore && snd_pcm_type(m_pcm.get()) == SND_PCM_TYPE_FILE)
        throw std::runtime_error("The input file of the ALSA file plugin has ended or cannot be read");
    if (n == -EAGAIN || n == -EINTR)
        return 0;
    if (n == -EPIPE) {
        // An overrun: the device dropped what nobody read in time.
        const int err = snd_pcm_recover(m_pcm.get(), static_cast<int>(n), 1);
        if (err < 0)
            throw std::runtime_error(alsaText(err));
        lost = frames * m_frameBytes;
        return 0;
    }
    if (n < 0)
        throw std::runtime_error(alsaText(static_cast<int>(n)));
    return static_cast<std::size_t>(n) * m_frameBytes;
}

void alsaCaptureDevice::stopAsked() { m_stopAsked = true; }

void alsaCaptureDevice::close() {
    m_params.reset();
    m_pcm.reset();
}
