#include "audio/capture/capture.h"

#include "foundation/logger.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::atomic<bool> captureActiveFlag{false};

capture::~capture()
{
    stop();
}

bool capture::start(const std::string &device, const std::string &input, int sampleRate, int channels)
{
    if (running()) {
        if (device == m_device && input == m_input && sampleRate == m_sampleRate && channels == m_channels)
            return true;
        stop();
    }
    m_device = device;
    m_input = input;
    m_sampleRate = sampleRate;
    m_channels = channels;
    captureActiveFlag = true;
    const std::string path = device.empty() ? "/dev/dsp" : device;
    m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (m_fd == -1) {
        captureActiveFlag = false;
        logError("[captureUnix] Could not open sound device " + ZEV_logger::cleanLogText(path) + " because " +
                 std::strerror(errno));
        return false;
    }
    return true;
}

void capture::stop()
{
    captureActiveFlag = false;
    if (m_fd != -1) {
        ::close(m_fd);
        m_fd = -1;
    }
}
