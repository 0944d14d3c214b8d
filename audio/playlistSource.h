#pragma once
// What the audio threads ask of the playlist manager (which lives in
// sources/, above this folder and implements this interface): the decode
// thread takes its songs and waits for the head start, the replay-gain
// calculator takes its files and gives the head start.
//
// Implementations are thread-safe.

#include "audio/nextSongSet.h"
#include "audio/songFile.h"

class playlistSource {
public:
    virtual ~playlistSource() = default;

    // The next set for the decode thread; an empty song means nothing is
    // playable.
    virtual nextSongSet nextSong() = 0;
    // The next file for the replay-gain calculator; empty when none is left.
    virtual songFile nextReplayGainFile() = 0;
    // Sets the head start; it stays set.
    virtual void headStartDone() = 0;
    // Waits at most ms milliseconds; true when the head start is set.
    virtual bool waitForHeadStart(int ms) = 0;
};
