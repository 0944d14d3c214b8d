#pragma once
// The gain stage: multiplies every sample by 10^(gain / 20), truncates toward
// zero and clamps to the 16-bit range. A new stage has gain 0 and is off.

#include "audio/dsp/dspInterface.h"

class dsp_gain : public dspInterface {
public:
    // Stores both and sets the factor. A gain that is not a finite number, or
    // whose factor is not one, means no gain adjust: the stage is switched
    // off with gain 0.
    void setGain(bool enabled, double gainDb);

    double gain() const { return m_gain; }
    double factor() const { return m_factor; }

    bool active() const override { return m_enabled; }
    bool canConvertInPlace(int, int, std::uint32_t) const override { return true; }

    // An odd byte count throws std::runtime_error "convertInPlace can only
    // except 16 bit values". Returns the byte count unchanged.
    std::uint32_t convertInPlace(int sampleRate, int channels, std::int16_t *samples,
                                 std::uint32_t bytes) override;

    // Same format out as in. An odd byte count throws std::runtime_error
    // "convert can only except 16 bit values"; with out null returns inBytes;
    // otherwise copies in to out and converts it in place there.
    std::uint32_t convert(int sampleRate, int channels, const std::int16_t *in,
                          std::uint32_t inBytes, int &outSampleRate, int &outChannels,
                          std::int16_t *out, std::uint32_t &outBytes) override;

private:
    double m_gain = 0.0;    // decibels
    double m_factor = 1.0;  // 10^(m_gain / 20)
    bool m_enabled = false;
};
