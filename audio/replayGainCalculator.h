#pragma once
// The replay-gain calculator: a background thread that takes the playlist
// files the playlist manager hands it, one at a time, and gives playback its
// head start.
//
// This is the calculator's first form: it follows the head-start rules
// (the playlist manager's head-start event is set once the first
// `replaygainrunahead` files were handed out, when no file is left, while
// calculation is off and when the thread ends) and looks at each file it is
// given; measuring and tagging the files comes later.
//
// Run by Tthread<replayGainCalculator> on its own thread; the object is not
// shared.

#include <cstdint>

class playlistSource;

class replayGainCalculator {
public:
    explicit replayGainCalculator(playlistSource &playlists) : m_playlists(playlists) {}
    virtual ~replayGainCalculator() = default;

    // The thread body: logs "[RGCALC] Thread running", then until the stop
    // flag is set either (calculation off) sets the head start and sleeps
    // five seconds, or handles the next file and sleeps one second; on stop
    // logs "[RGCALC] Thread exiting", sets the head start and returns 0.
    // A failed step is logged as "[RGCALC] <text>".
    int operator()();

    // One step: asks the playlist manager for a file; with none left sets
    // the head start, logs the debug line "[RGCALC] No file" and sleeps five
    // seconds.
    void processNextFile();

private:
    playlistSource &m_playlists;
};
