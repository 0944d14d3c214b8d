#pragma once
// The decode thread: turns whichever programme source is on air into 16-bit
// PCM and pushes it, block by block, through the DSP manager into the
// decoder-encoder link, waiting after every block until every encoder has
// consumed it, so the whole pipeline moves at the pace of the slowest
// encoder.
//
// Each pass of the thread body runs four loops in turn; each returns at once
// when its source is not on air:
//   - disk:    playlist files, one after another, with their replay gain,
//              published metadata and the cross-fade decision;
//   - DJ:      the DJ input ring, decoded by the stream's content subtype;
//   - capture: the capture ring as raw PCM, published as "Live";
//   - relay:   the relay input ring, decoded by the stream's content subtype.
// A playlist track interrupted by a live source is kept open and resumes,
// re-published and faded in, once the playlist is on air again.
//
// Run as Tthread<decode>; the owner sets the global stop flag, then joins.
// Every wait of the thread (head start, empty playlist, the idle pause after
// a pass that decoded nothing, real-time pacing, the link's consumption
// wait) ends soon after the stop flag is set. All long waits go through the
// process clock (foundation/clock.h).
//
// Not thread-safe: the object is used by its own thread only, after it was
// constructed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/decoders/decoderFactory.h"
#include "foundation/uniString.h"

class abstractDecoder;
class metadata;
struct fileStamp;
struct songLevel;
class metadataRecord;
class decoderEncoderLink;
class dspMgr;
class measuredLevels;
class playlistSource;
class programmeSwitch;
class timedContentReport;
struct sourceKey;

// What the decode thread asks of the DJ manager and the relay.
class decodeLiveSources {
public:
    virtual ~decodeLiveSources() = default;
    // The DJ on air: its login name and its stream's content subtype ("mpeg",
    // "aacp"...); false when no DJ is active.
    virtual bool activeDJ(uniString::utf8 &name, std::string &subtype) const = 0;
    // Allows or forbids another DJ to take the air; forbidden while a DJ
    // stream is being decoded.
    virtual void allowDJTransitions(bool allowed) = 0;
    // The connected relay's content subtype; false when no relay is connected.
    virtual bool relayStatus(std::string &subtype) const = 0;
    // Switches the relay's output on (ready for a new relay connection) or off.
    virtual void relayOutput(bool enabled) = 0;
};

// The objects the decode thread works with. The pointed-to objects must
// outlive the thread body.
struct decodeServices {
    programmeSwitch *sources = nullptr;       // which source is on air; metadata
    playlistSource *playlists = nullptr;      // next song and head start
    dspMgr *dsp = nullptr;                    // the replay-gain chains
    measuredLevels *levels = nullptr;         // may be null: no measured levels
    decoderEncoderLink *link = nullptr;       // the encoders' input
    timedContentReport *stall = nullptr;      // may be null: no timed-content report
    decodeLiveSources *live = nullptr;            // DJ manager and relay
    std::atomic<bool> *skipTrack = nullptr;       // may be null: no skip requests
    // True while something downstream takes the PCM in real time (a
    // registered sender). While it answers false the disk loop paces itself
    // as if one encoder consumed every block in real time, instead of racing
    // through the playlist. Empty: always true.
    std::function<bool()> realTimeConsumer;

    // True when every object the thread cannot do without is there.
    bool complete() const;
};

class decode {
public:
    // The pause after a pass of the thread body in which no loop decoded
    // anything, so an unusable source does not spin the processor.
    static constexpr int64_t idlePauseMilliseconds = 100;
    // The empty-playlist poll: the longest pause before an empty playlist
    // is asked again (a playlist queued meanwhile ends it at once).
    static constexpr int emptyPlaylistSeconds = 2;
    // Consecutive failed files that stop the program: files that do not
    // open or decode, and files that open but yield no audio, with no file
    // that yielded audio in between (nor a live source that played). Only a failure after which the
    // playlists have nothing else to try (playlistSource::songFailed) stops
    // it; before that each failed file is passed over at once.
    static constexpr int maxConsecutiveFileErrors = 100;
    // The wait after a pass in which the playlist's track yielded no audio
    // and no live source played: it starts at the first and doubles up to
    // the longest, until some source yields audio again.
    static constexpr int64_t noAudioFirstWaitMilliseconds = 1000;
    static constexpr int64_t noAudioLongestWaitMilliseconds = 30000;

    explicit decode(const decodeServices &services);
    virtual ~decode();
    decode(const decode &) = delete;
    decode &operator=(const decode &) = delete;

    // The thread body: waits for the playlist manager's head start (ending
    // early on stop), then runs the four loops until the global stop flag is
    // set. Always returns 0.
    int operator()();

private:
    // Each loop returns whether it got anywhere: played (part of) a track
    // or decoded a live pass. A pass of the body in which none did is
    // followed by the idle pause, or by the growing no-audio wait when the
    // disk loop's track ended without any audio and the playlists had
    // nothing else to try (a failed track with others left counts as having
    // got somewhere: the next starts at once).
    bool diskDecode();
    // Opens the next playable file and installs it as the disk track, or
    // returns with no track when the playlist is no longer on air, gave
    // no song in a whole pass, or handed out a file that did not open
    // while it had nothing else to try (each counted as a failed file,
    // followed by the growing no-audio wait). Throws
    // std::runtime_error "Playlist has run dry" (stop during an empty
    // stretch) and "Too many consecutive file errors, bailing out.".
    void nextFile();
    // What is known of the level of the song just opened: its tags' gain
    // and peak, or what the replay-gain calculator measured of the file of
    // that stamp in this run.
    songLevel levelOf(const ::metadata &tags, const fileStamp &stamp, const uniString::utf8 &path) const;
    bool djDecode();
    bool captureDecode();
    bool relayDecode();

    // Runs one live source while key stays on air (a DJ only while that DJ
    // does): publishes it on the first pass and decodes; once it has left
    // the air, finalizes until the decoder answers false, so that what the
    // station held of it plays out before the next source. The DJ, capture
    // and relay loops share it.
    bool liveLoop(const sourceKey &key, abstractDecoder &decoder, void (abstractDecoder::*step)(),
                  bool (abstractDecoder::*finalize)(), const std::function<void()> &publish);

    // The disk track comes back on air after a live source: its title goes
    // out again and it fades in over the live source's end, planned on the
    // seconds it has left; a track that had given no audio yet starts with
    // its first audio, faded in, as any song does.
    void resumeTrack();
    // The disk decoder's PCM sink: the file chain of the DSP manager into the
    // link, with the block's playing time noted for pacing.
    void diskOutput(int sampleRate, int channels, const std::int16_t *samples, int bytes);
    // Waits for the encoders after a disk step, then paces in real time when
    // nothing downstream does.
    void waitAfterDiskStep();

    bool onAir(int type) const;
    void endTrack();
    void releaseAll();
    // Ends the disk track; one that yielded no audio (and was not skipped)
    // is a failed file: logged by name and counted. True when the track
    // played, or failed while the playlists have other songs to try (the
    // next is taken at once); false otherwise.
    bool finishTrack(bool skipped);
    // Counts a failed file and reports it to the playlists. True when they
    // have nothing else to try; then, at the limit, logs the bail-out and
    // stops the run as a fault.
    bool countFailedFile();
    // The growing wait after a pass that yielded no audio, logged once per
    // wait; a live source taking the air or a change of the playlists (a
    // list queued) ends it early.
    void waitAfterSilentPass();
    // Logs text as an error once per stretch of equal failures of one loop.
    void logOncePerStretch(std::string &last, const std::string &text);

    decodeServices m_services;
    decoderFactory m_factory;

    double m_previousLength = 0.0;
    std::unique_ptr<abstractDecoder> m_diskDecoder;
    std::unique_ptr<abstractDecoder> m_djDecoder;
    std::unique_ptr<abstractDecoder> m_captureDecoder;
    std::unique_ptr<abstractDecoder> m_relayDecoder;
    uniString::utf8 m_currentPath;

    // "[DECODE] Playlist is empty" was logged since the last non-empty answer.
    bool m_emptyWarned = false;
    // The last error of each live loop, logged once per stretch of passes
    // that fail alike.
    std::string m_djError;
    std::string m_captureError;
    std::string m_relayError;

    // Real-time pacing of the disk loop: the steady time at which pacing
    // started and the milliseconds of audio delivered since then (-1: not
    // pacing).
    int64_t m_paceStart = -1;
    double m_pacedAudioMs = 0.0;
    double m_stepAudioMs = 0.0;  // audio delivered by the current disk step

    // Failed files since the last file that yielded audio.
    int m_consecutiveFailures = 0;
    // The disk track has delivered audio; its title goes out only then.
    bool m_trackHadAudio = false;
    // The metadata of the disk track, published with its first audio.
    std::unique_ptr<metadataRecord> m_pendingMetadata;
    bool m_pendingCrossfade = false;
    double m_pendingSeconds = 0.0;  // the disk track's length, 0 when not known
    double m_trackDecodedSeconds = 0.0;  // the disk track's audio decoded so far
    // The disk track of this pass ended without audio.
    bool m_silentTrack = false;
    // The current no-audio wait (0: the last pass yielded audio).
    int64_t m_noAudioWaitMs = 0;
};
