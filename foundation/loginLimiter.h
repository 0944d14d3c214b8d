#pragma once
// The brute-force limit on logins: an address whose logins failed
// maxFailures times within windowMs is held for holdMs. While it is held its
// logins get the failure answer without their password being checked, and
// that answer goes out refusalDelayMs late (the caller delays it per
// connection, never its server's loop). One line per address and hold says
// so ("<tag> Too many failed logins from <address>: its logins are refused
// for 60 seconds"), through the logger's rate limit. Other addresses are
// never held up while the table has room.
//
// Time comes from the process clock (foundation/clock.h). Memory stays
// bounded, and no failure that still counts is forgotten: a record is
// dropped only once its last failure is windowMs old or its hold has ended,
// never to make room. Records are kept for `addresses` addresses
// (maxAddresses unless a test asks for fewer); while that many exist, the
// logins of any address without one are refused the held way (unchecked
// and late), so the password checks a second stay bounded however many
// addresses take part. Only an address that gave the right password within
// knownMs is still checked then (the last `addresses` such addresses are
// remembered), its failures counted on records beyond that number. A
// failure that was checked always gets a record, up to twice that number
// in all, so a login checked while the last free record went to another
// address still counts. At most once a minute a line says that the table is
// full ("<tag> Failed logins from more than 4096 addresses within a minute:
// ..."), through the logger's rate limit too.
//
// One limiter serves every check of one password kind, whichever server
// asks, so that an address held on one is held on all of them.
//
// A check counts from the moment held() lets it begin: until it ends
// (failed, succeeded or unchecked) it counts against its address as a
// failure would, so that servers checking on several threads at once give
// one address no more than maxFailures checks within windowMs whatever the
// mix. A check that never ends stops counting after windowMs.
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
    // How long a right password keeps its address checked when the table
    // is full.
    static constexpr int64_t knownMs = 24 * 60 * 60 * 1000;

    // tag starts the log lines, such as "[ADMIN]"; addresses is the number
    // of addresses whose failures are counted before others are refused
    // unchecked (at least 1).
    explicit loginLimiter(std::string tag, std::size_t addresses = maxAddresses);
    loginLimiter(const loginLimiter &) = delete;
    loginLimiter &operator=(const loginLimiter &) = delete;

    // True while the address's logins are to be answered as failed, without
    // checking them, refusalDelayMs late: it is held, the table is full and
    // has no record for it, or its failures and the checks begun but not
    // ended make maxFailures. False begins a check, which the caller ends
    // with failed, succeeded or unchecked.
    bool held(const std::string &address);
    // A login from the address failed (ends a check begun by held); the
    // maxFailures-th within windowMs starts its hold and writes the line.
    void failed(const std::string &address);
    // A login from the address gave the right password (ends a check begun
    // by held): it stays checked while the table is full, for knownMs. Its
    // failures still count.
    void succeeded(const std::string &address);
    // Ends a check begun by held whose password was not checked after all
    // (a request without credentials, an account that may not log in now).
    void unchecked(const std::string &address);
    // How many addresses have a record of failures now.
    std::size_t trackedAddresses();
    // Whether the address gave a right password within knownMs (one of the
    // last addresses that did): servers keep room for such an address
    // before it has sent anything.
    bool loggedInRecently(const std::string &address);

private:
    typedef std::list<std::string> addressList;
    struct record {
        std::deque<int64_t> failures;  // steady ms of the failures within the window, oldest first
        int64_t heldUntil = 0;         // steady ms; 0 when not held
        addressList::iterator place;   // the address's entry in m_counting or m_held
    };
    typedef std::map<std::string, record> recordMap;
    struct login {
        int64_t at = 0;                // steady ms of the address's last right password
        addressList::iterator place;   // its entry in m_knownOrder
    };
    typedef std::map<std::string, login> loginMap;

    // Drops the records and logins that no longer matter: counted failures
    // all older than the window, a hold that has ended, a login older than
    // knownMs, a begun check older than the window. Needs m_lock.
    void _dropEnded(int64_t now);
    // Ends the address's oldest begun check, if it has one. Needs m_lock.
    void _endCheck(const std::string &address);
    // Whether an address without a record is checked now: while fewer
    // than m_addresses records exist, or fewer than twice that for an
    // address that logged in. Needs m_lock.
    bool _checked(const std::string &address) const;
    // Whether the full-table line is due now; marks it written. Needs m_lock.
    bool _fullLineDue(int64_t now);
    // Erases a record and its entry in list. Needs m_lock.
    void _erase(recordMap::iterator it, addressList &list);
    // Writes the full-table line.
    void _logFull() const;

    std::string m_tag;
    std::size_t m_addresses;
    ZEV_namespace::mutex m_lock;  // guards every field below
    recordMap m_records;          // by address
    // The addresses of m_records, oldest first: those counted (by their
    // last failure) and those held (by the start of their hold).
    addressList m_counting;
    addressList m_held;
    // The checks begun and not ended, by address: their start (steady ms),
    // oldest first. As many as checks run at once.
    std::map<std::string, std::deque<int64_t>> m_begun;
    loginMap m_known;             // the addresses that logged in, by address ...
    addressList m_knownOrder;     // ... and oldest login first
    bool m_fullReported = false;  // whether the full table was logged ...
    int64_t m_fullReportedAt = 0; // ... and when (steady ms)
};
