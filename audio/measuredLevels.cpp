/*
 * Stores and looks up file levels under one lock, keyed on all five stamp fields; remember drops
 * the entry first inserted once maxFiles are held, and find copies a hit into its argument.
 */
#include "audio/measuredLevels.h"

measuredLevels::key measuredLevels::keyOf(const fileStamp &stamp) {
    return key(stamp.volume, stamp.file, stamp.size, stamp.modifiedNs, stamp.changedNs);
}

void measuredLevels::remember(const fileStamp &stamp, const measuredLevel &level) {
    if (!stamp.known) return;
    const key k = keyOf(stamp);
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    // Only a new key joins m_order, so a level replaced for a known stamp keeps its original place
    // in the eviction order.
    if (m_levels.count(k) == 0) {
        if (m_levels.size() >= maxFiles) {
            m_levels.erase(m_order.front());
            m_order.pop_front();
        }
        m_order.push_back(k);
    }
    m_levels[k] = level;
}

bool measuredLevels::find(const fileStamp &stamp, measuredLevel &level) const {
    if (!stamp.known) return false;
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    const auto found = m_levels.find(keyOf(stamp));
    if (found == m_levels.end()) return false;
    level = found->second;
    return true;
}
