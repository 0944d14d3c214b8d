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

// A stereo song whose samples tell where they are: the left channel holds
// its level throughout, the right one counts its frames, one step every
// `per` frames, from `first` at frame 0. from/frames give the part of the
// song made (from its frame `from` on).
struct countedSong {
    std::int16_t level;
    int first;
    std::size_t frames;
};

inline samples countedFrames(const countedSong &song, std::size_t from, std::size_t frames, int per) {
    samples s(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        s[2 * i] = song.level;
        s[2 * i + 1] = static_cast<std::int16_t>(song.first + static_cast<int>((from + i) / static_cast<std::size_t>(per)));
    }
    return s;
}

// One channel of stereo samples.
inline samples channelOf(const samples &stereo, int channel) {
    samples s(stereo.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = stereo[2 * i + static_cast<std::size_t>(channel)];
    return s;
}

// What is wrong with the parts of stereo output in which each counted song
// is heard alone (its level on the left): they must be one stretch of
// output, and its count on the right must step by one every `per` frames
// there (only the stretch's first and last counts may have fewer), within
// the song, so a frame or block lost or repeated shows. Empty when nothing
// is. The levels must rise by more than twice the longest fade over `per`
// from song to song, so that the count of a frame heard at a song's level
// is that song's own.
inline std::string lostOrRepeatedFrames(const samples &out, const std::vector<countedSong> &songs, int per) {
    for (const countedSong &song : songs) {
        const std::string name = "the song of level " + std::to_string(song.level);
        std::vector<std::size_t> at;
        for (std::size_t i = 0; 2 * i + 1 < out.size(); ++i) {
            if (out[2 * i] == song.level) at.push_back(i);
        }
        if (at.empty()) return name + " is not heard alone";
        if (at.back() - at.front() + 1 != at.size()) return name + " is heard alone in more than one stretch";
        const int last = song.first + static_cast<int>((song.frames - 1) / static_cast<std::size_t>(per));
        std::map<int, int> counts;
        int previous = out[2 * at.front() + 1];
        for (const std::size_t i : at) {
            const int count = out[2 * i + 1];
            if (count < song.first || count > last) {
                return name + " holds count " + std::to_string(count) + " at output frame " + std::to_string(i);
            }
            if (count != previous && count != previous + 1) {
                return name + " jumps from count " + std::to_string(previous) + " to " + std::to_string(count) +
                       " at output frame " + std::to_string(i);
            }
            previous = count;
            ++counts[count];
        }
        const int firstCount = counts.begin()->first;
        const int lastCount = counts.rbegin()->first;
        for (const auto &entry : counts) {
            const bool edge = entry.first == firstCount || entry.first == lastCount;
            if (entry.second > per || (!edge && entry.second != per)) {
                return name + " has " + std::to_string(entry.second) + " frames of count " +
                       std::to_string(entry.first) + " instead of " + std::to_string(per);
            }
        }
    }
    return std::string();
}

} // namespace pcmtest
