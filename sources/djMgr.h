#pragma once
// The DJ manager: the one authority on DJ accounts and on which DJ, if any,
// holds the air. DJ protocols ask it for permission to start and to go on,
// and report when they are done; the calendar enables and disables
// accounts; the admin interface and /kickdj ban.
//
// A change of DJ: a newcomer of higher priority while the DJ of the slot
// holds the air gets the slot at once, and the DJ on the air keeps the air
// and its connection until the newcomer's own audio earns the air
// (takeAir); only then is it let go (its next continue check answers 1). A
// newcomer who never earns the air leaves the show as it was: when it is
// done, the DJ that kept the air has its slot back. A newcomer of higher
// priority while the DJ of the slot does not hold the air (the playlist
// plays) asks it to stop instead (notNow), and gets the slot once that DJ
// is done and transitions are allowed.
//
// Passwords are never logged.
//
// Thread-safe: one mutex guards all state; no operation calls out of the
// manager while holding it, except to the logger, to the callers of
// takeAir and whileOnAir, and to the DJ input ring, which a stop empties.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/loginLimiter.h"
#include "foundation/syncObjects.h"
#include "config/djInfo.h"

class djMgr {
public:
    typedef std::map<uniString::utf8, djInfo> accountMap;

    // Results of requestRunPermission (the numbers they had before they had
    // names).
    enum class answer { granted = 0, notNow = 1, denied = 2, heldBack = 3 };

    // loginAddresses: the size of the login limit's table (see logins()).
    explicit djMgr(std::size_t loginAddresses = loginLimiter::maxAddresses);
    djMgr(const djMgr &) = delete;
    djMgr &operator=(const djMgr &) = delete;

    // Replaces the accounts and their bans (an account's bannedUntil, when
    // not 0, bans it through that second of the system clock); the DJ on
    // air is not touched.
    void setDJs(const accountMap &accounts);
    // A copy of the accounts, in name order; each bannedUntil is the date
    // its ban ends as the system clock stands now, 0 for none or one that
    // has passed. (A ban is kept on the monotonic clock: a step of the
    // system time neither ends nor stretches it, and moves the date shown.)
    accountMap getDJs() const;
    // The same, as a list in name order.
    std::vector<djInfo> listDJs() const;

    // Throw std::runtime_error "DJ `<name>' already exists" / "DJ `<name>'
    // could not be found" / "deleteDJ `<name>' does not exist." / "DJ <name>
    // was not found" and change nothing then. addDJ and modifyDJ also refuse
    // a name or password with CR, LF or NUL or with white space at either
    // end, a name with ":" and a negative priority.
    void addDJ(const uniString::utf8 &name, const uniString::utf8 &password, int32_t priority);
    void modifyDJ(const uniString::utf8 &name, const uniString::utf8 &password, int32_t priority);
    void deleteDJ(const uniString::utf8 &name);
    void unbanDJ(const uniString::utf8 &name);

    // A ban takes the DJ off the air at once (see _stop: what it sent ahead
    // is dropped).
    // Bans the DJ on the air (djOnAir) for that many seconds; false, with
    // the warning "[DJMGR] No active DJ available to ban.", when none is: a
    // DJ that only holds the slot or waits to earn the air is not banned.
    bool banActiveDJ(int seconds);
    // Bans the named DJ until now + seconds; a DJ on air under that name is
    // asked to stop (an account deleted while on air is only warned about).
    // Throws std::runtime_error "DJ <name> was not found", and changes
    // nothing, for a name that has no account and is not on air.
    void banDJ(const uniString::utf8 &name, int seconds);

    // The calendar's DJ events: an account may go on air only while enabled.
    // Each enableDJ counts one open slot of the account (its archive flag
    // the latest given) and each disableDJ closes one; the account stays
    // enabled while any slot is open, so overlapping slots do not end each
    // other. When the last closes, a DJ on air under that name is asked to
    // stop. enableDJ is false (and logs an error) for a name without an
    // account; deleting an account forgets its slots.
    // With reportRefusal false a refusal logs nothing (told before).
    bool enableDJ(const uniString::utf8 &name, bool archive, bool reportRefusal = true);
    void disableDJ(const uniString::utf8 &name);

    // granted (the asker now holds the slot), notNow (ask again: the DJ of
    // the slot was asked to stop, a change of DJ is under way, or
    // transitions are not allowed yet) or denied (unknown, not enabled,
    // banned, wrong password, the built-in password from an address that is
    // not loopback (sources/djBuiltInPassword.h), or not of higher priority
    // than the DJ on air); why (when given) gets the reason of a denied or
    // heldBack answer for the log, a text with no secret in it (see
    // denialReason). archive gets the account's flag. Logins of both DJ
    // protocols are limited per peer address by logins() ("[DJMGR]",
    // foundation/loginLimiter.h): an unknown name or a wrong password (the
    // built-in one from afar included) is a failed login, a right password a
    // login that keeps the address checked
    // when the limit's table is full, and a held address (or one refused
    // by a full table) gets heldBack, nothing checked: the protocol refuses
    // it loginLimiter::refusalDelayMs later.
    answer requestRunPermission(const uniString::utf8 &name, const uniString::utf8 &password,
                             const std::string &peerAddress, int32_t peerPort, bool &archive,
                             std::string *why = nullptr);

    // The reasons a login is refused, as the log gives them after "Login
    // denied from ...: ". outranked names the DJ of the slot, which is on
    // the air; outrankedOffAir one that holds the slot without being on the
    // air (cleaned).
    enum class denial {
        unknownName,
        wrongPassword,
        builtInPasswordFromAfar,
        notEnabled,
        banned,
        outranked,
        outrankedOffAir,
        held,
        noManager
    };
    static std::string denialReason(denial d, const uniString::utf8 &onAir = uniString::utf8());
    // 0 to go on (the stream type is stored), 1 to stop.
    int continuePermission(const uniString::utf8 &name, const uniString::utf8 &password,
                           const std::string &streamType);
    // The DJ under that name is gone: it leaves its slot or, when it kept
    // the air for a newcomer, the air; a newcomer that had not earned the
    // air yet gives the slot back to the DJ that kept the air.
    void done(const uniString::utf8 &name);

    // The limit on the logins with a DJ password: the DJ protocols' and
    // those of the DJ title server (which counts its refusals and right passwords here), so that
    // an address held on one is held on all of them.
    loginLimiter &logins() { return m_logins; }

    // Copies the active DJ's account, its stream type and its peer address
    // and port (the last values when none is active) and returns whether a
    // DJ is active: granted, whether or not it holds the air (the DJ of the
    // slot, not one that keeps the air for it).
    bool getActiveDJ(djInfo &dj, std::string &streamType, std::string &peerAddress, int32_t &peerPort) const;
    bool isDJActive() const;
    // Copies the account of the DJ that keeps the air for the slot's DJ (a
    // DJ of higher priority whose audio has not earned the air yet); false
    // when none does.
    bool getAirKeeper(djInfo &dj) const;

    // The air. A granted DJ holds its slot (no DJ of the same or lower
    // priority gets in) but the air only while it brings audio: its
    // protocol takes the air once the show's first audio is decoded and
    // gives it back when the audio stops coming (liveAudioMeter); the
    // playlist plays meanwhile.
    //
    // takeAir: the DJ under that name, active and not asked to stop, gets
    // the air; beforeAir runs first, under the manager's lock, at a moment
    // when the decode thread does not read the DJ input ring (transitions
    // allowed), so that it may fill the ring afresh. False, and nothing
    // run, when the DJ may not take it now (ask again later).
    //
    // When a DJ keeps the air for the slot's DJ, the slot's DJ's first
    // takeAir passes the air to it at once for the programme (djOnAir), so
    // that the decode thread leaves the old DJ's stream without the
    // playlist coming between, and the decode thread gets the new DJ
    // (djToDecode) from the takeAir that fills the ring, once the decode
    // thread allows it. Only that takeAir lets the DJ that kept the air go;
    // until then the slot's DJ that gives the air back (its stream failed)
    // or is done hands it back to the DJ that kept it, so the air is never
    // left with nothing to decode. It hands it back only to a DJ whose own
    // audio still holds the air: one that gave the air back meanwhile (its
    // audio stopped coming) is not put back on it with nothing to play; the
    // playlist plays until its audio takes the air again. A DJ that keeps
    // the air and gave it back may take it again while the slot's DJ does
    // not hold it.
    bool takeAir(const uniString::utf8 &name, const std::function<void()> &beforeAir);
    // The DJ under that name leaves the air and keeps its slot; the slot's
    // DJ whose air was still passing to it hands it back to the DJ that
    // kept it. A DJ that does not hold the air changes nothing.
    void giveBackAir(const uniString::utf8 &name);
    // write runs under the manager's lock when the DJ under that name holds
    // the air with its audio in the DJ input ring, so that nothing of a DJ
    // let go goes into the ring of the one that took over, nor anything of a
    // DJ asked to stop; false, and nothing run, when it does not.
    bool whileOnAir(const uniString::utf8 &name, const std::function<void()> &write);
    // The DJ on the air (the one the programme plays): its name and stream
    // type; false when none is.
    bool djOnAir(uniString::utf8 &name, std::string &streamType) const;
    bool isDJOnAir() const;

    // Who of the DJs the listeners hear, and what the slot's DJ does when it
    // is not that one, in one answer taken under the lock.
    enum class slotState {
        none,   // no slot, or its DJ is the one on the air
        holds,  // the slot's DJ holds it without audio on the air
        waits,  // the slot's DJ waits to earn the air, which another DJ keeps
    };
    struct airStatus {
        bool onAir = false;  // a DJ is on the air: the fields below are its
        djInfo onAirDJ;
        std::string streamType;
        std::string peerAddress;
        int32_t peerPort = 0;
        slotState slot = slotState::none;
        uniString::utf8 slotDJ;  // when slot is not none
    };
    airStatus air() const;
    // The DJ on the air whose audio is in the DJ input ring: the one the
    // decode thread plays (none while the air passes between two DJs).
    bool djToDecode(uniString::utf8 &name, std::string &streamType) const;
    // Whether the slot's DJ was asked to stop.
    bool stopRequested() const;
    // Whether the DJ under that name (of the slot or keeping the air) was
    // asked to stop.
    bool stopRequested(const uniString::utf8 &name) const;

    // While transitions are not allowed no DJ may take a free air (the
    // decode thread forbids them while it decodes a DJ).
    void disallowTransitions();
    void allowTransitions();

private:
    // A ban, on the monotonic clock.
    struct banTerm {
        int64_t endMs = 0;       // steadyMilliseconds() from which it has passed
        int64_t shownUntil = 0;  // the date it ends as told at the ban (seconds since the epoch)
        int64_t wallLeadMs = 0;  // wall minus monotonic milliseconds at the ban
    };
    // A ban through the given second of the system clock as it stands now.
    static banTerm banThrough(int64_t untilSecond);
    // The date the account's ban ends as the system clock stands now; 0 for
    // none or one that has passed. m_lock held.
    int64_t _bannedUntil(const uniString::utf8 &name) const;
    // banDJ with m_lock held.
    void _banDJ(const uniString::utf8 &name, int seconds);
    // The debug listing of the accounts; m_lock held.
    void dumpDJs() const;
    // Makes the account the slot's DJ; m_lock held.
    void _grant(const djInfo &account, const std::string &peerAddress, int32_t peerPort);
    // Asks the DJ under that name (of the slot or keeping the air) to stop;
    // m_lock held. A ban, a deleted account or a closed slot takes the DJ
    // off the air at once: when its audio is the one in the DJ input ring,
    // the ring is emptied, so the decode thread drops what the DJ sent
    // ahead instead of playing it out, and the DJ writes nothing more
    // (whileOnAir). A DJ that ends its show itself is played out.
    void _stop(const uniString::utf8 &name);
    // djOnAir and djToDecode with m_lock held.
    bool _djToDecode(uniString::utf8 &name, std::string &streamType) const;
    bool _djOnAir(uniString::utf8 &name, std::string &streamType) const;
    // Whether the DJ under that name keeps the air for the slot's DJ;
    // m_lock held.
    bool _keeps(const uniString::utf8 &name) const { return m_keeper.present && m_keeper.account.name == name; }

    // The DJ that held the air when a DJ of higher priority got its slot:
    // it keeps the air and its connection until the new DJ's audio earns the
    // air.
    struct airKeeper {
        bool present = false;
        djInfo account;
        std::string streamType;
        std::string peerAddress;
        int32_t peerPort = 0;
        bool onAir = false;
        // Its own audio holds the air: it was on the air when it began to
        // keep it and has not given the air back since. While the air passes
        // to the slot's DJ (onAir false) only this tells whether the air may
        // go back to it.
        bool audioHoldsAir = false;
        bool stopRequested = false;
    };

    mutable ZEV_namespace::mutex m_lock;  // guards every field below
    accountMap m_accounts;  // bannedUntil is 0 here: the bans are in m_bans
    std::map<uniString::utf8, banTerm> m_bans;  // by account name
    std::map<uniString::utf8, int32_t> m_openSlots;  // the calendar slots open per account; none listed is 0
    bool m_active = false;
    bool m_onAir = false;  // the active DJ holds the air
    djInfo m_activeDJ;
    bool m_stopRequested = false;
    std::string m_streamType;   // as last reported by the active DJ's protocol
    std::string m_peerAddress;  // of the active DJ's connection
    int32_t m_peerPort = 0;
    bool m_transitionsAllowed = true;
    airKeeper m_keeper;
    // The slot's DJ holds the air and its audio is not in the ring yet: the
    // air passes to it from the DJ that kept it.
    bool m_airPending = false;
    loginLimiter m_logins;  // "[DJMGR]"; carries its own lock
};

// The run's DJ manager; null outside a run.
extern std::atomic<djMgr *> processDJManager;
