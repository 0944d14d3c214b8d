#include "audio/decode.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "audio/decoderEncoderLink.h"
#include "audio/decoders/abstractDecoder.h"
#include "audio/dsp/dspMgr.h"
#include "audio/measuredLevels.h"
#include "audio/metadataRecord.h"
#include "audio/playlistSource.h"
#include "audio/programmeSwitch.h"
#include "audio/sourceKey.h"
#include "config/config.h"
#include "foundation/clock.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "metadata/metadata.h"
#include "audio/nextSongSet.h"

namespace {

// A content subtype comes from a peer's header: keep its control bytes out
// of the log.
std::string printable(const std::string &text) {
    std::string out(text);
    for (char &c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

// Calls a function when the scope ends, however it ends.
class onScopeExit {
public:
    explicit onScopeExit(std::function<void()> f) : m_f(std::move(f)) {}
    ~onScopeExit() {
        try {
            m_f();
        } catch (...) {
            // A destructor must not throw; the loops log their own errors.
        }
    }
    onScopeExit(const onScopeExit &) = delete;
    onScopeExit &operator=(const onScopeExit &) = delete;

private:
    std::function<void()> m_f;
};

} // namespace

bool decodeServices::complete() const {
    return sources != nullptr && playlists != nullptr && dsp != nullptr && link != nullptr &&
           live != nullptr;
}

decode::decode(const decodeServices &services) : m_services(services) {
    // A skip request also cuts a long time-shift silence short.
    if (m_services.link != nullptr && m_services.skipTrack != nullptr) {
        std::atomic<bool> *skip = m_services.skipTrack;
        m_services.link->setShiftInterruption([skip] { return skip->load(); });
    }
}

decode::~decode() { releaseAll(); }

int decode::operator()() {
    if (!m_services.complete()) {
        logError("[DECODE] Decoder thread started without its playlist manager, DSP manager or link");
        logInfo("[DECODE] Exiting decoder thread");
        return 0;
    }

    logInfo("[DECODE] Giving replay gain calculator a head start");
    // A stop before the first song ends the wait.
    m_services.playlists->waitForHeadStart(-1);
    if (!stopFlag()) logInfo("[DECODE] Begin decoding");

    while (!stopFlag()) {
        bool worked = diskDecode();
        const bool djWorked = djDecode();
        const bool captureWorked = captureDecode();
        worked = djWorked || captureWorked || worked;
        const bool liveWorked = relayDecode() || djWorked || captureWorked;
        worked = liveWorked || worked;
        // Another source brought audio: the playlist's failures in a row
        // start again, so the station never ends itself while one plays.
        if (liveWorked) m_consecutiveFailures = 0;
        if (worked) {
            m_noAudioWaitMs = 0;
        } else if (!stopFlag()) {
            if (m_silentTrack) {
                waitAfterSilentPass();
            } else {
                sleepUntilStopped(idlePauseMilliseconds);
            }
        }
        m_silentTrack = false;
    }

    m_diskDecoder.reset();
    m_djDecoder.reset();
    m_captureDecoder.reset();
    m_relayDecoder.reset();
    logInfo("[DECODE] Exiting decoder thread");
    releaseAll();
    return 0;
}

bool decode::onAir(int type) const {
    return static_cast<int>(m_services.sources->activeSource().type) == type;
}

void decode::endTrack() {
    m_diskDecoder.reset();  // closes the track's file
    m_currentPath.clear();
}

void decode::releaseAll() {
    endTrack();
    m_djDecoder.reset();
    m_captureDecoder.reset();
    m_relayDecoder.reset();
}

bool decode::finishTrack(bool skipped) {
    const bool hadAudio = m_trackHadAudio;
    const bool silent = !hadAudio && !skipped && m_diskDecoder != nullptr;
    const uniString::utf8 path = m_currentPath;
    endTrack();
    m_pendingMetadata.reset();
    if (!silent) return hadAudio;
    logError("[DECODE] No audio in " + ZEV_logger::cleanLogText(path.toStdString()) + ", skipped");
    // While the playlists have other songs to try, the next starts at once.
    if (!countFailedFile()) return true;
    m_silentTrack = true;
    return false;
}

bool decode::countFailedFile() {
    ++m_consecutiveFailures;
    if (!m_services.playlists->songFailed()) return false;
    if (m_consecutiveFailures < maxConsecutiveFileErrors) return true;
    m_consecutiveFailures = 0;
    logError("[DECODE] Too many consecutive file errors, bailing out.");
    stopForFault();
    return true;
}

void decode::waitAfterSilentPass() {
    m_noAudioWaitMs = m_noAudioWaitMs == 0 ? noAudioFirstWaitMilliseconds
                                           : std::min(2 * m_noAudioWaitMs, noAudioLongestWaitMilliseconds);
    logWarning("[DECODE] No audio from any source; next attempt in " + toString(m_noAudioWaitMs / 1000) + " s");
    // A live source that takes the air meanwhile ends the wait, and so does
    // a playlist queued meanwhile (a calendar list, a reload): it plays at
    // once rather than after up to the longest wait. One that took the air
    // since the sources were last tried (just before this wait began) ends
    // it at once.
    const sourceType waitingOn = m_services.sources->activeSource().type;
    const uint64_t changes = m_services.playlists->changeCount();
    sleepMilliseconds(m_noAudioWaitMs, [this, waitingOn, changes] {
        const sourceType now = m_services.sources->activeSource().type;
        const bool live = now == sourceType::dj || now == sourceType::capture || now == sourceType::relay;
        return stopFlag() || live || now != waitingOn || m_services.playlists->changeCount() != changes;
    });
}

void decode::logOncePerStretch(std::string &last, const std::string &text) {
    if (text == last) return;
    last = text;
    logError(text);
}

// ---------------------------------------------------------------- disk ----

bool decode::diskDecode() {
    if (!onAir(static_cast<int>(sourceType::playlist))) return false;

    const bool resuming = m_diskDecoder != nullptr;
    if (!resuming) {
        try {
            nextFile();
        } catch (const std::exception &e) {
            logError("[DECODE] " + ZEV_logger::cleanLogText(e.what()));
            stopForFault();
            return false;
        } catch (...) {
            logError("[DECODE] diskDecode Unknown exception");
            stopForFault();
            return false;
        }
        // The playlist went off air while it had nothing to play.
        if (!m_diskDecoder) return false;
    }

    try {
        bool first = true;
        for (;;) {
            const sourceKey active = m_services.sources->activeSource();
            if (active.type == sourceType::none) {
                endTrack();
                return true;
            }
            // A live source took over: keep decoder and file for the resume.
            if (active.type != sourceType::playlist) return true;

            if (first) {
                first = false;
                if (m_services.stall != nullptr) m_services.stall->setTimedContent(false);
                if (resuming) resumeTrack();
            }

            if (m_services.skipTrack != nullptr && m_services.skipTrack->exchange(false)) {
                finishTrack(true);
                return true;
            }
            // A priority list still being written when this song was chosen
            // has settled: it plays now rather than after the whole song.
            if (m_services.playlists->priorityListSettledMeanwhile()) {
                finishTrack(true);
                return true;
            }

            m_stepAudioMs = 0.0;
            const bool more = m_diskDecoder->diskDecode();
            waitAfterDiskStep();
            if (!more) return finishTrack(false);
        }
    } catch (const std::exception &e) {
        logError("[DECODE] " + ZEV_logger::cleanLogText(e.what()));
    } catch (...) {
        logError("[DECODE] Unknown exception caught!");
    }
    return finishTrack(false);
}

void decode::resumeTrack() {
    if (m_pendingMetadata) {
        // The track had given no audio yet: its title and its start go out
        // with its first audio, as any song's do, faded in over what the
        // station held of the live source.
        m_pendingCrossfade = true;
        return;
    }
    // Its title goes out again, due once what the crossfaders hold of the
    // live source has been heard, and it fades in over that. The fade is
    // planned on what the song has left, as for any song of that length: a
    // remainder shorter than the fade gets a shorter fade or none, so it
    // is heard at full level and the next song fades in over it as usual.
    m_services.sources->setCurrentSource(sourceKey::playlist(), false);
    double left = 0.0;  // not known
    if (m_pendingSeconds > 0) {
        // Never 0, which would mean not known: a song with nothing left by
        // its length takes no fade.
        left = std::max(m_pendingSeconds - m_trackDecodedSeconds, 0.001);
    }
    m_services.link->startSong(left, true);
}

void decode::diskOutput(int sampleRate, int channels, const std::int16_t *samples, int bytes) {
    if (bytes < 0) bytes = 0;
    if (sampleRate > 0 && channels > 0) {
        const double seconds = bytes / (2.0 * channels * sampleRate);
        m_stepAudioMs += 1000.0 * seconds;
        m_trackDecodedSeconds += seconds;
    }
    if (bytes > 0 && !m_trackHadAudio) {
        // The first audio of the track: now it counts as played, and its
        // title goes out (before its audio, as a cross-fade needs).
        m_trackHadAudio = true;
        m_consecutiveFailures = 0;
        m_noAudioWaitMs = 0;
        if (m_pendingMetadata) {
            // The title is due once the audio held back before this song has
            // been heard; then the crossfaders learn where the song begins,
            // faded in or not.
            m_services.sources->setSourceMetadata(*m_pendingMetadata, sourceKey::playlist());
            m_services.link->startSong(m_pendingSeconds, m_pendingCrossfade);
            m_pendingMetadata.reset();
        }
    }
    decoderEncoderLink *link = m_services.link;
    m_services.dsp->processFile(sampleRate, channels, samples, static_cast<std::uint32_t>(bytes),
                                [link](int rate, int ch, const std::int16_t *s, std::uint32_t n) {
                                    link->setDecodedData(rate, ch, s, n);
                                });
}

void decode::waitAfterDiskStep() {
    m_services.link->waitAllConsumed();
    if (!m_services.realTimeConsumer || m_services.realTimeConsumer()) {
        m_paceStart = -1;
        return;
    }
    // Nothing takes the audio in real time: behave as one encoder that
    // consumes each block in its playing time.
    const int64_t now = steadyMilliseconds();
    if (m_paceStart < 0) {
        m_paceStart = now;
        m_pacedAudioMs = 0.0;
    }
    m_pacedAudioMs += m_stepAudioMs;
    const int64_t due = m_paceStart + static_cast<int64_t>(m_pacedAudioMs);
    if (due > now) {
        sleepUntilStopped(due - now);
    } else if (now - due > 1000) {
        // Far behind (a long stall): start afresh rather than race to catch up.
        m_paceStart = now;
        m_pacedAudioMs = 0.0;
    }
}

songLevel decode::levelOf(const ::metadata &tags, const fileStamp &stamp, const uniString::utf8 &path) const {
    songLevel level;
    level.song = path.toStdString();
    // A tag that holds no decimal number reads as NaN: the gain stage counts
    // it as none and says so.
    level.gainFound = tags.getReplayGain(level.gainDb);
    level.peakFound = tags.getReplayGainPeak(level.peak);
    measuredLevel measured;
    if (m_services.levels != nullptr && m_services.levels->find(stamp, measured)) {
        // Measured by this program: the gain of a file that holds none (unless
        // it was refused), and the peak beside a gain (its own tag's or the
        // one measured) that has none.
        if (!level.gainFound && !measured.gainRefused) {
            level.gainFound = true;
            level.gainDb = measured.gainDb;
        }
        if (!level.peakFound) {
            level.peakFound = true;
            level.peak = measured.peak;
        }
    }
    return level;
}

void decode::nextFile() {
    for (;;) {
        nextSongSet set = m_services.playlists->nextSong();
        const uniString::utf8 path = set.m_song.path;

        if (path.empty() && set.m_failedPass) {
            // The main playlist gave no song in a whole pass (its commands
            // failed, or it has no entries): it counts as a failed song, and
            // the playlist is asked again after the growing wait.
            if (!set.m_emptyList) {
                m_emptyWarned = false;
            } else if (!m_emptyWarned) {
                logWarning("[DECODE] Playlist is empty");
                m_emptyWarned = true;
            }
            if (++m_consecutiveFailures >= maxConsecutiveFileErrors) {
                m_consecutiveFailures = 0;
                throw std::runtime_error("Too many consecutive file errors, bailing out.");
            }
            m_silentTrack = true;
            return;
        }
        if (path.empty()) {
            sleepUntilPlaylistChange(*m_services.playlists, emptyPlaylistSeconds);
            if (!m_emptyWarned) {
                logWarning("[DECODE] Playlist is empty");
                m_emptyWarned = true;
            }
            if (stopFlag()) throw std::runtime_error("Playlist has run dry");
            // A live source may take the air while the playlist is empty.
            if (!onAir(static_cast<int>(sourceType::playlist))) return;
            continue;
        }
        m_emptyWarned = false;

        const std::string shownPath = ZEV_logger::cleanLogText(path.toStdString());
        logInfo("[DECODE] Next file is " + shownPath);
        bool failed = true;
        // A folder, device or pipe under an audio name is no file to play,
        // and is refused without waiting for a writer or reading it.
        regularFileRead regular = openRegularFile(path, anyFileSize);
        filePtr file = std::move(regular.file);
        if (!file) {
            logError("[DECODE] Error opening " + shownPath + ", skipped: it " + regular.why);
        } else {
            std::unique_ptr<abstractDecoder> decoder = m_factory.make(fileExtension(path));
            if (!decoder) {
                logError("[DECODE] Error. No decoder for " + shownPath + ", skipped");
            } else {
                ::metadata tags;
                decoderOpenResult opened;
                bool openedOk = false;
                m_trackHadAudio = false;
                // The very file opened, as the replay-gain calculator saw it.
                const fileStamp stamp = fileStampOfDescriptor(::fileno(file.get()));
                try {
                    opened = decoder->open(std::move(file), path, tags,
                                           [this](int rate, int channels, const int16_t *samples, int bytes) {
                                               diskOutput(rate, channels, samples, bytes);
                                           });
                    m_services.dsp->fileReplayGain(levelOf(tags, stamp, path));
                    openedOk = true;
                } catch (const std::exception &e) {
                    logError("[DECODE] Error decoding " + shownPath + ", skipped: " +
                             ZEV_logger::cleanLogText(e.what()));
                }
                if (!openedOk) {
                    decoder.reset();  // closes the file
                } else {
                    const double threshold = gConfig.xfadethreshold();
                    // A song of unknown length is not faded: nothing tells
                    // how much of it a fade may take.
                    const bool crossfade = m_services.link->crossfadeEnabled() && opened.seconds > 0 &&
                                           m_previousLength >= threshold && opened.seconds >= threshold;
                    m_previousLength = opened.seconds;

                    endTrack();
                    m_currentPath = path;
                    m_diskDecoder = std::move(decoder);

                    // Published with the track's first audio (diskOutput).
                    m_pendingMetadata.reset(new metadataRecord(path, tags, 0));
                    m_pendingMetadata->lookAheadXml = songExtensionXML(set);
                    m_pendingCrossfade = crossfade;
                    m_pendingSeconds = opened.seconds;
                    m_trackDecodedSeconds = 0.0;
                    failed = false;
                }
            }
        }
        if (!failed) return;

        // A file that does not open counts like one that yields no audio:
        // while the playlists have others to try the next is taken at once;
        // when they have nothing else, the pass ends with the growing wait,
        // and the live sources get their turn before the playlist is asked
        // again.
        m_emptyWarned = false;
        if (countFailedFile()) {
            m_silentTrack = true;
            return;
        }
    }
}

// ---------------------------------------------------------------- live ----

bool decode::liveLoop(const sourceKey &key, abstractDecoder &decoder, void (abstractDecoder::*step)(),
                      bool (abstractDecoder::*finalize)(), const std::function<void()> &publish) {
    bool worked = false;
    bool first = true;
    // The loop ends when another source, or another DJ, takes the air.
    while (m_services.sources->activeSource() == key) {
        if (first) {
            first = false;
            publish();
            if (m_services.stall != nullptr) m_services.stall->setTimedContent(true);
            m_services.link->startCrossfade();
        }
        (decoder.*step)();
        m_services.link->waitAllConsumed();
        worked = true;
    }
    // What the station holds of the source (its input's bytes, the
    // decoder's frames) plays out before the next source: the finalize
    // steps are bounded by what was held, and a stop ends them.
    while (!stopFlag() && (decoder.*finalize)()) m_services.link->waitAllConsumed();
    m_services.link->waitAllConsumed();
    return worked;
}

bool decode::djDecode() {
    m_services.live->allowDJTransitions(false);
    onScopeExit allowAgain([this] { m_services.live->allowDJTransitions(true); });

    uniString::utf8 name;
    std::string subtype;
    if (!m_services.live->activeDJ(name, subtype) || stopFlag() || subtype.empty() ||
        !onAir(static_cast<int>(sourceType::dj))) {
        m_djError.clear();
        return false;
    }

    bool worked = false;
    try {
        if (gConfig.djdebug() && m_djError.empty()) {
            logDebug("[DECODE] Decoding DJ stream. Type is [" + printable(subtype) + "]");
        }
        m_djDecoder = m_factory.make(subtype);
        if (!m_djDecoder) throw std::runtime_error("No DJ decoder for type " + printable(subtype));
        const sourceKey key = sourceKey::dj(name);
        worked = liveLoop(key, *m_djDecoder, &abstractDecoder::djDecode, &abstractDecoder::djFinalize,
                          [this, &key] { m_services.sources->setCurrentSource(key, false); });
        m_djError.clear();
    } catch (const std::exception &e) {
        logOncePerStretch(m_djError, std::string("[DECODE] ") + e.what());
    } catch (...) {
        logOncePerStretch(m_djError, "[DECODE] Unknown exception");
    }
    m_djDecoder.reset();
    return worked;
}

bool decode::captureDecode() {
    if (!onAir(static_cast<int>(sourceType::capture))) {
        m_captureError.clear();
        return false;
    }

    bool worked = false;
    try {
        m_captureDecoder = m_factory.make("wav");
        if (!m_captureDecoder) throw std::runtime_error("No capture decoder for type wav");
        // A display title of its own, not a file name for the title pattern.
        metadataRecord live;
        live.name = "Live";
        live.isTitle() = true;
        worked = liveLoop(sourceKey::capture(), *m_captureDecoder, &abstractDecoder::captureDecode,
                          &abstractDecoder::captureFinalize, [this, &live] {
                              m_services.sources->setSourceMetadata(live, sourceKey::capture());
                          });
        m_captureError.clear();
    } catch (const std::exception &e) {
        logOncePerStretch(m_captureError, std::string("[DECODE] ") + e.what());
    } catch (...) {
        logOncePerStretch(m_captureError, "[DECODE] Unknown exception");
    }
    m_captureDecoder.reset();
    return worked;
}

bool decode::relayDecode() {
    m_services.live->relayOutput(false);
    onScopeExit enableAgain([this] { m_services.live->relayOutput(true); });

    std::string subtype;
    if (!m_services.live->relayStatus(subtype) || stopFlag() || subtype.empty() ||
        !onAir(static_cast<int>(sourceType::relay))) {
        m_relayError.clear();
        return false;
    }

    bool worked = false;
    try {
        if (gConfig.sourcerelaydebug() && m_relayError.empty()) {
            logDebug("[DECODE] Decoding relay stream. Type is [" + printable(subtype) + "]");
        }
        m_relayDecoder = m_factory.make(subtype);
        if (!m_relayDecoder) throw std::runtime_error("No relay decoder for type " + printable(subtype));
        worked = liveLoop(sourceKey::relay(), *m_relayDecoder, &abstractDecoder::relayDecode,
                          &abstractDecoder::relayFinalize, [this] {
                              m_services.sources->setCurrentSource(sourceKey::relay(), false);
                          });
        m_relayError.clear();
    } catch (const std::exception &e) {
        logOncePerStretch(m_relayError, std::string("[DECODE] ") + e.what());
    } catch (...) {
        logOncePerStretch(m_relayError, "[DECODE] Unknown exception");
    }
    m_relayDecoder.reset();
    return worked;
}
