#include "foundation/loginLimiter.h"

#include "foundation/clock.h"
#include "foundation/logger.h"

#include <utility>

loginLimiter::loginLimiter(std::string tag) : m_tag(std::move(tag)) {}

bool loginLimiter::expire(record &r, int64_t now)
{
    while (!r.failures.empty() && now - r.failures.front() >= windowMs)
        r.failures.pop_front();
    if (r.heldUntil != 0 && now >= r.heldUntil)
        r.heldUntil = 0;
    return r.failures.empty() && r.heldUntil == 0;
}

bool loginLimiter::held(const std::string &address)
{
    const int64_t now = steadyMilliseconds();
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    const auto it = m_records.find(address);
    if (it == m_records.end())
        return false;
    if (expire(it->second, now)) {
        m_records.erase(it);
        return false;
    }
    return it->second.heldUntil != 0;
}

void loginLimiter::failed(const std::string &address)
{
    const int64_t now = steadyMilliseconds();
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        auto it = m_records.find(address);
        if (it == m_records.end()) {
            if (m_records.size() >= maxAddresses) {
                for (auto old = m_records.begin(); old != m_records.end();)
                    old = expire(old->second, now) ? m_records.erase(old) : std::next(old);
                if (m_records.size() >= maxAddresses)
                    return;
            }
            it = m_records.emplace(address, record()).first;
        }
        record &r = it->second;
        expire(r, now);
        if (r.heldUntil != 0)
            return;
        r.failures.push_back(now);
        if (r.failures.size() < static_cast<std::size_t>(maxFailures))
            return;
        r.failures.clear();
        r.heldUntil = now + holdMs;
    }
    logLimited(m_tag + " login limit",
               ZEV_logger::warningMsg(m_tag + " Too many failed logins from " + ZEV_logger::cleanLogText(address) +
                                      ": its logins are refused for " + std::to_string(holdMs / 1000) +
                                      " seconds"));
}
