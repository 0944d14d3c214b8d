#pragma once
// Where the configuration writer takes the named playlists and the DJ
// accounts from. During a run they are changed in the playlist manager and
// the DJ manager (through the calendar and the admin interface), so the copies
// those managers hold are what a rewrite must write; without a running
// manager the lists configured in the options are written, so a rewrite
// outside a run never drops them.
//
// The managers live above this folder: the application installs the calls
// that read them at start-up (installRunningLists).
//
// Each function takes (inside it) only the lock of the manager or of the
// configuration it reads; the caller must hold no config lock.

#include <functional>

#include "config/config.h"

namespace rewriteSources {

struct runningLists {
    // The run's playlist registry (without the lists taken from the
    // priority folder, which play once and are no setting), the names in it
    // that came through the admin API and the name of its master playlist;
    // false when no playlist manager runs.
    std::function<bool(config::playlistMap &registry, config::playlistNames &fromApi, uniString::utf8 &mainName)>
        playlists;
    // The run's DJ accounts; false when no DJ manager runs.
    std::function<bool(config::djMap &accounts)> djs;
};

// Installs the calls; not thread-safe against a rewrite.
void installRunningLists(const runningLists &lists);

// The named playlists (name to playlist file path), in name order; fromApi
// gets the names among them that came through the admin API.
config::playlistMap registeredPlaylists(config &cfg, config::playlistNames &fromApi);
// The DJ accounts (name to account), in name order.
config::djMap djAccounts(config &cfg);

} // namespace rewriteSources
