#pragma once
// The admin API operations on the playlist manager's registry of named
// playlists. Main thread only.

#include "foundation/refCount.h"
#include "web/apiRequest.h"

// The playlist on air, the master playlist and the registry.
void API_listplaylists(apiCall &call);
// The entries of one playlist, whole or one page ("max" and "page").
void API_playlistdata(apiCall &call);
// Registers a file (format "file") or writes a new list file into the
// archive folder from entry0, entry1, ... (format "list"). Names with
// control characters, filenames with CR, LF or NUL and list entries that
// would run as commands ("#!") are refused.
void API_addplaylist(apiCall &call);
// Unregisters a playlist; with deletefile "1" it also deletes the file, but
// only one whose real path lies in the archive folder.
void API_deleteplaylist(apiCall &call);
