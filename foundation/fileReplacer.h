#pragma once
// Replacing the whole content of a file so that it is never left half
// written: the new content goes to a temporary file created exclusively
// (O_EXCL, unpredictable name) in the same folder, is flushed to disk and then
// renamed over the old file. The new file keeps the old file's permission
// bits, and its owner and group where permitted (a process that is not root
// can give a file only a group it is in, and no other owner); a file that did not exist is created with newFileMode (0600 unless
// the caller says otherwise, since most files written this way may hold
// passwords). When the path is a symbolic link, the file it points to is
// replaced and the link stays.
//
// Any failure removes the temporary file and leaves the old file exactly as
// it was. Thread-safe (no shared state).

#include <stdexcept>
#include <string>

#include <sys/types.h>

#include "foundation/fileUtils.h"
#include "foundation/uniString.h"

// The failure of replaceFileContent: its text names the step that failed and
// the system's reason; creating() tells a temporary file that could not be
// created (a missing or read-only folder) from a failure while writing,
// flushing or renaming.
class fileReplaceError : public std::runtime_error {
public:
    fileReplaceError(const std::string &what, bool creating, int systemError = 0)
        : std::runtime_error(what), m_creating(creating), m_systemError(systemError) {}
    bool creating() const { return m_creating; }
    // The errno of the failed call, 0 when none.
    int systemError() const { return m_systemError; }

private:
    bool m_creating;
    int m_systemError;
};

// Writes content as the new content of path. False when the old file's
// owner and group could not both be kept (the new file is then the
// process's, with the old file's mode); true otherwise, a new file too.
// Throws fileReplaceError.
bool replaceFileContent(const uniString::utf8 &path, const std::string &content,
                        mode_t newFileMode = 0600);

// A new file made exclusively (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600) under
// the name prefix + a decimal number, retrying with another number when the
// name is taken; so no existing file or link is ever opened through it.
struct numberedFile {
    std::string path;
    filePtr file;  // open for reading and writing ("w+b")
};
// Throws fileReplaceError(creating) when the file cannot be made.
numberedFile createNumberedFile(const std::string &prefix);

// Installs a finished temporary file over target: flushes it to disk (the
// stream, when given, is flushed and closed first), gives it target's mode
// and, where permitted, owner and group, and renames it over target (over
// the file a symbolic link names, keeping the link). Throws fileReplaceError;
// the temporary file is then left where it is for the caller to remove.
// A rename across file systems fails with errno EXDEV: see
// fileReplaceError::systemError().
void installTemporaryFile(const std::string &temporary, const std::string &target);
void installTemporaryFile(const std::string &temporary, filePtr &stream, const std::string &target);

// Copies source over target without ever leaving target half written: the
// bytes go in blocks into an exclusive temporary file in target's folder,
// which is flushed and installed as above. On failure target is unchanged
// and the temporary file removed. Throws fileReplaceError.
void copyFileIntoPlace(const std::string &source, const std::string &target);

// copyFileIntoPlace for a file that is the user's (music whose tags are
// changed), which stays what it was: refused when target has more than one
// name (hard links), when this process could not open target for writing
// itself, or when the new file cannot get target's owner, group and mode.
// The copy goes only over the very file that was checked: target must name
// a file of the stamp `checked` (device, inode, size and time of change)
// when the copy starts and again just before it is renamed into place,
// through the same symbolic link target and with no second name made
// meanwhile; a file replaced, swapped for a link or written to meanwhile
// is refused and left as it is.
void copyOverUsersFile(const std::string &source, const std::string &target, const fileStamp &checked);
