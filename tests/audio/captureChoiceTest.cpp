// The Windows capture's device and input choice and its PCM format, over
// made-up device and pin lists.

#include "audio/capture/win32/captureChoice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Returns the message of the std::runtime_error that chooseCaptureDevice throws, or "" when a
// device is chosen, so a test can compare failure texts with EXPECT_EQ.
std::string failure(const std::string &configured, const std::vector<std::string> &devices) {
    try {
        chooseCaptureDevice(configured, devices);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

TEST(captureChoice, Devices) {
    // 31 bytes and more: names that sound cards' drivers cut short.
    const std::string longName = "Microphone (High Definition Audio Device)";
    const std::vector<std::string> devices = {"Line In (USB Audio)", longName, "Stereo Mix"};

    // An empty configured name takes the first device in the list and marks the choice byDefault.
    const captureChoice first = chooseCaptureDevice("", devices);
    EXPECT_EQ(first.name, "Line In (USB Audio)");
    EXPECT_TRUE(first.byDefault);

    const captureChoice exact = chooseCaptureDevice("Stereo Mix", devices);
    EXPECT_EQ(exact.name, "Stereo Mix");
    EXPECT_FALSE(exact.byDefault);

    // A configured name cut at 31 bytes (blanks after the cut ignored) finds
    // the device, which is then used under its full name.
    EXPECT_EQ(chooseCaptureDevice(longName.substr(0, 31), devices).name, longName);
    // A configured name whose first 31 bytes equal a long device name's first 31 still finds it,
    // whether blanks or other text such as " (2)" follow.
    EXPECT_EQ(chooseCaptureDevice(longName.substr(0, 31) + "   ", devices).name, longName);
    EXPECT_EQ(chooseCaptureDevice(longName.substr(0, 31) + " (2)", devices).name, longName);

    // Thirty bytes are one short of the 31 the match needs, so the cut name is refused.
    EXPECT_EQ(failure(longName.substr(0, 30), devices), "Device [" + longName.substr(0, 30) + "] not found.");
    EXPECT_EQ(failure("Line In", devices), "Device [Line In] not found.");
    // A short device name never matches by its first 31 bytes.
    const std::string padded = "Stereo Mix" + std::string(25, ' ');
    // "Stereo Mix" plus 25 blanks is 35 bytes, but the device name itself is only 10, so the
    // 31-byte rule cannot apply.
    EXPECT_EQ(failure(padded, devices), "Device [" + padded + "] not found.");
    // An empty device list fails with its own message, even with no name configured.
    EXPECT_EQ(failure("", {}), "No audio devices found");
}

TEST(captureChoice, Inputs) {
    const std::vector<std::string> pins = {"Master Volume", "Line In", "Microphone"};
    const captureChoice first = chooseCaptureInput("", pins);
    EXPECT_EQ(first.name, "Master Volume");
    EXPECT_TRUE(first.byDefault);
    EXPECT_EQ(chooseCaptureInput("Microphone", pins).name, "Microphone");
    EXPECT_FALSE(chooseCaptureInput("Microphone", pins).byDefault);
    // The inner catch checks the text and rethrows, so EXPECT_THROW still sees the exception type.
    EXPECT_THROW(
        {
            try {
                chooseCaptureInput("Micro", pins);
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "Input [Micro] not found.");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(
        {
            try {
                chooseCaptureInput("", {});
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "No audio input pins found on filter");
                throw;
            }
        },
        std::runtime_error);
}

TEST(captureChoice, PcmFormat) {
    // Samples are 16-bit: 44100 × 2 channels × 2 bytes gives 176400 bytes a second, and a block is
    // 2 × 2 = 4 bytes.
    const capturePcmFormat stereo = capturePcmFormatOf(44100, 2);
    EXPECT_EQ(stereo.formatTag, 1);
    EXPECT_EQ(stereo.channels, 2);
    EXPECT_EQ(stereo.samplesPerSecond, 44100u);
    EXPECT_EQ(stereo.averageBytesPerSecond, 176400u);
    EXPECT_EQ(stereo.blockAlign, 4);
    EXPECT_EQ(stereo.bitsPerSample, 16);
    EXPECT_EQ(stereo.extraSize, 0);
    // Mono: 22050 × 1 × 2 gives 44100 bytes a second and a 2-byte block.
    const capturePcmFormat mono = capturePcmFormatOf(22050, 1);
    EXPECT_EQ(mono.averageBytesPerSecond, 44100u);
    EXPECT_EQ(mono.blockAlign, 2);
}

} // namespace
