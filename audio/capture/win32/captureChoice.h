#pragma once
// The choices the Windows sound-card capture makes before it builds its
// graph: which device and which input, and the PCM format it asks for.
// Plain C++ over name lists, so the rules run anywhere with lists made up
// by a test; the graph itself (directShowCaptureDevice.cpp) exists in the Windows build
// only.

#include <cstdint>
#include <string>
#include <vector>

struct captureChoice {
    std::string name;    // the device or input to use
    bool byDefault = false; // none was configured: the first one is used
};

// The device among `devices` (enumeration order): the first one for an empty
// name, else the one whose name is equal byte for byte. When none is and the
// name has 31 bytes or more, a device whose name also has 31 bytes or more
// and agrees with it in the first 31 bytes (trailing blanks of those ignored)
// is taken, under its own full name. Throws std::runtime_error "No audio
// devices found" for an empty list and "Device [" name "] not found." when
// nothing matches.
captureChoice chooseCaptureDevice(const std::string &configured, const std::vector<std::string> &devices);

// The input pin among `inputs`: the first one for an empty name, else the
// one equal byte for byte. Throws std::runtime_error "No audio input pins
// found on filter" for an empty list and "Input [" name "] not found.".
captureChoice chooseCaptureInput(const std::string &configured, const std::vector<std::string> &inputs);

// The 16-bit PCM format the sample grabber is asked for.
struct capturePcmFormat {
    uint16_t formatTag = 1; // PCM
    uint16_t channels = 0;
    uint32_t samplesPerSecond = 0;
    uint32_t averageBytesPerSecond = 0; // channels x 16 x rate / 8
    uint16_t blockAlign = 0;            // channels x 16 / 8, also the sample size
    uint16_t bitsPerSample = 16;
    uint16_t extraSize = 0;
};
capturePcmFormat capturePcmFormatOf(int32_t sampleRate, int32_t channels);
