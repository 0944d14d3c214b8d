#pragma once
// Designed low-pass filters shared by the resamplers that convert between
// the same pair of rates, so that the outputs of one station, each with its
// own resampler, design each table once rather than once each.
//
// A filter stays here only while some caller holds it: the cache keeps weak
// references, and a pair whose filter is no longer held is forgotten at the
// next design, so a stream of odd rates (headers that lie) costs no more
// than the filters in use. The filters are immutable, so their holders may
// read them from any thread.
//
// Thread-safe: get() may be called from any thread. A pair is designed once
// even when several threads ask for it at the same time: the later ones wait
// for the first one's table. Designs of different pairs run side by side.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

class polyphaseFilter;

class filterCache {
public:
    filterCache() = default;
    filterCache(const filterCache &) = delete;
    filterCache &operator=(const filterCache &) = delete;

    // The filter from inRate to outRate: the one some caller holds already,
    // or a new one. Throws as the polyphaseFilter constructor does, leaving
    // the cache as it was.
    std::shared_ptr<const polyphaseFilter> get(int inRate, int outRate);

    // Rate pairs the cache knows of now: those whose filter is held or being
    // designed, and those released since the last design.
    std::size_t size() const;

private:
    struct entry {
        std::weak_ptr<const polyphaseFilter> filter;
        bool designing = false;  // a thread designs it now, outside the lock
    };

    mutable std::mutex m_lock;  // guards m_entries and every entry
    std::map<std::pair<int, int>, entry> m_entries;
    // Notified when a design ends, made or failed: threads waiting for the
    // same pair then take its table, or design it themselves.
    std::condition_variable m_designed;
};
