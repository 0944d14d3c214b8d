#pragma once
// The resampler's interpolation table: 128 phases of four Q15 coefficients.
//
// Row k belongs to the fractional position p = (k + 0.5) / 128 between the
// second and third most recent input frames and holds h(1 + p), h(p), h(1 - p)
// and h(2 - p) of a smooth symmetric low-pass kernel h, oldest frame first,
// times 32768. Row 127 - k is row k reversed, and every row sums to between
// 32420 and 32767, so a constant input keeps its level within about 1%.

#include <cstdint>

namespace resamplerTable {

constexpr int phases = 128;
constexpr int taps = 4;

// coefficients[k][0..3], oldest frame first.
extern const std::int32_t coefficients[phases][taps];

} // namespace resamplerTable
