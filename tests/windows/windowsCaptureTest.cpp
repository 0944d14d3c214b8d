// Sound-card capture through DirectShow under wine, which has no sound
// card: the start fails cleanly with the device text, the flag stays clear
// and the program goes on.

#include "audio/capture/capture.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include "support/logCapture.h"

namespace {

// COM on the test's thread, as the service frame starts it on the main thread.
class comApartment {
public:
    comApartment() : m_started(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~comApartment() {
        if (m_started)
            ::CoUninitialize();
    }
    comApartment(const comApartment &) = delete;
    comApartment &operator=(const comApartment &) = delete;

private:
    bool m_started;
};

TEST(windowsCapture, WithoutASoundCardTheStartFailsWithTheDeviceText) {
    comApartment com;
    testsupport::LogCapture log;
    inputRingType ring(65536);
    capture cap(ring, [] { return false; });
    for (const char *device : {"", "Line In (High Definition Audio Device)"}) {
        SCOPED_TRACE(device);
        EXPECT_FALSE(cap.start(device, "", 44100, 2));
        EXPECT_FALSE(captureActiveFlag);
        EXPECT_FALSE(cap.running());
    }
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[CAPTUREWIN32] Locating capture device"));
    EXPECT_TRUE(log.contains("E\tmsg:[CAPTUREWIN32] No audio devices found"));
    cap.stop();
}

} // namespace
