#pragma once
// The levels this program measured for files it could not tag (WAV files,
// files measured with replaygaindontwrite, files left as they were, files
// whose gain was refused as out of range) and the peaks of the files it
// tagged, kept in memory for as long as the program runs (restarts
// included), keyed on the file's stamp (volume, file, size, modification
// and change time): a file changed or replaced since it was measured has
// another stamp and is not found. The replay-gain calculator fills it and
// measures no file found there again; the decode thread reads it when a
// song starts.
//
// Thread-safe. At most maxFiles entries: the oldest goes first.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <tuple>

#include "foundation/fileUtils.h"
#include "foundation/syncObjects.h"

struct measuredLevel {
    double gainDb = 0.0;  // the track gain the analysis gave
    double peak = 0.0;    // the largest sample, 1.0 being full scale
    // The gain is outside what a recording can need (replayGainRange): it is
    // neither written nor applied; the peak still holds.
    bool gainRefused = false;
};

class measuredLevels {
public:
    static constexpr std::size_t maxFiles = 100000;

    // Notes the level of the file of that stamp (an unknown stamp is not
    // kept); a later note for the same stamp replaces it.
    void remember(const fileStamp &stamp, const measuredLevel &level);
    // The level noted for the file of that stamp; false when there is none.
    bool find(const fileStamp &stamp, measuredLevel &level) const;

private:
    typedef std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t> key;
    static key keyOf(const fileStamp &stamp);

    mutable ZEV_namespace::mutex m_lock;  // guards m_levels and m_order
    std::map<key, measuredLevel> m_levels;
    std::deque<key> m_order;  // the keys of m_levels, oldest first
};
