/*
 * Counts failed logins per address under one mutex and decides whether an address's next login may
 * be checked. held() first drops expired state through _dropEnded. It then refuses a held address,
 * an address without a record once the table is full, or an address whose in-window failures plus
 * running checks reach maxFailures; otherwise it records a begun check in m_begun. failed(),
 * succeeded() and unchecked() each end the oldest begun check through _endCheck, and failed() adds
 * a failure that may start a hold. Every entry of m_counting and m_held has a record in m_records,
 * and records are erased only through _erase, which keeps the two in step.
 */
#include "foundation/loginLimiter.h"

#include "foundation/clock.h"
#include "foundation/logger.h"

#include <algorithm>
#include <iterator>
#include <utility>

// A held record's failures were cleared when its hold started and nothing is
// counted while it is held, so a record whose hold ended is empty. The
// full-table line says "within a minute" of both kinds of record.
static_assert(loginLimiter::holdMs == loginLimiter::windowMs, "the full-table line speaks of one minute");

// An addresses of 0 becomes 1, so at least one address without a record is checked while the table
// is empty.
loginLimiter::loginLimiter(std::string tag, std::size_t addresses)
    : m_tag(std::move(tag)), m_addresses(std::max<std::size_t>(addresses, 1))
{
}

void loginLimiter::_erase(recordMap::iterator it, addressList &list)
{
    // The list entry is erased through the iterator stored in the record, so this must happen
    // before the record holding that iterator is erased.
    list.erase(it->second.place);
    m_records.erase(it);
}

void loginLimiter::_dropEnded(int64_t now)
{
    // The lists are in time order, so what ended is at their fronts.
    while (!m_counting.empty()) {
        // failed() creates a record only as it pushes a failure, and moves it to m_held when it
        // clears the failures. So find always succeeds here and back() has an element.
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
    while (!m_knownOrder.empty()) {
        const auto it = m_known.find(m_knownOrder.front());
        // succeeded() moves each renewed login to the back, so m_knownOrder is ordered by last
        // login and the loop can stop at the first one still fresh.
        if (now - it->second.at < knownMs)
            break;
        m_knownOrder.pop_front();
        m_known.erase(it);
    }
    // m_begun is keyed by address, not kept in time order, so every address is visited; within
    // each deque the starts are oldest first.
    for (auto it = m_begun.begin(); it != m_begun.end();) {
        while (!it->second.empty() && now - it->second.front() >= windowMs)
            it->second.pop_front();
        it = it->second.empty() ? m_begun.erase(it) : std::next(it);
    }
}

void loginLimiter::_endCheck(const std::string &address)
{
    const auto it = m_begun.find(address);
    if (it == m_begun.end())
        return;
    it->second.pop_front();
    if (it->second.empty())
        m_begun.erase(it);
}

bool loginLimiter::_checked(const std::string &address) const
{
    if (m_records.size() < m_addresses)
        return true;
    // With m_addresses 4096, an address without a record is refused once 4096 records exist. An
    // address in m_known is still checked until 8192 records, the same bound failed() uses.
    return m_records.size() < 2 * m_addresses && m_known.count(address) != 0;
}

bool loginLimiter::_fullLineDue(int64_t now)
{
    // The first call returns true. After a line at t=0, a call at t=59999 returns false and one at
    // t=60000 returns true.
    if (m_fullReported && now - m_fullReportedAt < windowMs)
        return false;
    m_fullReported = true;
    m_fullReportedAt = now;
    return true;
}

void loginLimiter::_logFull() const
{
    logLimited(m_tag + " login table",
               ZEV_logger::warningMsg(m_tag + " Failed logins from more than " + std::to_string(m_addresses) +
                                      " addresses within a minute: while that lasts, logins from further "
                                      "addresses are refused unchecked, except from addresses that logged in "
                                      "within the last day"));
}

bool loginLimiter::held(const std::string &address)
{
    const int64_t now = steadyMilliseconds();
    bool refused = false, tableFull = false;
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        _dropEnded(now);
        const auto it = m_records.find(address);
        if (it != m_records.end()) {
            // A record that is not held falls through to the count below.
            refused = it->second.heldUntil != 0;
        } else if (!_checked(address)) {
            refused = true;
            tableFull = _fullLineDue(now);
        }
        if (!refused) {
            // The checks running now count as failures: a guess begun on
            // one thread leaves one fewer to the others.
            // (A record keeps failures that left the window until its next.)
            std::deque<int64_t> &begun = m_begun[address];
            const std::size_t failures =
                it == m_records.end() ? 0
                                      : static_cast<std::size_t>(std::count_if(
                                            it->second.failures.begin(), it->second.failures.end(),
                                            [now](int64_t at) { return now - at < windowMs; }));
            // Example: 7 failures within the window and 3 running checks give 10, which is
            // refused. With 2 running checks the sum is 9, so the login passes and a third check
            // is begun.
            refused = failures + begun.size() >= static_cast<std::size_t>(maxFailures);
            // m_begun[address] created an empty deque for a new address; when the login is refused
            // with nothing begun, that deque is removed again.
            if (!refused)
                begun.push_back(now);
            else if (begun.empty())
                m_begun.erase(address);
        }
    }
    // The line is written after the lock is released, so the logger is never called under m_lock.
    if (tableFull)
        _logFull();
    return refused;
}

std::size_t loginLimiter::trackedAddresses()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_records.size();
}

bool loginLimiter::loggedInRecently(const std::string &address)
{
    const int64_t now = steadyMilliseconds();
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    const auto it = m_known.find(address);
    return it != m_known.end() && now - it->second.at < knownMs;
}

void loginLimiter::succeeded(const std::string &address)
{
    const int64_t now = steadyMilliseconds();
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    _dropEnded(now);
    _endCheck(address);
    auto it = m_known.find(address);
    if (it == m_known.end()) {
        // m_known holds at most m_addresses entries; the oldest login is forgotten to make room.
        if (m_known.size() >= m_addresses) {
            m_known.erase(m_knownOrder.front());
            m_knownOrder.pop_front();
        }
        it = m_known.emplace(address, login()).first;
        it->second.place = m_knownOrder.insert(m_knownOrder.end(), address);
    } else {
        // Moving the entry to the back keeps m_knownOrder sorted by last login, which _dropEnded
        // relies on.
        m_knownOrder.splice(m_knownOrder.end(), m_knownOrder, it->second.place);
    }
    it->second.at = now;
}

void loginLimiter::failed(const std::string &address)
{
    const int64_t now = steadyMilliseconds();
    bool tableFull = false, holdStarted = false;
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        _dropEnded(now);
        _endCheck(address);
        auto it = m_records.find(address);
        if (it == m_records.end()) {
            // The login was checked, so its failure counts even where a
            // later one would not be checked, as far as the bound allows.
            if (m_records.size() >= 2 * m_addresses) {
                tableFull = _fullLineDue(now);
            } else {
                it = m_records.emplace(address, record()).first;
                it->second.place = m_counting.insert(m_counting.end(), address);
            }
        }
        if (it != m_records.end() && it->second.heldUntil == 0) {  // failures while held are not counted
            record &r = it->second;
            // Failures that left the window are dropped first, so size() counts only recent ones.
            while (!r.failures.empty() && now - r.failures.front() >= windowMs)
                r.failures.pop_front();
            r.failures.push_back(now);
            if (r.failures.size() < static_cast<std::size_t>(maxFailures)) {
                // Moving the entry to the back keeps m_counting ordered by last failure.
                m_counting.splice(m_counting.end(), m_counting, r.place);
            } else {
                r.failures.clear();
                r.heldUntil = now + holdMs;
                // splice moves the same list node between lists, so the record's place iterator
                // stays valid in m_held.
                m_held.splice(m_held.end(), m_counting, r.place);
                holdStarted = true;
            }
        }
    }
    if (tableFull)
        _logFull();
    if (holdStarted)
        logLimited(m_tag + " login limit",
                   ZEV_logger::warningMsg(m_tag + " Too many failed logins from " +
                                          ZEV_logger::cleanLogText(address) + ": its logins are refused for " +
                                          std::to_string(holdMs / 1000) + " seconds"));
}

void loginLimiter::unchecked(const std::string &address)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    _endCheck(address);
}
