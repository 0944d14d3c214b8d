#pragma once
// The sample rates the station carries from a source to its outputs, kept in
// one place: every decoder refuses a file whose header gives another rate
// when it opens it (before its title is sent), and the decoder-encoder link
// refuses audio at another rate.

#include <cstdint>
#include <string>

// The lowest rate the station works with: that of its lowest outputs and of
// capture. Below it a header is no recording (a 100 Hz header on 44.1 kHz
// audio plays it 441 times too slowly).
constexpr std::int64_t lowestCarriedRate = 8000;
// The highest rate of recordings (352.8 and 384 kHz). From it down to an
// 8 kHz output the rate converter's filter keeps its whole pass band, which
// it does for falls of up to 80 times.
constexpr std::int64_t highestCarriedRate = 384000;

// True for a rate from lowestCarriedRate to highestCarriedRate.
bool rateCarried(std::int64_t rate);
// "sample rate of <rate> Hz is outside the 8000 to 384000 Hz the station
// carries", for the refusal of a header or a block.
std::string rateRefusalText(std::int64_t rate);
