#pragma once
// The low-pass filter of a change of sample rate: a Kaiser-windowed sinc,
// kept as one row of coefficients per output phase.
//
// Its pass band reaches 0.9 of the lower rate's half (the Nyquist frequency
// of the lower of the two rates) and is flat there within a thousandth of a
// dB; from the lower rate's half on, everything is at least 80 dB down, so a
// lower output rate gets no folded tones and a higher one no images. The
// number of taps follows from that transition band: about 100 for a rise in
// rate, about 100 times the ratio of the rates for a fall (200 from 44.1 to
// 22.05 kHz).
//
// An output at time t, counted in input frames from the first frame of the
// stream (t = n + p with n whole and 0 <= p < 1), is the sum of the input
// frames n - taps/2 + 1 ... n + taps/2 weighted by the row of phase p, so the
// filter delays nothing: its taps reach taps/2 frames ahead, which the
// caller holds back. Rows are made for p = r / phases, r = 0 ... phases;
// where the table stays within its bounds every phase of the rate pair has
// its own row, otherwise the nearest row is taken.
//
// Immutable once made; its rows may be read from any thread.

#include <cstdint>
#include <vector>

class polyphaseFilter {
public:
    // Rows beyond this are not made: a rate pair with more output phases
    // (such as 44,056 to 44,100 Hz) takes the nearest of this many.
    static constexpr std::int64_t maxPhases = 4096;
    // Bounds on the filter's length and on its table (4 MiB), so that no
    // input rate, however absurd, costs more than these.
    static constexpr int maxTaps = 8192;
    static constexpr std::int64_t maxCoefficients = std::int64_t(1) << 20;

    // The filter for a conversion from inRate to outRate (both above 0 and
    // different). Throws std::invalid_argument otherwise.
    polyphaseFilter(int inRate, int outRate);

    // Input frames each output is made of: a multiple of 8.
    int taps() const { return m_taps; }
    // Rows 0 ... phases() are made (one more than there are phases).
    std::int64_t phases() const { return m_phases; }
    // The row for phase p = row / phases(); taps() coefficients, the oldest
    // input frame first. Each row sums to 1.
    const float *row(std::int64_t row) const {
        return m_coefficients.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(m_taps);
    }

    // Sum of a[i] * b[i] for i < n (n a multiple of 8), in a fixed order, so
    // equal inputs always give the same result wherever they lie in memory.
    static float dot(const float *a, const float *b, int n);
    // The same for two signals b and c against one row a, in one pass.
    static void dot2(const float *a, const float *b, const float *c, int n, float &sumB, float &sumC);

private:
    int m_taps = 0;
    std::int64_t m_phases = 0;
    std::vector<float> m_coefficients;
};
