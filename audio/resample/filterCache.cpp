#include "audio/resample/filterCache.h"

#include "audio/resample/polyphaseFilter.h"

std::shared_ptr<const polyphaseFilter> filterCache::get(int inRate, int outRate) {
    const std::pair<int, int> key(inRate, outRate);
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        const auto found = m_entries.find(key);
        if (found == m_entries.end()) break;
        if (std::shared_ptr<const polyphaseFilter> held = found->second.filter.lock()) return held;
        if (!found->second.designing) break;
        m_designed.wait(guard);
    }
    // Pairs whose filter nobody holds any more are forgotten first, so what
    // the cache keeps is bounded by the filters in use, whatever rates came
    // and went before.
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        it = !it->second.designing && it->second.filter.expired() ? m_entries.erase(it) : std::next(it);
    }
    m_entries[key].designing = true;
    guard.unlock();

    // Designed outside the lock: another pair's design, or a look-up of a
    // table in use, need not wait for this one.
    std::shared_ptr<const polyphaseFilter> made;
    try {
        made = std::make_shared<const polyphaseFilter>(inRate, outRate);
    } catch (...) {
        guard.lock();
        m_entries.erase(key);
        guard.unlock();
        m_designed.notify_all();
        throw;
    }
    guard.lock();
    entry &e = m_entries[key];
    e.filter = made;
    e.designing = false;
    guard.unlock();
    m_designed.notify_all();
    return made;
}

std::size_t filterCache::size() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_entries.size();
}
