/*
 * Reads 16-bit PCM from an OSS device node through one owned descriptor. open replaces any earlier
 * descriptor, and each set call asks the driver and rejects an answer that differs from the
 * request. read waits in poll before one non-blocking read. Every failure throws with the system's
 * error text.
 */
#include "audio/capture/ossCaptureDevice.h"

#include <fcntl.h>
#include <linux/soundcard.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// The system's text for an error number (strerror_r, GNU form).
std::string errorText(int error) {
    char buffer[1024];
    // The GNU strerror_r may return a static text of its own instead of filling buffer, so its
    // return value, not buffer, is used.
    return strerror_r(error, buffer, sizeof buffer);
}

} // namespace

ossCaptureDevice::~ossCaptureDevice() { close(); }

void ossCaptureDevice::open(const std::string &device) {
    close();
    // O_NONBLOCK keeps a busy device from blocking the open; reads are paced by poll instead.
    m_fd.reset(::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!m_fd)
        throw std::runtime_error("Error opening audio device " + device + " " + errorText(errno));
}

void ossCaptureDevice::setFormat() {
    int format = AFMT_S16_LE;
    if (::ioctl(m_fd.get(), SNDCTL_DSP_SETFMT, &format) == -1)
        throw std::runtime_error("Error setting format to 16 bit little endian " + errorText(errno));
    // The driver may choose another format and write it back into format, so a successful ioctl
    // alone is not enough.
    if (format != AFMT_S16_LE)
        throw std::runtime_error("Audio card does not support 16 bit little endian data");
}

void ossCaptureDevice::setChannels(int channels) {
    int answer = channels;
    if (::ioctl(m_fd.get(), SNDCTL_DSP_CHANNELS, &answer) == -1)
        throw std::runtime_error("Error setting audio card to " + std::to_string(channels) + " channels " +
                                 errorText(errno));
    if (answer != channels)
        throw std::runtime_error("Audio device does not support " + std::to_string(channels) + " channels ");
}

void ossCaptureDevice::setSpeed(int sampleRate) {
    int answer = sampleRate;
    if (::ioctl(m_fd.get(), SNDCTL_DSP_SPEED, &answer) == -1)
        throw std::runtime_error("Error setting sample rate " + errorText(errno));
    if (answer != sampleRate)
        throw std::runtime_error("Audio device does not support sample rate " + std::to_string(sampleRate));
}

std::size_t ossCaptureDevice::read(char *data, std::size_t length, int timeoutMs, std::size_t &lost) {
    lost = 0;
    pollfd p{m_fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno != EINTR)
        throw std::runtime_error(errorText(errno));
    // A timeout and an interrupting signal (the stop's wake-up) both give 0 bytes, so the caller
    // can look for a stop.
    if (ready <= 0)
        return 0;
    const ssize_t n = ::read(m_fd.get(), data, length);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        throw std::runtime_error(errorText(errno));
    }
    // Readable with no data, together with a hang-up or error, means the device went away rather
    // than a quiet moment.
    if (n == 0 && (p.revents & (POLLHUP | POLLERR)) != 0)
        throw std::runtime_error("The audio device was closed");
    return static_cast<std::size_t>(n);
}

void ossCaptureDevice::close() { m_fd.reset(); }
