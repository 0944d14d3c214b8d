#pragma once
// Replacing the whole content of a file so that it is never left half
// written: the new content goes to a temporary file created exclusively
// (O_EXCL, unpredictable name) in the same folder, is flushed to disk and then
// renamed over the old file. The new file keeps the old file's permission
// bits; a file that did not exist is created with newFileMode (0600 unless
// the caller says otherwise, since most files written this way may hold
// passwords). When the path is a symbolic link, the file it points to is
// replaced and the link stays.
//
// Any failure removes the temporary file and leaves the old file exactly as
// it was. Thread-safe (no shared state).

#include <stdexcept>
#include <string>

#include <sys/types.h>

#include "foundation/uniString.h"

// The failure of replaceFileContent: its text names the step that failed and
// the system's reason; creating() tells a temporary file that could not be
// created (a missing or read-only folder) from a failure while writing,
// flushing or renaming.
class fileReplaceError : public std::runtime_error {
public:
    fileReplaceError(const std::string &what, bool creating)
        : std::runtime_error(what), m_creating(creating) {}
    bool creating() const { return m_creating; }

private:
    bool m_creating;
};

// Writes content as the new content of path. Throws fileReplaceError.
void replaceFileContent(const uniString::utf8 &path, const std::string &content,
                        mode_t newFileMode = 0600);

// Reads a whole regular file into bytes; false when it cannot be opened or
// read.
bool readWholeFile(const std::string &path, std::string &bytes);
