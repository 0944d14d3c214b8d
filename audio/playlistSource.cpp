/*
 * Sleeps while waiting for a playlist change, with a timeout, and falls back to a plain stoppable
 * sleep when the source offers no change signal.
 */
#include "audio/playlistSource.h"

#include "foundation/clock.h"
#include "foundation/stopFlag.h"

void sleepUntilPlaylistChange(playlistSource &source, int seconds)
{
    wakeSignal *changed = source.changeSignal();
    if (changed == nullptr) {
        stoppableSleep(seconds);
        return;
    }
    if (seconds <= 0 || stopFlag())
        return;
    // Read before the wait, so any later change makes the predicate below true.
    const uint64_t seen = source.changeCount();
    sleepWatching(static_cast<int64_t>(seconds) * 1000,
                  [&] { return stopFlag() || source.changeCount() != seen; }, *changed);
}
