#pragma once
// The DJ manager: the one authority on DJ accounts and on which DJ, if any,
// holds the air.
//
// This form keeps the accounts, the DJ on air, the air's hand-over to a DJ
// whose login matches an account while the air is free, and bans; the
// priority contest between DJs, the calendar's enabling and the admin
// operations on accounts come with the DJ protocols.
//
// Thread-safe: one mutex guards all state; no operation calls out of the
// manager while holding it, except to the logger.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/syncObjects.h"
#include "sources/djInfo.h"

class djMgr {
public:
    typedef std::map<uniString::utf8, djInfo> accountMap;

    djMgr() = default;
    djMgr(const djMgr &) = delete;
    djMgr &operator=(const djMgr &) = delete;

    // Replaces the accounts.
    void setDJs(const accountMap &accounts);
    // A copy of the accounts, in name order.
    accountMap getDJs() const;

    // 0 (granted: the asker is now on air) when the air is free and the name
    // and password match an account that is not banned; 2 (denied)
    // otherwise. archive gets the account's archive flag.
    int requestRunPermission(const uniString::utf8 &name, const uniString::utf8 &password,
                             const std::string &peerAddress, int32_t peerPort, bool &archive);
    // The DJ on air under that name leaves the air.
    void done(const uniString::utf8 &name);

    // Copies the active DJ's account, its stream type and its peer address
    // and port and returns whether a DJ is active.
    bool getActiveDJ(djInfo &dj, std::string &streamType, std::string &peerAddress, int32_t &peerPort) const;
    bool isDJActive() const;

    // Bans the DJ on air for that many seconds; the warning "[DJMGR] No
    // active DJ available to ban." when none is.
    void banActiveDJ(int seconds);
    // Bans the named DJ: "[DJMGR] Banning DJ <name>"; the DJ on air under
    // that name is asked to stop; a name without an account is only warned
    // about.
    void banDJ(const uniString::utf8 &name, int seconds);

    // Whether the DJ on air was asked to stop (by a ban).
    bool stopRequested() const;

private:
    // banDJ with m_lock held.
    void _banDJ(const uniString::utf8 &name, int seconds);

    mutable ZEV_namespace::mutex m_lock;  // guards every field below
    accountMap m_accounts;
    bool m_active = false;
    djInfo m_activeDJ;
    bool m_stopRequested = false;
    std::string m_streamType;   // as last reported by the active DJ's protocol
    std::string m_peerAddress;  // of the active DJ's connection
    int32_t m_peerPort = 0;
};

// The run's DJ manager; null outside a run.
extern std::atomic<djMgr *> processDJManager;
