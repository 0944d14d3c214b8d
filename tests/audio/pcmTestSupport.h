#pragma once
// Helpers of the PCM road tests: sample buffers, byte views and option
// settings that are undone at the end of a test.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"

namespace pcmtest {

typedef std::vector<std::int16_t> samples;

inline std::uint32_t bytesOf(const samples &s) {
    return static_cast<std::uint32_t>(s.size() * sizeof(std::int16_t));
}

// frames x channels samples, every one `value`.
inline samples constant(std::size_t frames, int channels, std::int16_t value) {
    return samples(frames * static_cast<std::size_t>(channels), value);
}

// Sample i holds (i * step + offset) wrapped to 16 bits, so every position is
// recognisable.
inline samples ramp(std::size_t count, int step = 1, int offset = 0) {
    samples s(count);
    for (std::size_t i = 0; i < count; ++i) {
        s[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(i * step + offset));
    }
    return s;
}

// Sets an option of the process configuration for the life of the object.
class scopedOption {
public:
    scopedOption(const char *key, const char *value) : m_entry(gConfig.findOption(key)) {
        if (m_entry) m_entry->assign(0, uniString::utf8(value));
    }
    ~scopedOption() {
        if (m_entry) m_entry->clear();
    }
    scopedOption(const scopedOption &) = delete;
    scopedOption &operator=(const scopedOption &) = delete;
    bool found() const { return m_entry != nullptr; }

private:
    const optionEntry *m_entry;
};

// What is wrong with the output of songs of constant levels 1000, 2000, ...
// up to lastLevel played one after another: a step of more than 2 between
// neighbours (a song cut off at full level rather than faded), a level
// heard on its own for fewer than minimumAlone samples, or levels out of
// order. Empty when nothing is.
inline std::string cutsOrMissingSongs(const samples &out, int lastLevel, std::size_t minimumAlone) {
    std::map<int, std::size_t> alone;
    for (std::size_t i = 0; i < out.size(); ++i) {
        ++alone[out[i]];
        if (i > 0 && std::abs(out[i] - out[i - 1]) > 2) return "a cut at sample " + std::to_string(i);
    }
    for (int v = 1000; v <= lastLevel; v += 1000) {
        if (alone[v] < minimumAlone) {
            return "the song of level " + std::to_string(v) + " is heard alone for " +
                   std::to_string(alone[v]) + " samples";
        }
    }
    if (!std::is_sorted(out.begin(), out.end())) return "the songs are out of order";
    return std::string();
}

} // namespace pcmtest
