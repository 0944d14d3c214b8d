#pragma once
// The one object that joins the audio pipeline to the streaming servers:
// it decides which programme source is on air (stopping, capture, a DJ, a
// relay or the playlist, in that order of precedence), keeps the latest
// timed metadata record of every source, and sends the record of the source
// on air to every endpoint's metadata sink, stamped with the time at which
// listeners will hear the audio it describes.
//
// It is the one place that decides a title's send time, whatever its
// source: a song, a DJ (either protocol or the title page), a relay or
// capture. Every source's audio passes through the crossfaders' delay line,
// so every title waits the same terms: now plus the audio the crossfaders
// still hold back (a new song, or what a live source sends now, is heard
// once that has gone out, whether it fades in or not), plus the audio still
// buffered between the encoder and the server, plus the sink's extra
// seconds, worked out for each endpoint on its own. Titles come in the
// order of their audio, so a title is never due before the one handed to
// the same endpoint before it (the estimates jitter; an older title sent
// after a newer one would stay over the newer audio), and never later than
// its own reckoning or that older one's time: the stamps are not pushed
// apart, its sender sends, of the records due, only the newest, so a burst
// of titles costs at most the buffered delay.
//
// Everything that produces titles (the decode thread, the DJ protocols and
// the DJ title page, the relay, capture) hands its records to this manager,
// never to a sender directly, and never a time with them.
//
// Endpoint i is made of the i-th metadata sink and the i-th encoder, in the
// order of the configuration's endpoint list.
//
// Thread-safe: one lock serialises setCurrentSource, setSourceMetadata,
// clearSourceMetadata and every dispatch. While holding it a dispatch asks,
// one after the other, the DJ manager, the relay, the decoder-encoder link,
// each encoder output ring and each sink, none of which calls back into the
// manager. activeSource()
// takes no lock of the manager. The endpoint list changes only while no
// thread delivers metadata (at the start and the stop of a run).

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "audio/metadataRecord.h"
#include "audio/programmeSwitch.h"
#include "audio/sourceKey.h"
#include "foundation/syncObjects.h"

class abstractEncoder;
class baseBroadcaster;
class metadataSink;

// What, besides the global stop flag, decides the source on air.
class liveSourceStatus {
public:
    virtual ~liveSourceStatus() = default;
    // Sound-card capture is running.
    virtual bool captureActive() const = 0;
    // A DJ holds the air; its login name goes to name.
    virtual bool activeDJ(uniString::utf8 &name) const = 0;
    // A relay connection is on air.
    virtual bool relayActive() const = 0;
};

// The process's live sources: the capture-active flag, the run's DJ manager
// (no DJ while there is none) and the process's relay.
const liveSourceStatus &processLiveSources();

class sourceAndEndpointManager : public programmeSwitch {
public:
    class impl;

    // Asks the process's live sources.
    sourceAndEndpointManager();
    // Asks the given live sources, which must outlive the manager.
    explicit sourceAndEndpointManager(const liveSourceStatus &sources);
    ~sourceAndEndpointManager() override;
    sourceAndEndpointManager(const sourceAndEndpointManager &) = delete;
    sourceAndEndpointManager &operator=(const sourceAndEndpointManager &) = delete;

    // The source that should be on air now, first match wins: the none key
    // while the global stop flag is set, then capture, the active DJ (by its
    // name), the relay, and otherwise the playlist.
    sourceKey activeSource() const override;

    // Dispatches the stored record of key again, when key is on air and has
    // a stored record; a DJ or relay key without one gets a record of the
    // `streamtitle` option, so a live source that has sent no title of its
    // own goes out under the station's title. Does nothing when key is
    // already the current source and force is false.
    void setCurrentSource(const sourceKey &key, bool force) override;

    // Stores a copy of record as key's latest record, then dispatches it
    // when key is on air; a source off air gets its record sent when it
    // comes on air and setCurrentSource names it.
    void setSourceMetadata(const metadataRecord &record, const sourceKey &key) override;

    // Forgets key's record, if there is one.
    void clearSourceMetadata(const sourceKey &key);
    // Dispatches the current source's record again to endpoint i only (its
    // stream has connected again), when that source is still on air; its
    // sender leaves it out when the same title is on its way to the server
    // anyway (waiting, or being tried again), so the server gets the
    // current title once.
    void resendCurrentTo(unsigned endpoint);

    // Endpoint threads of one run.
    //
    // start(): for every endpoint of the configuration, in order (N counted
    // from 1): makes its threaded encoder and starts it
    // ("[SOURCEANDENDPOINTMANAGER] Encoder thread N starting"), then its
    // senders ("... Broadcast thread N starting"): for a Zarnoph endpoint
    // (outprotocol 2 or 3) one zarn2Broadcaster, which is both its metadata
    // sink and its broadcaster; for any other protocol value (Ranzel 1) a
    // title updater (the sink) and an audio stream (the broadcaster). So
    // sink i and broadcaster i belong to endpoint i. Forgets the stored
    // records first. An unknown encoder type throws std::runtime_error
    // "[SOURCEANDENDPOINTMANAGER] Unknown encoder type " + the type; the
    // endpoints before it stay running (stop() ends them). An endpoint whose
    // encoder refuses its sample rate, channels or bit rate is not started,
    // with an error line naming it and the values, and the others run (the
    // indices of sinks and broadcasters then skip it); when endpoints are
    // configured and none of them starts, it throws std::runtime_error
    // "[SOURCEANDENDPOINTMANAGER] None of the <n> endpoints can start: the
    // station has no output" (no endpoint at all is a station without
    // outputs, which runs). Needs the
    // process's decoder-encoder link and stall manager; called once per run
    // by the run method, with the global stop flag clear.
    void start();
    // Forgets the stored records, joins every sender and encoder (the caller
    // has set the global stop flag, which ends them: Zarnoph broadcasters,
    // title updaters, streams, encoders) and deletes them: title updaters,
    // encoders, streams, then Zarnoph broadcasters. Harmless when nothing
    // runs.
    void stop();
    // The broadcasters of the run, in endpoint order (only between start and
    // stop).
    unsigned broadcasterCount() const;
    // Throws std::runtime_error "broadcaster index <i> out of range" when i
    // is not below broadcasterCount().
    baseBroadcaster *broadcaster(unsigned i) const;
    // The name of the endpoint broadcaster i was started for, as the
    // configuration listed it at start (later endpoint changes and skipped
    // endpoints do not shift it); throws as broadcaster() does.
    uniString::utf8 broadcasterName(unsigned i) const;
    // The broadcaster started for the endpoint at this position of the
    // configuration's endpoint list as read at start (counted from 0);
    // null when that endpoint was not started (its encoder refused its
    // settings) or there is none there.
    baseBroadcaster *endpointBroadcaster(unsigned position) const;
    // The metadata sinks, in endpoint order; sinkAt throws as broadcaster()
    // does ("metadata sink index <i> out of range").
    unsigned metadataSinkCount() const;
    metadataSink *sinkAt(unsigned i) const;

    // Appends an endpoint: its metadata sink and its encoder. Both must
    // outlive the manager or the next clearEndpoints(). Only while no thread
    // delivers metadata.
    void addEndpoint(metadataSink &sink, abstractEncoder &encoder);
    // Forgets every endpoint. Only while no thread delivers metadata.
    void clearEndpoints();

    // Forgets every stored record and the send time each endpoint's titles
    // last got, and sets the current source to the none key (at the start
    // and the stop of a run). The last send time reported stays.
    void clearSources();

    // The key whose record was dispatched last (the none key at first).
    sourceKey currentSource() const;
    // The latest send time handed to any sink (steadyMilliseconds(); 0
    // at construction, never reset). Reported only: no stamp depends on it.
    int64_t lastSendTime() const;

private:
    std::unique_ptr<impl> m_impl;
};

// The process's manager: built before main, it outlives every run.
extern sourceAndEndpointManager gSourceAndEndpointManager;
