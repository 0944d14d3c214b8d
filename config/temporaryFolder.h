#pragma once
// The folder of temporary copies: the option `replaygaintmpdir`, used by the
// replay-gain calculator and the special-file converter alike.

#include <string>

// The text as a folder to which a file name can be appended: a value that
// does not end in "/" gets one ("/var/tmp" gives "/var/tmp/", not a name
// prefix "/var/tmp" + "orv-..."). An empty text stays empty (the current
// folder).
std::string asFolder(const std::string &path);

// asFolder of the current `replaygaintmpdir` value, the folder made first
// (makeFolderPath: with the folders above it, mode 0755) when it does not
// exist yet; when it
// cannot be made, the caller's file in it fails and is reported there. Safe
// from any thread.
std::string temporaryFilesFolder();
