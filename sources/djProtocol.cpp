#include "sources/djProtocol.h"

#include "audio/decoders/inputRings.h"
#include "audio/decoders/liveStreamStart.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "sources/djMgr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes received audio to the DJ input ring; the bytes that fit.
std::size_t writeToInputRing(const char *data, std::size_t count)
{
    inputRingType *ring = djInputRing.load();
    if (ring == nullptr)
        return 0;
    return ring->write(data, static_cast<uint32_t>(count));
}

// A spell of losses ends after this long without one.
constexpr int64_t lossSpellEndMs = 1000;
// A spell that goes on (a DJ a little faster than real time for hours) is
// said when it has lasted this long, and a new one begins with the next loss.
constexpr int64_t lossSpellSaidMs = 60000;
// Audio sent ahead of real time that a DJ leaving the air may leave still
// to play (it plays out before what comes next), beyond the start it took
// the air with, before a line says so.
constexpr double unplayedSaidMs = 1000.0;

std::string secondsText(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

} // namespace

void djRecording::open(const std::string &path, const std::string &logPrefix)
{
    close();
    m_logPrefix = logPrefix;
    m_wantedPath = path;
    m_adts = path.size() >= 4 && path.compare(path.size() - 4, 4, ".aac") == 0;
}

void djRecording::create()
{
    const std::string path = m_wantedPath;
    m_wantedPath.clear();
    // The recording folder (with the folders above it) is made when the
    // first show is recorded into it, not when the station starts: a station
    // runs without it.
    const std::string::size_type separator = path.find_last_of(folderSeparator == '/' ? "/" : "/\\");
    if (separator != std::string::npos && separator > 0 && !makeFolderPath(path.substr(0, separator))) {
        const std::string why = std::strerror(errno);
        warn("Could not create the recording " + ZEV_logger::cleanLogText(path) + ": its folder cannot be made (" +
             why + ")");
        return;
    }
    const std::string::size_type slash = path.find_last_of('/');
    std::string::size_type dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        dot = path.size();
    std::string candidate = path;
    for (int n = 1; n <= 1000; ++n) {
        m_fd.reset(createNewFile(candidate));
        if (m_fd) {
            m_path = candidate;
            return;
        }
        if (errno != EEXIST)
            break;
        candidate = path.substr(0, dot) + "_" + std::to_string(n) + path.substr(dot);
    }
    const std::string why = std::strerror(errno);
    warn("Could not create the recording " + ZEV_logger::cleanLogText(candidate) + ": " + why);
}

void djRecording::write(const char *data, std::size_t count)
{
    if (m_wantedPath.empty()) {
        writeOut(data, count);
        return;
    }
    // Until the audio begins, only the bytes that may still begin it are
    // kept: at most a few frames and the last piece received.
    m_held.append(data, count);
    const liveStreamStart start =
        findLiveStreamStart(reinterpret_cast<const uint8_t *>(m_held.data()), m_held.size(),
                            m_adts ? liveStreamCodec::adts : liveStreamCodec::mpegAudio);
    if (start.what == liveStreamStart::needMore) {
        m_held.erase(0, start.offset);
        return;
    }
    create();
    const std::string audio = m_held.substr(start.offset);
    m_held.clear();
    m_held.shrink_to_fit();
    writeOut(audio.data(), audio.size());
}

void djRecording::writeOut(const char *data, std::size_t count)
{
    while (m_fd && count > 0) {
        const ssize_t n = ::write(m_fd.get(), data, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const std::string why = std::strerror(n < 0 ? errno : ENOSPC);
            warn("Could not write the recording " + ZEV_logger::cleanLogText(m_path) + ": " + why);
            m_fd.reset();
            return;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
}

void djRecording::close()
{
    m_fd.reset();
    m_wantedPath.clear();
    m_held.clear();
    m_held.shrink_to_fit();
}

void djRecording::warn(const std::string &text)
{
    if (m_warned)
        return;
    m_warned = true;
    logWarning(m_logPrefix + text + " - the show goes on without it");
}

ZEV_logger::message djConnectionClosed::line(const std::string &tag) const
{
    return m_loggedIn ? ZEV_logger::infoMsg(tag + what()) : ZEV_logger::debugMsg(tag + what());
}

djMgr::answer djProtocol::requestRunPermission(const uniString::utf8 &user, const uniString::utf8 &password,
                                     const std::string &peerAddress, int32_t peerPort, bool &archive)
{
    if (m_refuseAtMs != 0)
        return steadyMilliseconds() < m_refuseAtMs ? djMgr::answer::heldBack : djMgr::answer::denied;
    m_user = user;
    m_password = password;
    djMgr *mgr = processDJManager.load();
    if (mgr == nullptr) {
        archive = false;
        m_denialReason = djMgr::denialReason(djMgr::denial::noManager);
        return djMgr::answer::denied;
    }
    const djMgr::answer reply =
        mgr->requestRunPermission(user, password, peerAddress, peerPort, archive, &m_denialReason);
    if (reply == djMgr::answer::heldBack)
        m_refuseAtMs = steadyMilliseconds() + loginLimiter::refusalDelayMs;
    if (reply == djMgr::answer::granted) {
        m_registered = true;
        // A new session: a title left from the account's last one must not
        // go out again before this one sends its own.
        gSourceAndEndpointManager.clearSourceMetadata(sourceKey::dj(user));
        // Safe while no DJ holds the air: a grant of the free air needs
        // transitions allowed, which the decode thread withholds while it
        // reads a DJ from the ring. A DJ that keeps the air for this one
        // still plays from it.
        inputRingType *ring = djInputRing.load();
        if (ring != nullptr && !mgr->isDJOnAir())
            ring->clear();
    }
    return reply;
}

stateResult djProtocol::refusalWait() const
{
    const int64_t left = std::max<int64_t>(1, m_refuseAtMs - steadyMilliseconds());
    stateResult wait;
    wait.seconds = static_cast<int32_t>(left / 1000);
    wait.microseconds = static_cast<int32_t>(left % 1000) * 1000;
    return wait;
}

int djProtocol::continuePermission(const uniString::utf8 &user, const uniString::utf8 &password,
                                   const std::string &streamType)
{
    djMgr *mgr = processDJManager.load();
    return mgr == nullptr ? 1 : mgr->continuePermission(user, password, streamType);
}

void djProtocol::done()
{
    if (m_meter && m_meter->onAir())
        leaveAir();
    endLossSpell();
    m_meter.reset();
    m_fedBytes = 0;
    m_firstAudioSeen = false;
    m_showBegan = false;
    if (m_registered)
        if (djMgr *mgr = processDJManager.load())
            mgr->done(m_user);
    m_registered = false;
}

uniString::utf8 djProtocol::recordingFileName(const uniString::utf8 &user, const std::string &extension)
{
    std::string name = gConfig.djbroadcasts().toStdString();
    if (!name.empty() && name.back() != folderSeparator)
        name += folderSeparator;
    // The DJ name and the formatted time are parts of one file name: a
    // folder separator in either (a DJ called "a/b", a pattern's "%x" that
    // writes "12/15/26") is made "_", so the file stays in the folder.
    const auto namePart = [](std::string part) {
        for (char &c : part)
            if (c == '/' || c == '\\')
                c = '_';
        return part;
    };
    name += namePart(user.toStdString());
    char when[128] = {};
    const std::time_t now = static_cast<std::time_t>(wallSeconds());
    std::tm local{};
    localCalendarTime(now, local);
    const std::string pattern = gConfig.djfilepattern().toStdString();
    const std::size_t n = pattern.empty() ? 0 : std::strftime(when, sizeof when, pattern.c_str(), &local);
    name += n == 0 ? std::string("_baddatetime.") : namePart(std::string(when, n));
    name += extension;
    return uniString::utf8(name);
}

void djProtocol::streamTypeKnown(const std::string &streamType, const std::string &logPrefix)
{
    if (m_meter && m_meter->onAir()) {
        if (djMgr *mgr = processDJManager.load())
            mgr->giveBackAir(m_user);
        logInfo(logPrefix + "DJ `" + ZEV_logger::cleanLogText(m_user.toStdString()) +
                "' gives the air back: its stream changes its type");
        leaveAir();
    }
    m_logPrefix = logPrefix;
    m_meter = std::make_unique<liveAudioMeter>(streamType, true);
    m_fedBytes = 0;
    m_noStartSaid = false;
    m_showBegan = false;
}

double djProtocol::audioMsOf(uint64_t bytes) const
{
    if (!m_meter || m_fedBytes == 0)
        return 0.0;
    return m_meter->audioMs() * static_cast<double>(bytes) / static_cast<double>(m_fedBytes);
}

void djProtocol::endLossSpell()
{
    if (m_spellLostBytes == 0)
        return;
    const std::string dj = "DJ `" + ZEV_logger::cleanLogText(m_user.toStdString()) + "'";
    logLimited(m_logPrefix + "ring",
               ZEV_logger::errorMsg(m_logPrefix + "Data arriving too fast for processing - " + dj + " lost " +
                                    std::to_string(m_spellLostBytes) + " bytes, about " +
                                    secondsText(audioMsOf(m_spellLostBytes)) + " of its audio, in " +
                                    secondsText(static_cast<double>(m_spellLastMs - m_spellSinceMs)) +
                                    " of sending"));
    m_spellLostBytes = 0;
}

void djProtocol::leaveAir()
{
    endLossSpell();
    if (!m_meter)
        return;
    // What it sent since it took the air, less what the air has played
    // since (the air plays in real time) and less what was lost on the way.
    const double unplayed = m_meter->audioMs() - m_airBaseAudioMs -
                            static_cast<double>(steadyMilliseconds() - m_airSinceMs) - m_airLostMs;
    if (unplayed - m_airStartMs < unplayedSaidMs)
        return;
    // A DJ the station takes off (a kick or ban, a closed slot) has what it
    // sent ahead dropped; one that leaves by itself has it played out.
    const djMgr *mgr = processDJManager.load();
    const bool dropped = mgr != nullptr && mgr->stopRequested(m_user);
    const std::string dj = m_logPrefix + "DJ `" + ZEV_logger::cleanLogText(m_user.toStdString()) + "'";
    logLimited(m_logPrefix + "ring",
               ZEV_logger::warningMsg(dropped ? dj + " is taken off the air: about " + secondsText(unplayed) +
                                                    " of the audio it sent ahead of real time is dropped"
                                              : dj + " leaves the air with about " + secondsText(unplayed) +
                                                    " of the audio it sent ahead of real time still to play"));
}

void djProtocol::firstAudioDecoded(const std::string &logPrefix)
{
    if (gConfig.djdebug())
        logDebug(logPrefix + "DJ `" + ZEV_logger::cleanLogText(m_user.toStdString()) + "': the show's first " +
                 m_meter->typeName() + " audio is decoded");
}

void djProtocol::judgeAir(djRecording &recording, const std::string &logPrefix)
{
    if (!m_meter || !m_registered)
        return;
    djMgr *mgr = processDJManager.load();
    if (mgr == nullptr)
        return;
    const std::string dj = "DJ `" + ZEV_logger::cleanLogText(m_user.toStdString()) + "' ";
    if (m_spellLostBytes > 0) {
        const int64_t now = steadyMilliseconds();
        if (now - m_spellLastMs >= lossSpellEndMs || now - m_spellSinceMs >= lossSpellSaidMs)
            endLossSpell();
    }
    switch (m_meter->judge()) {
    case liveAudioMeter::change::none:
        return;
    case liveAudioMeter::change::take: {
        // The air begins with the audio that earned it: the ring holds
        // nothing older.
        std::vector<char> start;
        const bool taken = mgr->takeAir(m_user, [this, &start] {
            m_meter->copyPending(start);
            m_ringTags.reset();
            m_ringTags.pass(reinterpret_cast<const uint8_t *>(start.data()), start.size(), m_ringBytes);
            if (inputRingType *ring = djInputRing.load()) {
                ring->clear();
                ring->write(reinterpret_cast<const char *>(m_ringBytes.data()),
                            static_cast<uint32_t>(m_ringBytes.size()));
            }
        });
        if (!taken)
            return;  // asked again with the next piece or second
        m_meter->tookAir();
        m_noStartSaid = false;
        if (!m_showBegan) {
            // The show's recording begins with the audio that first earned
            // the air: a stream that never does leaves no recording.
            m_showBegan = true;
            recording.write(start.data(), start.size());
        }
        const double startMs = audioMsOf(start.size());
        m_airSinceMs = steadyMilliseconds();
        m_airStartMs = startMs;
        m_airBaseAudioMs = m_meter->audioMs() - startMs;
        m_airLostMs = 0.0;
        logLimited(logPrefix + "air", ZEV_logger::infoMsg(logPrefix + dj + "takes the air: its " +
                                                          m_meter->typeName() + " audio comes at real time"));
        return;
    }
    case liveAudioMeter::change::giveBack:
        mgr->giveBackAir(m_user);
        leaveAir();
        m_noStartSaid = true;
        logLimited(logPrefix + "air", ZEV_logger::warningMsg(logPrefix + dj + "gives the air back: " +
                                                             m_meter->why() + "; the playlist plays on"));
        return;
    case liveAudioMeter::change::noStart: {
        // A stream that fails between earning the air and its audio going
        // into the ring leaves the air to whoever kept it.
        mgr->giveBackAir(m_user);
        if (m_noStartSaid)
            return;
        m_noStartSaid = true;
        // A newcomer of higher priority leaves the DJ on the air where it is.
        uniString::utf8 keeper;
        std::string keeperType;
        const std::string goesOn = mgr->djOnAir(keeper, keeperType) && keeper != m_user
                                       ? "DJ `" + ZEV_logger::cleanLogText(keeper.toStdString()) + "' keeps the air"
                                       : std::string("the playlist plays on");
        logLimited(logPrefix + "air",
                   ZEV_logger::warningMsg(logPrefix + dj + "does not take the air: " + m_meter->why() + "; " + goesOn));
        return;
    }
    }
}

void djProtocol::takeAudio(const char *data, std::size_t count, djRecording &recording, const std::string &logPrefix)
{
    if (m_showBegan)
        recording.write(data, count);
    if (!m_meter)
        return;
    m_meter->feed(data, count);
    m_fedBytes += count;
    if (!m_firstAudioSeen && m_meter->firstAudioDecoded()) {
        m_firstAudioSeen = true;
        firstAudioDecoded(logPrefix);
    }
    const bool onAir = m_meter->onAir();
    judgeAir(recording, logPrefix);
    // What came while the DJ held the air goes on; a piece that just earned
    // the air is in the ring already.
    if (!onAir || !m_meter->onAir())
        return;
    djMgr *mgr = processDJManager.load();
    m_ringTags.pass(reinterpret_cast<const uint8_t *>(data), count, m_ringBytes);
    const char *audio = reinterpret_cast<const char *>(m_ringBytes.data());
    const std::size_t audioBytes = m_ringBytes.size();
    std::size_t written = 0;
    // A DJ let go for another writes nothing into the other's ring.
    if (mgr == nullptr || !mgr->whileOnAir(m_user, [&] { written = writeToInputRing(audio, audioBytes); }))
        return;
    if (written == audioBytes)
        return;
    const int64_t now = steadyMilliseconds();
    if (m_spellLostBytes == 0)
        m_spellSinceMs = now;
    m_spellLastMs = now;
    m_spellLostBytes += audioBytes - written;
    m_airLostMs += audioMsOf(audioBytes - written);
}
