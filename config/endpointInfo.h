#pragma once
// The records built from the endpoint options: what each configured output
// stream asks of its encoder.

#include "foundation/uniString.h"

#include <cstdint>

// The encoder settings of one endpoint (endpoint options encoder, bitrate,
// samplerate, channels, mp3quality, mp3mode).
struct encoderInfo {
    uniString::utf8 type = "aacp";  // "mp3", "mpeg", "aac" or "aacp", byte for byte
    int32_t bitrate = 96000;        // bits per second
    int32_t samplerate = 44100;     // Hz
    int32_t channels = 2;
    int32_t quality = 0;            // mp3quality
    int32_t mode = 0;               // mp3mode
};
