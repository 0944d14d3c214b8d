#pragma once
// Replacing the whole content of a file so that it is never left half
// written: the new content goes to a temporary file created exclusively
// (O_EXCL, unpredictable name) in the same folder, is flushed to disk and then
// renamed over the old file. The new file keeps the old file's permission
// bits; a file that did not exist is created with 0600, since the files
// written this way may hold passwords. When the path is a symbolic link, the
// file it points to is replaced and the link stays.
//
// Any failure removes the temporary file and leaves the old file exactly as
// it was. Thread-safe (no shared state).

#include <string>

#include "foundation/uniString.h"

// Writes content as the new content of path. Throws std::runtime_error naming
// the step that failed and the system's reason.
void replaceFileContent(const uniString::utf8 &path, const std::string &content);
