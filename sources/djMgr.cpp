#include "sources/djMgr.h"

#include "audio/decoders/inputRings.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/functionName.h"
#include "foundation/logger.h"
#include "sources/djBuiltInPassword.h"
#include "sources/djProtocolRanzel.h"

#include <algorithm>
#include <stdexcept>

std::atomic<djMgr *> processDJManager{nullptr};

namespace {

// A name for a log line or an error text: outside text, made safe.
std::string shown(const uniString::utf8 &name)
{
    return ZEV_logger::cleanLogText(name.toStdString());
}

std::string quoted(const uniString::utf8 &name)
{
    return "`" + shown(name) + "'";
}

void debug(const std::string &text)
{
    if (gConfig.djdebug())
        logDebug(text);
}

// A debug line of a login: caused by a client before its password is
// known, so it goes through the log's limit for outside input.
void loginDebug(const std::string &text)
{
    if (gConfig.djdebug())
        logLimited("[DJMGR] login", ZEV_logger::debugMsg(text));
}

// An account the API may store: the configuration file can write its name
// and password back and read them as they were (no line break or NUL, no
// white space at either end), a login can name it (a login
// splits at its first colon) and send its password (the ICY-style login
// line "name:password" holds at most djLoginMaxLength bytes, the tighter
// bound: the Zarnoph login carries up to a frame's 16377 bytes), and its
// priority is not negative.
void checkAccount(const uniString::utf8 &name, const uniString::utf8 &password, int32_t priority)
{
    if (!config::isSingleLineValue(name))
        throw std::runtime_error("The DJ's name holds a line break or NUL character");
    if (name.toStdString().find(':') != std::string::npos)
        throw std::runtime_error("A DJ name cannot hold a colon");
    if (!config::isSingleLineValue(password))
        throw std::runtime_error("The DJ's password holds a line break or NUL character");
    if (!config::keepsItsEnds(name) || !config::keepsItsEnds(password))
        throw std::runtime_error(std::string("The DJ's ") + (config::keepsItsEnds(name) ? "password" : "name") +
                                 " begins or ends with white space, which the configuration file does not keep");
    const std::size_t loginLine = name.toStdString().size() + 1 + password.toStdString().size();
    if (loginLine > djLoginMaxLength)
        throw std::runtime_error("The DJ's name and password make a login line name:password of " +
                                 std::to_string(loginLine) + " bytes, longer than the " + std::to_string(djLoginMaxLength) +
                                 " bytes the ICY-style DJ login takes");
    if (priority < 0)
        throw std::runtime_error("The DJ's priority cannot be negative");
}

} // namespace

djMgr::djMgr(std::size_t loginAddresses) : m_logins("[DJMGR]", loginAddresses) {}

void djMgr::setDJs(const accountMap &accounts)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_accounts = accounts;
    m_bans.clear();
    const int64_t now = steadyMilliseconds();
    for (auto &entry : m_accounts) {
        if (entry.second.bannedUntil != 0) {
            const banTerm ban = banThrough(entry.second.bannedUntil);
            if (ban.endMs > now)
                m_bans[entry.first] = ban;
            entry.second.bannedUntil = 0;
        }
    }
    if (gConfig.djdebug())
        dumpDJs();
}

djMgr::accountMap djMgr::getDJs() const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    accountMap out = m_accounts;
    for (auto &entry : out)
        entry.second.bannedUntil = _bannedUntil(entry.first);
    return out;
}

std::vector<djInfo> djMgr::listDJs() const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    std::vector<djInfo> out;
    for (const auto &entry : m_accounts) {
        out.push_back(entry.second);
        out.back().bannedUntil = _bannedUntil(entry.first);
    }
    return out;
}

djMgr::banTerm djMgr::banThrough(int64_t untilSecond)
{
    // Any date a caller may give stays far from the bounds of the sums below.
    constexpr int64_t farSeconds = int64_t{1} << 40;
    untilSecond = std::max(-farSeconds, std::min(untilSecond, farSeconds));
    const int64_t steady = steadyMilliseconds();
    const int64_t wall = wallMicroseconds() / 1000;
    banTerm ban;
    ban.endMs = steady + (untilSecond + 1) * 1000 - wall;
    ban.shownUntil = untilSecond;
    ban.wallLeadMs = wall - steady;
    return ban;
}

int64_t djMgr::_bannedUntil(const uniString::utf8 &name) const
{
    const auto it = m_bans.find(name);
    const int64_t steady = steadyMilliseconds();
    if (it == m_bans.end() || steady >= it->second.endMs)
        return 0;
    // The date moves with every step of the system clock since the ban
    // (rounded to whole seconds, so the two clocks' own ticks do not show).
    const int64_t step = (wallMicroseconds() / 1000 - steady) - it->second.wallLeadMs;
    const int64_t stepSeconds = step >= 0 ? (step + 500) / 1000 : -((-step + 500) / 1000);
    return it->second.shownUntil + stepSeconds;
}

void djMgr::addDJ(const uniString::utf8 &name, const uniString::utf8 &password, int32_t priority)
{
    checkAccount(name, password, priority);
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_accounts.count(name) != 0)
        throw std::runtime_error("DJ " + quoted(name) + " already exists");
    logInfo("[DJMGR] Adding DJ " + quoted(name) + ":********(" + std::to_string(priority) + ")");
    m_accounts[name] = djInfo(priority, name, password);
}

void djMgr::modifyDJ(const uniString::utf8 &name, const uniString::utf8 &password, int32_t priority)
{
    checkAccount(name, password, priority);
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    auto it = m_accounts.find(name);
    if (it == m_accounts.end())
        throw std::runtime_error("DJ " + quoted(name) + " could not be found");
    logInfo("[DJMGR] Modifying DJ " + quoted(name) + ":********(" + std::to_string(priority) + ")");
    it->second.password = password;
    it->second.priority = priority;
}

void djMgr::deleteDJ(const uniString::utf8 &name)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    auto it = m_accounts.find(name);
    if (it == m_accounts.end())
        throw std::runtime_error(std::string(failureFunctionName("deleteDJ", "djMgr::deleteDJ")) + " " + quoted(name) +
                                 " does not exist.");
    _stop(name);
    logInfo("[DJMGR] Deleting DJ " + quoted(name));
    m_accounts.erase(it);
    m_bans.erase(name);
    m_openSlots.erase(name);
}

void djMgr::unbanDJ(const uniString::utf8 &name)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    logInfo("[DJMGR] Unbanning " + shown(name));
    auto it = m_accounts.find(name);
    if (it == m_accounts.end())
        throw std::runtime_error("DJ " + shown(name) + " was not found");
    m_bans.erase(name);
}

bool djMgr::banActiveDJ(int seconds)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    uniString::utf8 name;
    std::string streamType;
    if (!_djOnAir(name, streamType)) {
        // A DJ that holds only the slot is not the one on the air.
        logWarning("[DJMGR] No active DJ available to ban." +
                   (m_active ? " DJ " + quoted(m_activeDJ.name) + " holds the slot but is not on the air." : ""));
        return false;
    }
    _banDJ(name, seconds);
    return true;
}

void djMgr::banDJ(const uniString::utf8 &name, int seconds)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_accounts.count(name) == 0 && !(m_active && m_activeDJ.name == name) && !_keeps(name))
        throw std::runtime_error("DJ " + shown(name) + " was not found");
    _banDJ(name, seconds);
}

void djMgr::_banDJ(const uniString::utf8 &name, int seconds)
{
    logInfo("[DJMGR] Banning DJ " + shown(name));
    _stop(name);
    auto it = m_accounts.find(name);
    if (it == m_accounts.end()) {
        logWarning("[DJMGR] DJ " + shown(name) + " cannot be banned because they are not in the system anymore.");
        return;
    }
    m_bans[name] = banThrough(wallSeconds() + seconds);
}

bool djMgr::enableDJ(const uniString::utf8 &name, bool archive, bool reportRefusal)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    auto it = m_accounts.find(name);
    if (it == m_accounts.end()) {
        if (reportRefusal) {
            logError("[DJMGR] Enable request for DJ " + quoted(name) +
                     " failed because the DJ is not registered with the system.");
        }
        return false;
    }
    it->second.enabled = true;
    it->second.archive = archive;
    const int32_t open = ++m_openSlots[name];
    debug("[DJMGR] DJ " + quoted(name) + " enabled. Archive flag is " + (archive ? "true" : "false") +
          ". Open calendar slots: " + std::to_string(open));
    return true;
}

void djMgr::disableDJ(const uniString::utf8 &name)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    auto it = m_accounts.find(name);
    if (it == m_accounts.end()) {
        logError("[DJMGR] Disable request for DJ " + quoted(name) +
                 " failed because the DJ is not registered with the system.");
        return;
    }
    // Another slot of the same DJ still open keeps the account enabled.
    const auto slots = m_openSlots.find(name);
    if (slots != m_openSlots.end() && --slots->second > 0) {
        debug("[DJMGR] DJ " + quoted(name) + " slot closed. Open calendar slots: " +
              std::to_string(slots->second));
        return;
    }
    if (slots != m_openSlots.end())
        m_openSlots.erase(slots);
    it->second.enabled = false;
    _stop(name);
    debug("[DJMGR] DJ " + quoted(name) + " disabled");
}

std::string djMgr::denialReason(denial d, const uniString::utf8 &onAir)
{
    switch (d) {
    case denial::unknownName:
        return "no DJ account has that name";
    case denial::wrongPassword:
        return "wrong password";
    case denial::builtInPasswordFromAfar:
        return "the built-in DJ password is taken only from a loopback address";
    case denial::notEnabled:
        return "no enabled calendar slot for the DJ now";
    case denial::banned:
        return "the DJ is banned";
    case denial::outranked:
        return "DJ " + quoted(onAir) + " of the same or higher priority is on the air";
    case denial::outrankedOffAir:
        return "DJ " + quoted(onAir) + " of the same or higher priority holds the slot (not on the air)";
    case denial::held:
        return "too many failed logins: the login limit refuses its address unchecked";
    case denial::noManager:
        break;
    }
    return "DJ logins are not taken now";
}

djMgr::answer djMgr::requestRunPermission(const uniString::utf8 &name, const uniString::utf8 &password,
                                const std::string &peerAddress, int32_t peerPort, bool &archive, std::string *why)
{
    const auto refuse = [&](answer a, denial d, const uniString::utf8 &onAir = uniString::utf8()) {
        if (why != nullptr)
            *why = denialReason(d, onAir);
        return a;
    };
    if (m_logins.held(peerAddress)) {
        archive = false;
        return refuse(answer::heldBack, denial::held);
    }
    // From here a check has begun: each way out ends it.
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    loginDebug("[DJMGR] DJ " + quoted(name) + " requesting run permission");
    auto it = m_accounts.find(name);
    if (it == m_accounts.end()) {
        loginDebug("[DJMGR] DJ " + quoted(name) + " not found. Run permission denied.");
        m_logins.failed(peerAddress);
        return refuse(answer::denied, denial::unknownName);
    }
    djInfo &account = it->second;
    archive = account.archive;
    if (!account.enabled) {
        loginDebug("[DJMGR] DJ " + quoted(name) + " not enabled. Run permission denied.");
        m_logins.unchecked(peerAddress);
        return refuse(answer::denied, denial::notEnabled);
    }
    const auto ban = m_bans.find(name);
    if (ban != m_bans.end()) {
        if (steadyMilliseconds() < ban->second.endMs) {
            loginDebug("[DJMGR] DJ " + quoted(name) + " is banned. Run permission denied.");
            m_logins.unchecked(peerAddress);
            return refuse(answer::denied, denial::banned);
        }
        m_bans.erase(ban);
    }
    if (account.password != password) {
        loginDebug("[DJMGR] DJ " + quoted(name) + " bad password. Run permission denied.");
        m_logins.failed(peerAddress);
        return refuse(answer::denied, denial::wrongPassword);
    }
    // The peer is answered as for a wrong password: it learns nothing.
    if (!djPasswordTakenFrom(password, peerAddress)) {
        loginDebug("[DJMGR] DJ " + quoted(name) + " built-in password from afar. Run permission denied.");
        m_logins.failed(peerAddress);
        return refuse(answer::denied, denial::builtInPasswordFromAfar);
    }
    m_logins.succeeded(peerAddress);
    if (m_active) {
        if (m_activeDJ.name != name && m_activeDJ.priority >= account.priority) {
            debug("[DJMGR] DJ " + quoted(name) + " does not have greater priority than " + quoted(m_activeDJ.name) +
                  ". Run permission denied.");
            return refuse(answer::denied, m_onAir ? denial::outranked : denial::outrankedOffAir, m_activeDJ.name);
        }
        if (m_activeDJ.name != name && m_onAir && !m_stopRequested) {
            if (m_keeper.present || m_airPending) {
                // The air is passing from the DJ that kept it: once that
                // one is done the slot's DJ keeps the air in its turn.
                debug("[DJMGR] DJ " + quoted(name) + " has permission to run once the air has passed to DJ " +
                      quoted(m_activeDJ.name));
                return answer::notNow;
            }
            // Nothing leaves the air before what replaces it can play: the
            // DJ on the air keeps it, and its connection, until the
            // newcomer's own audio earns the air.
            m_keeper.present = true;
            m_keeper.account = m_activeDJ;
            m_keeper.streamType = m_streamType;
            m_keeper.peerAddress = m_peerAddress;
            m_keeper.peerPort = m_peerPort;
            m_keeper.onAir = true;
            m_keeper.audioHoldsAir = true;
            m_keeper.stopRequested = false;
            logInfo("[DJMGR] Run permission granted for " + quoted(name) + " over DJ " + quoted(m_activeDJ.name) +
                    ", who keeps the air until the audio of " + quoted(name) + " earns it");
            _grant(account, peerAddress, peerPort);
            return answer::granted;
        }
        m_stopRequested = true;
        debug("[DJMGR] DJ " + quoted(name) + " has permission to run, but we must stop DJ " +
              quoted(m_activeDJ.name) + " first.");
        return answer::notNow;
    }
    if (!m_transitionsAllowed) {
        debug("[DJMGR] No DJ currently active, but transitioning not yet allowed for " + quoted(name));
        return answer::notNow;
    }
    logInfo("[DJMGR] No DJ currently active. Run permission granted for " + quoted(name));
    _grant(account, peerAddress, peerPort);
    return answer::granted;
}

void djMgr::_grant(const djInfo &account, const std::string &peerAddress, int32_t peerPort)
{
    m_activeDJ = account;
    m_peerAddress = peerAddress;
    m_peerPort = peerPort;
    m_streamType.clear();
    m_active = true;
    m_onAir = false;
    m_airPending = false;
    m_stopRequested = false;
}

void djMgr::_stop(const uniString::utf8 &name)
{
    // The DJ whose audio the decode thread reads from the ring.
    uniString::utf8 decoded;
    std::string type;
    const bool inRing = _djToDecode(decoded, type) && decoded == name;
    if (m_active && m_activeDJ.name == name)
        m_stopRequested = true;
    if (_keeps(name))
        m_keeper.stopRequested = true;
    // Taken off the air at once: what it sent ahead is dropped, not played
    // out, and it writes nothing more (whileOnAir).
    if (inRing)
        if (inputRingType *ring = djInputRing.load())
            ring->clear();
}

int djMgr::continuePermission(const uniString::utf8 &name, const uniString::utf8 &,
                              const std::string &streamType)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (_keeps(name) && !(m_active && m_activeDJ.name == name)) {
        if (m_keeper.stopRequested) {
            debug("[DJMGR] DJ " + quoted(name) + " is being told to stop.");
            return 1;
        }
        m_keeper.streamType = streamType;
        return 0;
    }
    if (!m_active) {
        logError("[DJMGR] DJ " + quoted(name) + " requested continue permission, but no DJ is registered as active.");
        return 1;
    }
    if (m_activeDJ.name != name) {
        logError("[DJMGR] DJ " + quoted(name) + " requested continue permission, but DJ " + quoted(m_activeDJ.name) +
                 " is the one registered as active.");
        return 1;
    }
    if (m_stopRequested) {
        debug("[DJMGR] DJ " + quoted(name) + " is being told to stop.");
        return 1;
    }
    m_streamType = streamType;
    return 0;
}

void djMgr::done(const uniString::utf8 &name)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (_keeps(name) && !(m_active && m_activeDJ.name == name)) {
        m_keeper = airKeeper();
        logInfo("[DJMGR] DJ " + quoted(name) + " is done.");
        return;
    }
    if (!m_active) {
        logError("[DJMGR] DJ " + quoted(name) + " said it was done, but no DJ is registered as active.");
        return;
    }
    if (m_activeDJ.name != name) {
        logError("[DJMGR] DJ " + quoted(name) + " said it was done, but DJ " + shown(m_activeDJ.name) +
                 " is the one registered as active.");
        return;
    }
    // The air was passing to it from the DJ that kept it: that one has it
    // back, its audio still in the ring, when its audio still holds the air.
    const bool pending = m_airPending;
    m_active = false;
    m_onAir = false;
    m_airPending = false;
    m_stopRequested = false;
    logInfo("[DJMGR] DJ " + quoted(name) + " is done.");
    if (m_keeper.present) {
        // A newcomer that did not earn the air leaves the show as it was.
        const airKeeper keeper = m_keeper;
        m_keeper = airKeeper();
        _grant(keeper.account, keeper.peerAddress, keeper.peerPort);
        m_streamType = keeper.streamType;
        m_onAir = keeper.onAir || (pending && keeper.audioHoldsAir && !keeper.stopRequested);
        m_stopRequested = keeper.stopRequested;
        const bool waitsForItsAudio = pending && !m_onAir && !m_stopRequested;
        logInfo("[DJMGR] DJ " + quoted(keeper.account.name) + " has the slot again" +
                (waitsForItsAudio ? "; the playlist plays until its audio takes the air again" : ""));
    }
}

bool djMgr::takeAir(const uniString::utf8 &name, const std::function<void()> &beforeAir)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (_keeps(name) && !(m_active && m_activeDJ.name == name)) {
        // Back on the air it kept, while the slot's DJ has not earned it.
        if (m_keeper.stopRequested || m_keeper.onAir || (m_active && m_onAir) || !m_transitionsAllowed)
            return false;
        if (beforeAir)
            beforeAir();
        m_keeper.onAir = true;
        m_keeper.audioHoldsAir = true;
        return true;
    }
    if (!m_active || m_activeDJ.name != name || m_stopRequested)
        return false;
    if (m_keeper.present && m_keeper.onAir) {
        // The newcomer's audio has earned the air. The programme passes to
        // it at once, so that the decode thread leaves the old stream with
        // no playlist between; its audio goes into the ring once the decode
        // thread no longer reads. The DJ that kept the air is let go only
        // then: should the newcomer's stream fail before, the air goes back
        // to it (giveBackAir, done) and is never left with nothing decoded.
        m_keeper.onAir = false;
        m_onAir = true;
        m_airPending = true;
    }
    if (!m_transitionsAllowed)
        return false;
    if (beforeAir)
        beforeAir();
    m_onAir = true;
    m_airPending = false;
    if (m_keeper.present && !m_keeper.stopRequested) {
        m_keeper.stopRequested = true;
        logInfo("[DJMGR] DJ " + quoted(name) + " takes the air over from DJ " + quoted(m_keeper.account.name) +
                ", who is let go");
    }
    return true;
}

void djMgr::giveBackAir(const uniString::utf8 &name)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_active && m_activeDJ.name == name) {
        const bool pending = m_airPending;
        m_onAir = false;
        m_airPending = false;
        if (pending && m_keeper.present && m_keeper.audioHoldsAir && !m_keeper.stopRequested) {
            // Its audio never reached the ring: the DJ that kept the air
            // has it back.
            m_keeper.onAir = true;
            logInfo("[DJMGR] DJ " + quoted(name) + " does not take the air after all; DJ " +
                    quoted(m_keeper.account.name) + " keeps it");
        } else if (pending) {
            // The DJ that kept the air gave it back meanwhile (or was asked
            // to stop): it has nothing to play, so the playlist plays.
            logInfo("[DJMGR] DJ " + quoted(name) + " does not take the air after all; the playlist plays on");
        }
    } else if (_keeps(name)) {
        // Its audio stopped coming, also while the air was passing from it:
        // the air does not come back to it before its audio takes it again.
        m_keeper.onAir = false;
        m_keeper.audioHoldsAir = false;
    }
}

bool djMgr::whileOnAir(const uniString::utf8 &name, const std::function<void()> &write)
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    const bool slotOnAir = m_active && m_activeDJ.name == name && m_onAir && !m_airPending && !m_stopRequested;
    const bool keeperOnAir = _keeps(name) && m_keeper.onAir && !m_keeper.stopRequested;
    if (!slotOnAir && !keeperOnAir)
        return false;
    if (write)
        write();
    return true;
}

bool djMgr::_djOnAir(uniString::utf8 &name, std::string &streamType) const {
    if (m_keeper.present && m_keeper.onAir) {
        name = m_keeper.account.name;
        streamType = m_keeper.streamType;
        return true;
    }
    if (!m_active || !m_onAir)
        return false;
    name = m_activeDJ.name;
    streamType = m_streamType;
    return true;
}

bool djMgr::djOnAir(uniString::utf8 &name, std::string &streamType) const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return _djOnAir(name, streamType);
}

bool djMgr::isDJOnAir() const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return (m_keeper.present && m_keeper.onAir) || (m_active && m_onAir);
}

djMgr::airStatus djMgr::air() const {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    airStatus status;
    const bool keeperOnAir = m_keeper.present && m_keeper.onAir;
    if (keeperOnAir) {
        status.onAir = true;
        status.onAirDJ = m_keeper.account;
        status.streamType = m_keeper.streamType;
        status.peerAddress = m_keeper.peerAddress;
        status.peerPort = m_keeper.peerPort;
    } else if (m_active && m_onAir) {
        status.onAir = true;
        status.onAirDJ = m_activeDJ;
        status.streamType = m_streamType;
        status.peerAddress = m_peerAddress;
        status.peerPort = m_peerPort;
    }
    if (m_active && !(m_onAir && !keeperOnAir)) {
        status.slot = keeperOnAir ? slotState::waits : slotState::holds;
        status.slotDJ = m_activeDJ.name;
    }
    return status;
}

bool djMgr::djToDecode(uniString::utf8 &name, std::string &streamType) const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return _djToDecode(name, streamType);
}

bool djMgr::_djToDecode(uniString::utf8 &name, std::string &streamType) const
{
    if (m_keeper.present && m_keeper.onAir) {
        name = m_keeper.account.name;
        streamType = m_keeper.streamType;
        return true;
    }
    if (!m_active || !m_onAir || m_airPending)
        return false;
    name = m_activeDJ.name;
    streamType = m_streamType;
    return true;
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

bool djMgr::getAirKeeper(djInfo &dj) const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (!m_keeper.present)
        return false;
    dj = m_keeper.account;
    return true;
}

bool djMgr::stopRequested() const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return m_stopRequested;
}

bool djMgr::stopRequested(const uniString::utf8 &name) const
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    return (m_active && m_activeDJ.name == name && m_stopRequested) || (_keeps(name) && m_keeper.stopRequested);
}

void djMgr::disallowTransitions()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_transitionsAllowed = false;
}

void djMgr::allowTransitions()
{
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_transitionsAllowed = true;
}

void djMgr::dumpDJs() const
{
    logDebug("[DJMGR] DJ Information");
    for (const auto &entry : m_accounts) {
        const djInfo &dj = entry.second;
        logDebug("[DJMGR] " + shown(entry.first) + " - L:" + shown(dj.name) + " P:******** R:" +
                 std::to_string(dj.priority) + " B:" + std::to_string(_bannedUntil(entry.first)) + " E:" +
                 (dj.enabled ? "1" : "0") + " C:" + (dj.reservedFlag ? "1" : "0"));
    }
}
