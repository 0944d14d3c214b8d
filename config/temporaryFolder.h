#pragma once
// The folder of temporary copies: the option `replaygaintmpdir`, used by the
// replay-gain calculator and the special-file converter alike.

#include <string>

// The text as a folder to which a file name can be appended: a value that
// does not end in "/" gets one ("/var/tmp" gives "/var/tmp/", not a name
// prefix "/var/tmp" + "orv-..."). An empty text stays empty (the current
// folder).
std::string asFolder(const std::string &path);

// asFolder of the current `replaygaintmpdir` value's real path (links
// resolved, realPath; empty for the current folder), so that a
// copy made in it is used and removed through the path it was made with,
// even when a link on the way is repointed meanwhile. The folder is made
// first (makeFolderPath: with the folders above it, mode 0755) when it does
// not exist yet; when it cannot be made, the value as given is returned and
// the caller's file in it fails and is reported there. On Windows the value
// is used as given. Safe from any thread.
std::string temporaryFilesFolder();
