#pragma once
// The brute-force limit on logins: an address whose logins failed
// maxFailures times within windowMs is held for holdMs. While it is held its
// logins get the failure answer without their password being checked, and
// that answer goes out refusalDelayMs late (the caller delays it per
// connection, never its server's loop). One line per address and hold says
// so ("<tag> Too many failed logins from <address>: its logins are refused
// for 60 seconds"), through the logger's rate limit. Other addresses are
// never held up.
//
// Time comes from the process clock (foundation/clock.h). At most
// maxAddresses addresses are tracked, so memory stays bounded. Records that
// no longer matter go first; when every one still matters, a new failing
// address still gets a record, in place of the address that failed longest
// ago, and a held address gives up its record only when no merely counted
// one is left. So a full table never exempts an address, and filling it
// frees a held address only at the price of holding a new one. At most once
// a minute a line says so ("<tag> Failed logins from more than 4096
// addresses within a minute: ..."), through the logger's rate limit too.
//
// One limiter serves every check of one password kind, whichever server
// asks, so that an address held on one is held on all of them.
//
// Thread-safe: one lock guards the records.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>

#include "foundation/syncObjects.h"

class loginLimiter {
public:
    static constexpr int maxFailures = 10;
    static constexpr int64_t windowMs = 60000;
    static constexpr int64_t holdMs = 60000;
    static constexpr int64_t refusalDelayMs = 2000;
    static constexpr std::size_t maxAddresses = 4096;

    // tag starts the log lines, such as "[ADMIN]".
    explicit loginLimiter(std::string tag);
    loginLimiter(const loginLimiter &) = delete;
    loginLimiter &operator=(const loginLimiter &) = delete;

    // True while the address is held: answer its login as failed, without
    // checking it, refusalDelayMs late.
    bool held(const std::string &address);
    // A login from the address failed; the maxFailures-th within windowMs
    // starts its hold and writes the line.
    void failed(const std::string &address);
    // How many addresses have a record now (at most maxAddresses).
    std::size_t trackedAddresses();

private:
    typedef std::list<std::string> addressList;
    struct record {
        std::deque<int64_t> failures;  // steady ms of the failures within the window, oldest first
        int64_t heldUntil = 0;         // steady ms; 0 when not held
        addressList::iterator place;   // the address's entry in m_counting or m_held
    };
    typedef std::map<std::string, record> recordMap;

    // Drops the records that no longer matter: counted failures all older
    // than the window, or a hold that has ended. Needs m_lock.
    void _dropEnded(int64_t now);
    // Makes room for one more record, dropping the one that matters least;
    // true when that record still mattered. Needs m_lock.
    bool _makeRoom();
    // Erases a record and its entry in list. Needs m_lock.
    void _erase(recordMap::iterator it, addressList &list);

    std::string m_tag;
    ZEV_namespace::mutex m_lock;  // guards every field below
    recordMap m_records;          // by address
    // The addresses of m_records, oldest first: those counted (by their
    // last failure) and those held (by the start of their hold).
    addressList m_counting;
    addressList m_held;
    bool m_fullReported = false;  // whether the full table was logged ...
    int64_t m_fullReportedAt = 0; // ... and when (steady ms)
};
