#include "foundation/loginLimiter.h"

#include "foundation/clock.h"
#include "foundation/logger.h"

#include <utility>

// A held record's failures were cleared when its hold started and nothing is
// counted while it is held, so a record whose hold ended is empty. The
// full-table line says "within a minute" of both kinds of record.
static_assert(loginLimiter::holdMs == loginLimiter::windowMs, "the full-table line speaks of one minute");

loginLimiter::loginLimiter(std::string tag) : m_tag(std::move(tag)) {}

void loginLimiter::_erase(recordMap::iterator it, addressList &list)
{
    list.erase(it->second.place);
    m_records.erase(it);
}

void loginLimiter::_dropEnded(int64_t now)
{
    // Both lists are in time order, so the records that ended are at their
    // fronts.
    while (!m_counting.empty()) {
        const auto it = m_records.find(m_counting.front());
        if (now - it->second.failures.back() < windowMs)
            break;
        _erase(it, m_counting);
    }
    while (!m_held.empty()) {
        const auto it = m_records.find(m_held.front());
        if (now < it->second.heldUntil)
            break;
        _erase(it, m_held);
    }
}

bool loginLimiter::_makeRoom()
{
    if (m_records.size() < maxAddresses)
        return false;
    addressList &list = m_counting.empty() ? m_held : m_counting;
    _erase(m_records.find(list.front()), list);
    return true;
}

bool loginLimiter::held(const std::string &address)
{
    const int64_t now = steadyMilliseconds();
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    _dropEnded(now);
    const auto it = m_records.find(address);
    return it != m_records.end() && it->second.heldUntil != 0;
}

std::size_t loginLimiter::trackedAddresses()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_records.size();
}

void loginLimiter::failed(const std::string &address)
{
    const int64_t now = steadyMilliseconds();
    bool tableFull = false, holdStarted = false;
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        _dropEnded(now);
        auto it = m_records.find(address);
        if (it == m_records.end()) {
            if (_makeRoom() && (!m_fullReported || now - m_fullReportedAt >= windowMs)) {
                m_fullReported = true;
                m_fullReportedAt = now;
                tableFull = true;
            }
            it = m_records.emplace(address, record()).first;
            it->second.place = m_counting.insert(m_counting.end(), address);
        }
        record &r = it->second;
        if (r.heldUntil == 0) {  // failures while held are not counted
            while (!r.failures.empty() && now - r.failures.front() >= windowMs)
                r.failures.pop_front();
            r.failures.push_back(now);
            if (r.failures.size() < static_cast<std::size_t>(maxFailures)) {
                m_counting.splice(m_counting.end(), m_counting, r.place);
            } else {
                r.failures.clear();
                r.heldUntil = now + holdMs;
                m_held.splice(m_held.end(), m_counting, r.place);
                holdStarted = true;
            }
        }
    }
    if (tableFull)
        logLimited(m_tag + " login table",
                   ZEV_logger::warningMsg(m_tag + " Failed logins from more than " + std::to_string(maxAddresses) +
                                          " addresses within a minute: the addresses that failed longest ago "
                                          "are counted afresh"));
    if (holdStarted)
        logLimited(m_tag + " login limit",
                   ZEV_logger::warningMsg(m_tag + " Too many failed logins from " +
                                          ZEV_logger::cleanLogText(address) + ": its logins are refused for " +
                                          std::to_string(holdMs / 1000) + " seconds"));
}
