#pragma once
// Where the configuration writer takes the named playlists and the DJ
// accounts from. During a run they are changed in the playlist manager and
// the DJ manager (through the calendar and the admin interface), so the copies
// those managers hold (processPlaylistManager, processDJManager) are what a
// rewrite must write; without a running manager the lists configured in the
// options are written, so a rewrite outside a run never drops them.
//
// Each function takes (inside it) only the lock of the manager or of the
// configuration it reads; the caller must hold no config lock.

#include "config/config.h"

namespace rewriteSources {

// The named playlists (name to playlist file path), in name order.
config::playlistMap registeredPlaylists(config &cfg);
// The DJ accounts (name to account), in name order.
config::djMap djAccounts(config &cfg);

} // namespace rewriteSources
