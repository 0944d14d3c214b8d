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
// maxAddresses addresses are tracked; records that no longer matter are
// dropped first, and when every one still matters a new address is not
// tracked until room is made.
//
// Thread-safe: one lock guards the records.

#include <cstddef>
#include <cstdint>
#include <deque>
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

    // tag starts the log line, such as "[ADMIN]".
    explicit loginLimiter(std::string tag);
    loginLimiter(const loginLimiter &) = delete;
    loginLimiter &operator=(const loginLimiter &) = delete;

    // True while the address is held: answer its login as failed, without
    // checking it, refusalDelayMs late.
    bool held(const std::string &address);
    // A login from the address failed; the maxFailures-th within windowMs
    // starts its hold and writes the line.
    void failed(const std::string &address);

private:
    struct record {
        std::deque<int64_t> failures;  // steady ms of the failures within the window, oldest first
        int64_t heldUntil = 0;         // steady ms; 0 when not held
    };
    // Drops the failures older than the window and an ended hold; true when
    // nothing is left of the record. Needs m_lock.
    static bool expire(record &r, int64_t now);

    std::string m_tag;
    ZEV_namespace::mutex m_lock;              // guards m_records
    std::map<std::string, record> m_records;  // by address
};
