#pragma once
// Helpers of the PCM road tests: sample buffers, byte views and option
// settings that are undone at the end of a test.

#include <cstdint>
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

} // namespace pcmtest
