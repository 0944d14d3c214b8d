/*
 * Picks a device or input pin from enumerated names and fills in the PCM format for a rate and
 * channel count. An empty configured name takes the first entry and marks it as chosen by default.
 * Otherwise an exact match wins, and only device names fall back to a 31-byte prefix match.
 */
#include "audio/capture/win32/captureChoice.h"

#include <stdexcept>

namespace {

const std::size_t shortNameBytes = 31;

// The first 31 bytes without trailing blanks.
std::string shortened(const std::string &name) {
    std::string text = name.substr(0, shortNameBytes);
    const std::size_t end = text.find_last_not_of(' ');
    // An all-blank prefix gives the empty string, so two such names compare equal.
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

} // namespace

captureChoice chooseCaptureDevice(const std::string &configured, const std::vector<std::string> &devices) {
    if (devices.empty())
        throw std::runtime_error("No audio devices found");
    if (configured.empty())
        return {devices.front(), true};
    for (const std::string &device : devices)
        if (device == configured)
            return {device, false};
    // Example: a configured 40-byte name whose first 31 bytes, blanks trimmed, equal those of a
    // listed 35-byte name selects that listed name.
    if (configured.size() >= shortNameBytes) {
        const std::string wanted = shortened(configured);
        for (const std::string &device : devices)
            if (device.size() >= shortNameBytes && shortened(device) == wanted)
                return {device, false};
    }
    throw std::runtime_error("Device [" + configured + "] not found.");
}

captureChoice chooseCaptureInput(const std::string &configured, const std::vector<std::string> &inputs) {
    if (inputs.empty())
        throw std::runtime_error("No audio input pins found on filter");
    if (configured.empty())
        return {inputs.front(), true};
    for (const std::string &input : inputs)
        if (input == configured)
            return {input, false};
    throw std::runtime_error("Input [" + configured + "] not found.");
}

capturePcmFormat capturePcmFormatOf(int32_t sampleRate, int32_t channels) {
    capturePcmFormat format;
    format.channels = static_cast<uint16_t>(channels);
    format.samplesPerSecond = static_cast<uint32_t>(sampleRate);
    // The product is widened to 64 bits before multiplying: 2 channels x 16 bits x 44100 Hz / 8
    // gives 176400.
    format.averageBytesPerSecond =
        static_cast<uint32_t>(static_cast<int64_t>(channels) * format.bitsPerSample * sampleRate / 8);
    format.blockAlign = static_cast<uint16_t>(channels * format.bitsPerSample / 8);
    return format;
}
