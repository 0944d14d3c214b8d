#pragma once
// VU-meter levels of the programme. The decoder-encoder link measures every
// decoded block and hands the levels to the listener the application
// installs at start-up (the VU image pusher and the level streams of the
// admin server, which live above this folder).

#include <cstdint>

// Left and right levels of a block of interleaved signed 16-bit samples;
// sampleCount counts 16-bit samples (both channels together). With one
// channel the right level is 0. Each level is 0 to 102 on a logarithmic
// scale of the channel's mean absolute sample: a mean of 29492 (0.9 of full
// scale) gives 100, full scale 102, any mean up to 540 gives 0; no samples
// give 0 and 0.
void calcVULevels(int channels, const std::int16_t *samples, std::uint32_t sampleCount,
                  int &left, int &right);

// Receives the levels of each block and the block's channel count.
using vuLevelsListener = void (*)(int left, int right, int channels);

// Installs the listener (null: none). Safe from any thread.
void setVULevelsListener(vuLevelsListener listener);
// Measures a block and hands its levels to the listener, if there is one.
void publishVULevels(int channels, const std::int16_t *samples, std::uint32_t sampleCount);
