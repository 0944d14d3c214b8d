#include "audio/resample/polyphaseFilter.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#if defined(__SSE__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 1)
#include <xmmintrin.h>
#define ORVID_FILTER_SSE 1
#endif

namespace {

// Least attenuation from the lower rate's half on, in dB: 20 dB beyond what
// is asked, so neither the window's approximation nor 16-bit rounding of
// what comes out brings a folded tone within 60 dB of its source.
constexpr double stopAttenuationDb = 80.0;
// The pass band's edge as a share of the lower rate's half.
constexpr double passShare = 0.9;
constexpr double pi = 3.14159265358979323846;

// The modified Bessel function of the first kind and order 0, from the
// polynomial fits of Abramowitz and Stegun (9.8.1, 9.8.2): within 2e-7 of
// it, far finer than the coefficients' single precision needs, and a
// fraction of the series' cost.
double besselI0(double x) {
    const double ax = std::fabs(x);
    if (ax < 3.75) {
        const double y = (x / 3.75) * (x / 3.75);
        return 1.0 + y * (3.5156229 + y * (3.0899424 + y * (1.2067492 + y * (0.2659732 + y * (0.0360768 +
                                                                                             y * 0.0045813)))));
    }
    const double y = 3.75 / ax;
    return std::exp(ax) / std::sqrt(ax) *
           (0.39894228 + y * (0.01328592 + y * (0.00225319 + y * (-0.00157565 + y * (0.00916281 +
           y * (-0.02057706 + y * (0.02635537 + y * (-0.01647633 + y * 0.00392377))))))));
}

} // namespace

polyphaseFilter::polyphaseFilter(int inRate, int outRate) {
    if (inRate <= 0 || outRate <= 0 || inRate == outRate) {
        throw std::invalid_argument("polyphaseFilter needs two different rates above 0, not " +
                                    std::to_string(inRate) + " and " + std::to_string(outRate));
    }
    // Frequencies in cycles per input frame: the lower rate's half is
    // lowerHalf, the pass band ends at passShare of it, the stop band starts
    // at it, and the sinc's cut-off lies in the middle of the two.
    const double lowerHalf = 0.5 * std::min(1.0, static_cast<double>(outRate) / inRate);
    double transition = (1 - passShare) * lowerHalf;
    // Kaiser's estimates of the window's shape and of the filter's length.
    const double beta = 0.1102 * (stopAttenuationDb - 8.7);
    const double order = (stopAttenuationDb - 7.95) / (2.285 * 2 * pi * transition);
    if (order + 1 > maxTaps) {
        // Only an input rate far beyond any recording's (over 80 times the
        // output's) gets here: the filter keeps its length and stop band,
        // and its pass band narrows.
        m_taps = maxTaps;
        transition = (stopAttenuationDb - 7.95) / (2.285 * 2 * pi * (maxTaps - 1));
    } else {
        m_taps = static_cast<int>(std::ceil((order + 1) / 8)) * 8;
    }
    const double cutoff = std::max(lowerHalf - transition / 2, 0.0);
    const int half = m_taps / 2;

    // A row for every output phase where the table stays within its bound;
    // beyond it the nearest row serves, off by at most half a row's spacing
    // in time, which costs the highest passed tone less than -65 dB.
    const std::int64_t up = outRate / std::gcd(inRate, outRate);
    m_phases = std::min({up, maxPhases, maxCoefficients / m_taps - 1});

    const double windowScale = 1 / besselI0(beta);
    m_coefficients.resize(static_cast<std::size_t>(m_phases + 1) * static_cast<std::size_t>(m_taps));
    std::vector<double> row(static_cast<std::size_t>(m_taps));
    // Row phases - r is row r reversed (the kernel is symmetric): only the
    // first half of the rows is computed.
    for (std::int64_t r = 0; r <= m_phases / 2; ++r) {
        const double p = static_cast<double>(r) / static_cast<double>(m_phases);
        double sum = 0;
        for (int i = 0; i < m_taps; ++i) {
            // The tap's distance from the output's time, in input frames.
            const double x = p + half - 1 - i;
            const double edge = std::min(1.0, std::fabs(x) / half);
            const double window = besselI0(beta * std::sqrt(1 - edge * edge)) * windowScale;
            const double a = 2 * cutoff * x;
            const double sinc = a == 0 ? 1.0 : std::sin(pi * a) / (pi * a);
            row[static_cast<std::size_t>(i)] = sinc * window;
            sum += sinc * window;
        }
        // Each row on its own sums to 1: every phase passes a constant
        // unchanged, so no phase adds a ripple of its own.
        float *out = m_coefficients.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(m_taps);
        float *mirror =
            m_coefficients.data() + static_cast<std::size_t>(m_phases - r) * static_cast<std::size_t>(m_taps);
        for (int i = 0; i < m_taps; ++i) {
            out[i] = static_cast<float>(row[static_cast<std::size_t>(i)] / sum);
            mirror[m_taps - 1 - i] = out[i];
        }
    }
}

#ifdef ORVID_FILTER_SSE

float polyphaseFilter::dot(const float *a, const float *b, int n) {
    __m128 s0 = _mm_setzero_ps();
    __m128 s1 = _mm_setzero_ps();
    for (int i = 0; i < n; i += 8) {
        s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
        s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_add_ps(s0, s1));
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

void polyphaseFilter::dot2(const float *a, const float *b, const float *c, int n, float &sumB, float &sumC) {
    __m128 b0 = _mm_setzero_ps();
    __m128 b1 = _mm_setzero_ps();
    __m128 c0 = _mm_setzero_ps();
    __m128 c1 = _mm_setzero_ps();
    for (int i = 0; i < n; i += 8) {
        const __m128 a0 = _mm_loadu_ps(a + i);
        const __m128 a1 = _mm_loadu_ps(a + i + 4);
        b0 = _mm_add_ps(b0, _mm_mul_ps(a0, _mm_loadu_ps(b + i)));
        b1 = _mm_add_ps(b1, _mm_mul_ps(a1, _mm_loadu_ps(b + i + 4)));
        c0 = _mm_add_ps(c0, _mm_mul_ps(a0, _mm_loadu_ps(c + i)));
        c1 = _mm_add_ps(c1, _mm_mul_ps(a1, _mm_loadu_ps(c + i + 4)));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_add_ps(b0, b1));
    sumB = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    _mm_store_ps(lanes, _mm_add_ps(c0, c1));
    sumC = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

#else

float polyphaseFilter::dot(const float *a, const float *b, int n) {
    float s[8] = {};
    for (int i = 0; i < n; i += 8) {
        for (int k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
    }
    return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

void polyphaseFilter::dot2(const float *a, const float *b, const float *c, int n, float &sumB, float &sumC) {
    sumB = dot(a, b, n);
    sumC = dot(a, c, n);
}

#endif
