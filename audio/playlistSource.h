#pragma once
// What the audio threads ask of the playlist manager (which lives in
// sources/, above this folder and implements this interface): the decode
// thread takes its songs and waits for the head start, the replay-gain
// calculator takes its files and gives the head start.
//
// Implementations are thread-safe.

#include <cstdint>

#include "audio/nextSongSet.h"
#include "audio/songFile.h"

class wakeSignal;

class playlistSource {
public:
    virtual ~playlistSource() = default;

    // The next set for the decode thread; an empty song means nothing is
    // playable.
    virtual nextSongSet nextSong() = 0;
    // The decode thread could not play the song last handed out (it did not
    // open, decode or yield audio). True when nothing else is left to try,
    // so the thread's wait and error bound apply; a source that keeps no
    // count answers true.
    virtual bool songFailed() { return true; }
    // The next file for the replay-gain calculator; empty when none is left.
    virtual songFile nextReplayGainFile() = 0;
    // Sets the head start; it stays set.
    virtual void headStartDone() = 0;
    // Waits at most ms milliseconds (-1: no limit), ending early when the
    // stop flag is set; true when the head start is set.
    virtual bool waitForHeadStart(int ms) = 0;

    // True when a list that was still being written as the song playing was
    // chosen has settled since and plays before it: the decode thread then
    // ends that song. Cheap until such a list is due; a source without such
    // lists answers false.
    virtual bool priorityListSettledMeanwhile() { return false; }

    // A count of the changes that may give nextSong() or
    // nextReplayGainFile() something new (a playlist queued, one registered
    // for replay gain, a reload asked for), and the signal notified after
    // each. A source without them answers 0 and null.
    virtual uint64_t changeCount() const { return 0; }
    virtual wakeSignal *changeSignal() { return nullptr; }
};

// Sleeps `seconds` whole seconds on the process clock, ending early when the
// stop flag is set or source reports a change (as stoppableSleep() when it
// has no change signal). For the threads that ask an empty source again
// after a pause: what lands in the playlist folders is only seen by asking,
// but what the program itself queues is taken at once.
void sleepUntilPlaylistChange(playlistSource &source, int seconds);
