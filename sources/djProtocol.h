#pragma once
// What both DJ source protocols share: the conversations with the DJ
// manager (ask for the air, ask to go on, leave the air), the recording of a
// show, and the name of its file.
//
// A protocol asks requestRunPermission after the login; on granted it
// replies with its acceptance, then calls continuePermission at the start of
// every receiving step (an empty stream type until audio can follow) and
// stops at once on 1. The grant gives the DJ its slot, not the air: once
// the stream's type is known its audio is measured (liveAudioMeter), and
// the DJ takes the air when its first audio is decoded at about real time
// and gives it back, with one line that says why, when it brings under half
// of real time over 10 s or bytes that are no frames of its type that
// decode; the playlist plays meanwhile, and audio that comes back takes the
// air again, a few seconds after the give-back at the soonest. The lines
// that say so go through the log's limit for outside input. While the DJ
// holds the air its audio, without its tags, goes into the DJ input ring
// (what does not fit is lost: one line says how much for each spell of
// losses, and for each minute of a spell that goes on); when the account
// archives, the recording gets the audio that first earned the air and all
// that comes after it: the stream as sent, not as aired. A DJ that leaves
// the air with audio it sent ahead of real time not yet played (the decode
// thread plays it out before what comes next) is told about with how much.
// Its clean-up closes the recording and calls done.
//
// Runs on its server's thread only; the DJ manager and the ring carry their
// own locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decoders/liveTagFilter.h"
#include "audio/liveAudioMeter.h"
#include "foundation/descriptorOwner.h"
#include "foundation/logger.h"
#include "foundation/uniString.h"
#include "sources/djMgr.h"
#include "sources/microServer.h"

// A show's recording: a new file, never an existing one, written in place as
// the audio arrives so that it can be followed live. The file is made only
// once the show's audio comes (frames of the stream's codec, several in a
// row): a DJ who sends nothing, or nothing playable, leaves no file. What
// comes before that audio (junk, tags, the frame an encoder writes at a
// file's start to tell its length) is left out, so the recording claims no
// length but its own. The first failure (open or write) of a connection is
// logged once with the path; the show goes on without it.
class djRecording {
public:
    djRecording() = default;
    ~djRecording() { close(); }
    djRecording(const djRecording &) = delete;
    djRecording &operator=(const djRecording &) = delete;

    // Names the recording; the file is made with the show's first audio.
    // A path ending in ".aac" records ADTS frames, any other MPEG audio
    // frames. The file is created exclusively (no link followed); a taken
    // name gets "_1", "_2", ... before its extension. Its folder is made
    // first when it does not exist yet (mode 0755, with the folders above
    // it). logPrefix starts the warning.
    void open(const std::string &path, const std::string &logPrefix);
    void write(const char *data, std::size_t count);
    // Ends the recording (a named one that got no audio leaves no file).
    void close();
    bool isOpen() const { return m_fd.valid(); }
    // The file actually created (empty when none).
    const std::string &path() const { return m_path; }

private:
    void create();
    void writeOut(const char *data, std::size_t count);
    void warn(const std::string &text);

    ownedFd m_fd;
    std::string m_path;
    std::string m_logPrefix;
    std::string m_wantedPath;  // named, waiting for the audio; empty when not
    std::string m_held;        // bytes that may still begin the audio
    bool m_adts = false;
    bool m_warned = false;
};

// Raised by a protocol step when the peer closed its connection, which is
// no fault: its text is the line the protocol logs, as a debug line for a
// peer that had not logged in (a port probe, a client that gave up) and as
// an information line for a DJ who left.
class djConnectionClosed : public std::runtime_error {
public:
    djConnectionClosed(const std::string &text, bool loggedIn) : std::runtime_error(text), m_loggedIn(loggedIn) {}
    // The line for the log, tag first.
    ZEV_logger::message line(const std::string &tag) const;

private:
    bool m_loggedIn;
};

class djProtocol : public microProtocol {
public:
    ~djProtocol() override = default;

    // The DJ manager's answer (granted, notNow: ask again, denied,
    // heldBack); archive gets the account's flag whatever the answer. A grant
    // empties the DJ input ring so that the show starts with none of an
    // earlier DJ's audio. Held back, the login is refused late: the answer
    // stays heldBack (ask again after refusalWait()) until
    // loginLimiter::refusalDelayMs have passed, then turns denied.
    // denialReason() then tells why a login was refused.
    djMgr::answer requestRunPermission(const uniString::utf8 &user, const uniString::utf8 &password,
                             const std::string &peerAddress, int32_t peerPort, bool &archive);
    // Why the last denied answer refused the login (djMgr::denialReason).
    const std::string &denialReason() const { return m_denialReason; }
    // 0 to go on, 1 to stop now.
    int continuePermission(const uniString::utf8 &user, const uniString::utf8 &password,
                           const std::string &streamType);
    // Leaves the air under the name that was granted, once; nothing when the
    // air was never granted.
    void done();
    bool registered() const { return m_registered; }
    // The step's wait until a held-back refusal is due.
    stateResult refusalWait() const;

    // djbroadcasts (with "/" added when missing and not empty) + user ("/"
    // and "\" made "_") + the local time formatted by djfilepattern
    // ("_baddatetime." when that gives nothing) + extension.
    static uniString::utf8 recordingFileName(const uniString::utf8 &user, const std::string &extension);

protected:
    djProtocol() = default;

    // The show's stream type is known (a content type or its type word):
    // its audio is measured from here on. A DJ on the air under an earlier
    // type gives the air back first.
    void streamTypeKnown(const std::string &streamType, const std::string &logPrefix);
    // A received piece of the show: measured, into the DJ input ring while
    // the DJ holds the air (what does not fit is lost: a spell of losses
    // ends once a second has passed without one, or once it has lasted a
    // minute, with one line, logPrefix + "Data arriving too fast ...", that
    // says how much) and whole into the
    // recording once the show's audio first earned the air; then the air is
    // judged (judgeAir).
    void takeAudio(const char *data, std::size_t count, djRecording &recording, const std::string &logPrefix);
    // Takes or gives back the air as the measured audio earns it, with the
    // log lines (logPrefix first); the first take begins the recording with
    // the audio that earned it. Called with each piece and at least once a
    // second while the show streams.
    void judgeAir(djRecording &recording, const std::string &logPrefix);

private:
    // The moment the show's first audio is decoded (once a connection): the
    // point from which the show has audio, whether or not it holds the air
    // yet.
    void firstAudioDecoded(const std::string &logPrefix);
    // The milliseconds of audio that bytes of the show hold, as far as the
    // meter's decoding tells (0 before any).
    double audioMsOf(uint64_t bytes) const;
    // The spell of losses under way is over: its line, when it lost any.
    void endLossSpell();
    // The DJ leaves the air (its meter was on it): the spell of losses
    // ends, and audio it sent ahead of real time that is still to play, past
    // what it started the air with, is said.
    void leaveAir();

    std::unique_ptr<liveAudioMeter> m_meter;  // null until the stream type is known
    bool m_firstAudioSeen = false;
    bool m_noStartSaid = false;  // a line said why the DJ does not take the air, since it last left it
    bool m_showBegan = false;    // the show's audio earned the air once: it is recorded
    std::string m_logPrefix;     // of the stream's lines, from streamTypeKnown
    uint64_t m_fedBytes = 0;     // bytes fed to the meter
    // The ring gets the audio without the stream's tags: a tag larger than
    // the ring's room, sent at once, would fill it, and what was cut off
    // would be read past as tag in the audio behind it.
    liveTagFilter m_ringTags;
    std::vector<uint8_t> m_ringBytes;  // the piece for the ring

    // Losses to a full ring: the spell under way (bytes, since, last loss).
    uint64_t m_spellLostBytes = 0;
    int64_t m_spellSinceMs = 0;
    int64_t m_spellLastMs = 0;
    // On the air: since when, the meter's audio total that had been played
    // then (the start's audio goes into the ring at once), that start's
    // audio, and the audio lost to a full ring since.
    int64_t m_airSinceMs = 0;
    double m_airBaseAudioMs = 0.0;
    double m_airStartMs = 0.0;
    double m_airLostMs = 0.0;
    int64_t m_refuseAtMs = 0;       // steady ms at which a held-back login is refused; 0: none
    std::string m_denialReason;     // of the last refusal
    bool m_registered = false;
    uniString::utf8 m_user;
    uniString::utf8 m_password;
};
