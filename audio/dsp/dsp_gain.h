#pragma once
// The gain stage: multiplies every sample by 10^(gain / 20), truncates toward
// zero and clamps to the 16-bit range. A new stage has gain 0 and is off.
//
// A stage that plays songs has a ceiling: while its gain raises the level,
// a block whose largest sample the gain would drive past full scale lowers
// the gain, before the block, just enough for that sample to reach full
// scale, and the gain stays there for the rest of the song (until setGain),
// so the song is never clipped and a song that does not need it is never
// touched. The first lowering of a song is logged, once, naming the song.

#include "audio/dsp/dspInterface.h"

#include <string>

class dsp_gain : public dspInterface {
public:
    // Stores both and sets the factor. A gain that is not a finite number, or
    // whose factor is not one, means no gain adjust: the stage is switched
    // off with gain 0.
    void setGain(bool enabled, double gainDb);

    double gain() const { return m_gain; }
    double factor() const { return m_factor; }

    // Switches the ceiling on for the song named (as the log names it), or
    // off; alreadySaid: a line about this song's gain was logged already, so
    // a lowering is not logged again.
    void setCeiling(bool on, const std::string &song = std::string(), bool alreadySaid = false);

    // A gain in dB as the log lines write it: "+12.04", "-3", "0".
    static std::string dbText(double gainDb);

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
    bool m_ceiling = false;
    bool m_said = false;  // the song's gain line was logged
    std::string m_song;
};
