#include "sources/djMgr.h"

#include "foundation/clock.h"
#include "foundation/logger.h"

std::atomic<djMgr *> processDJManager{nullptr};

void djMgr::setDJs(const accountMap &accounts)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_accounts = accounts;
}

djMgr::accountMap djMgr::getDJs() const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_accounts;
}

int djMgr::requestRunPermission(const uniString::utf8 &name, const uniString::utf8 &password,
                                const std::string &peerAddress, int32_t peerPort, bool &archive)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    auto it = m_accounts.find(name);
    if (m_active || it == m_accounts.end() || it->second.password != password ||
        (it->second.bannedUntil != 0 && it->second.bannedUntil > wallSeconds()))
        return 2;
    m_active = true;
    m_stopRequested = false;
    m_activeDJ = it->second;
    m_streamType.clear();
    m_peerAddress = peerAddress;
    m_peerPort = peerPort;
    archive = it->second.archive;
    return 0;
}

void djMgr::done(const uniString::utf8 &name)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_active && m_activeDJ.name == name) {
        m_active = false;
        m_stopRequested = false;
    }
}

bool djMgr::getActiveDJ(djInfo &dj, std::string &streamType, std::string &peerAddress, int32_t &peerPort) const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    dj = m_activeDJ;
    streamType = m_streamType;
    peerAddress = m_peerAddress;
    peerPort = m_peerPort;
    return m_active;
}

bool djMgr::isDJActive() const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_active;
}

bool djMgr::stopRequested() const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_stopRequested;
}

void djMgr::banActiveDJ(int seconds)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (!m_active) {
        logWarning("[DJMGR] No active DJ available to ban.");
        return;
    }
    _banDJ(m_activeDJ.name, seconds);
}

void djMgr::banDJ(const uniString::utf8 &name, int seconds)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    _banDJ(name, seconds);
}

void djMgr::_banDJ(const uniString::utf8 &name, int seconds)
{
    const std::string shown = ZEV_logger::cleanLogText(name.toStdString());
    logInfo("[DJMGR] Banning DJ " + shown);
    if (m_active && m_activeDJ.name == name)
        m_stopRequested = true;
    auto it = m_accounts.find(name);
    if (it == m_accounts.end()) {
        logWarning("[DJMGR] DJ " + shown + " cannot be banned because they are not in the system anymore.");
        return;
    }
    it->second.bannedUntil = wallSeconds() + seconds;
}
