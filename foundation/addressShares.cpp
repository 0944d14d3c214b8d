/*
 * Counts connections per address in a map of nonzero entries; take increments up to the limit, and
 * release erases an entry that reaches zero.
 */
#include "foundation/addressShares.h"

bool addressShares::take(const std::string &address)
{
    std::size_t &count = m_held[address];
    if (count >= m_perAddress) {
        // With a share of 0, the entry that operator[] just added at zero is removed again.
        if (count == 0)
            m_held.erase(address);
        return false;
    }
    ++count;
    return true;
}

void addressShares::release(const std::string &address)
{
    const auto it = m_held.find(address);
    if (it == m_held.end())
        return;
    if (--it->second == 0)
        m_held.erase(it);
}

std::size_t addressShares::held(const std::string &address) const
{
    const auto it = m_held.find(address);
    return it == m_held.end() ? 0 : it->second;
}
