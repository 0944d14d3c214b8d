#include "audio/loudnessAnalyzer.h"

#include "audio/loudnessCoefficients.h"

#include <cmath>

namespace {

constexpr float referenceLevel = 64.82f;
constexpr float filterFloor = 1e-10f;

} // namespace

std::unique_ptr<loudnessAnalyzer> loudnessAnalyzer::create(int sampleRate)
{
    // The rates above 48 kHz are filtered at half the rate, as metaflac
    // filters them, so that both give a file the same gain.
    const int step = sampleRate == 64000 || sampleRate == 88200 || sampleRate == 96000 ? 2 : 1;
    for (const loudness::filterRow &row : loudness::filterRows)
        if (row.sampleRate * step == sampleRate)
            return std::unique_ptr<loudnessAnalyzer>(new loudnessAnalyzer(row, step));
    return nullptr;
}

loudnessAnalyzer::loudnessAnalyzer(const loudness::filterRow &row, int step)
    : m_row(row), m_blockSize(row.blockSize), m_step(step), m_left(row.blockSize), m_right(row.blockSize),
      m_histogram(histogramSize, 0)
{
}

float loudnessAnalyzer::channelFilter::run(const loudness::filterRow &row, float x)
{
    float y = x * row.yuleB[0] + filterFloor;
    for (int k = 0; k < loudness::yuleOrder; ++k)
        y += yuleIn[k] * row.yuleB[k + 1] - yuleOut[k] * row.yuleA[k];
    for (int k = loudness::yuleOrder - 1; k > 0; --k) {
        yuleIn[k] = yuleIn[k - 1];
        yuleOut[k] = yuleOut[k - 1];
    }
    yuleIn[0] = x;
    yuleOut[0] = y;

    float z = y * row.butterB[0] + filterFloor + butterIn[0] * row.butterB[1] - butterOut[0] * row.butterA[0] +
              butterIn[1] * row.butterB[2] - butterOut[1] * row.butterA[1];
    butterIn[1] = butterIn[0];
    butterOut[1] = butterOut[0];
    butterIn[0] = y;
    butterOut[0] = z;
    return z;
}

void loudnessAnalyzer::addFrames(const float *samples, int channels, std::size_t frames)
{
    if (channels < 1)
        return;
    const std::size_t stride = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < frames; ++i) {
        if (m_skip > 0) {
            --m_skip;
            continue;
        }
        m_skip = m_step - 1;
        const float *frame = samples + i * stride;
        m_left[m_filled] = frame[0];
        m_right[m_filled] = channels > 1 ? frame[1] : frame[0];
        if (++m_filled == m_blockSize)
            finishBlock();
    }
}

void loudnessAnalyzer::finishBlock()
{
    double sum = 0.0;
    for (float &s : m_left) {
        s = m_filters[0].run(m_row, s);
        sum += static_cast<double>(s) * s;
    }
    for (float &s : m_right) {
        s = m_filters[1].run(m_row, s);
        sum += static_cast<double>(s) * s;
    }
    double level = 1000.0 * std::log10(sum / m_blockSize * 0.5 + 1e-37);
    if (!(level > 0.0))
        level = 0.0;
    const int bin = level >= histogramSize - 1 ? histogramSize - 1 : static_cast<int>(level);
    ++m_histogram[static_cast<std::size_t>(bin)];
    m_filled = 0;
}

float loudnessAnalyzer::gain() const
{
    uint64_t blocks = 0;
    for (uint32_t count : m_histogram)
        blocks += count;
    if (blocks == 0)
        return 0.0f;
    // 5 % of the blocks, rounded up, in whole numbers: blocks * 0.05 in
    // floating point is a hair above a whole number for multiples of 20, and
    // x87 arithmetic (32-bit x86) keeps that hair, so ceil would round up
    // one block too many there.
    uint64_t upper = (blocks + 19) / 20;
    int bin = histogramSize - 1;
    for (; bin > 0; --bin) {
        if (m_histogram[static_cast<std::size_t>(bin)] >= upper)
            break;
        upper -= m_histogram[static_cast<std::size_t>(bin)];
    }
    return static_cast<float>(referenceLevel - static_cast<float>(bin) / 100.0f);
}
