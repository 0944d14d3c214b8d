#pragma once
// Thin wrappers of file-system calls. Paths are passed to the system as their
// bytes. Failures show only in the results (false, 0, an empty list, a null
// file), except currentWorkingDirectory, which raises.

#include "foundation/uniString.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// True when the system's path-pattern expansion of the pattern, taken as it
// is, finds at least one path.
bool patternMatchesAnyFile(const std::string &pattern);

// The paths a pattern names. An empty pattern gives an empty list. A pattern
// that starts with "/", "./", "../" or two backslashes is absolute; any other
// is put behind baseFolder ("./" when baseFolder is empty; baseFolder is
// expected to end in "/", nothing is inserted). The result is the system's
// expansion (*, ? and bracket sets; no braces or tilde; names that begin with
// "." match only a pattern that spells the dot), unsorted, in the order the
// system returns them; empty when nothing matches. A pattern without
// wildcards gives the path itself only when it exists.
std::vector<std::string> expandFilePattern(const std::string &pattern, const std::string &baseFolder);

// The process's current folder, ending in "/". Raises std::runtime_error
// "Could not get current working directory" when it does not fit 2047 bytes
// or cannot be read.
std::string currentWorkingDirectory();

// The separator of the folders in the paths the system gives back (realPath,
// currentWorkingDirectory).
#ifdef _WIN32
constexpr char folderSeparator = '\\';
#else
constexpr char folderSeparator = '/';
#endif

// The path of an existing file or folder with every link and "." or ".."
// resolved, without a separator at its end (but for the root); "" when it
// does not exist or cannot be resolved.
std::string realPath(const std::string &path);

// The size of the file in bytes; 0 when its status cannot be read or the size
// does not fit a signed 32-bit number.
std::int32_t fileSize(const uniString::utf8 &path);

// True when the status of the path can be read.
bool fileExists(const uniString::utf8 &path);

// True when the path names a regular file (links followed). Folders, devices
// and pipes are not: reading one never ends, blocks or yields nothing useful.
bool isRegularFile(const uniString::utf8 &path);

// True when the path names a folder (links followed).
bool isFolder(const std::string &path);

// Unlinks the path; the result is ignored.
void removeFile(const uniString::utf8 &path);

// Flushes the stream's buffers, then the file's content to the disk; false
// (errno set) when either step fails.
bool flushToDisk(std::FILE *f);

// Makes a new file exclusively (never opening an existing file or link) from
// nameTemplate, whose last six characters are "XXXXXX" and are replaced by
// the name chosen; the descriptor is open for reading and writing and is not
// inherited by programs the process starts. -1 (errno set) on failure.
int makeTemporaryFile(std::string &nameTemplate);

// Creates a new file for writing only, exclusively (never opening an
// existing file or following a link), readable by all; the descriptor is not
// inherited by programs the process starts. -1 with errno (EEXIST when the
// name is taken) on failure.
int createNewFile(const std::string &path);

// Makes the folder when it does not exist yet: one level, its parent must
// exist. A folder made here gets the mode 0755 (all may read, only the owner
// writes) whatever the process's umask, which a daemon sets to 0. True when
// the path is a folder afterwards, one that was there already included;
// false with errno set (ENOTDIR when the path is something else).
bool makeFolder(const std::string &path);
// makeFolder for the path and for every folder above it that is missing, from
// the top down, each made folder with the mode 0755. The result and errno are
// those of the path's own makeFolder, except that a path that fails because a
// folder above it is missing gives that folder's reason (EACCES for a folder
// below one the process may not write into, not ENOENT).
bool makeFolderPath(const std::string &path);

// Moves (renames) a file over `to`, replacing a file there. False with errno
// set on failure; EXDEV when the two are on different file systems and the
// system cannot move between them.
bool moveFile(const std::string &from, const std::string &to);

// Moves a file to `to` only when nothing has that name: never replaces a
// file (checked and renamed in one step where the file system can). False
// with errno set on failure: EEXIST when the name is taken, EXDEV across
// file systems.
bool moveFileNoReplace(const std::string &from, const std::string &to);

// True when the path itself (a link not followed) is a regular file.
bool isPlainFile(const std::string &path);

// True when an open of the file by another holder keeps it from being opened
// for writing now: on Windows a sharing violation, as the log a running
// station writes gives (see foundation/fileLogger.h); never on POSIX, where
// locks keep no open out.
bool heldAgainstWriting(const std::string &path);

// A second descriptor of the same open file (sharing its position), not
// inherited by programs the process starts; -1 on failure.
int duplicateDescriptor(int fd);

// What tells a file apart from the one it was before: the file's identity on
// its volume, its size, the time its content was last written and the time
// its status last changed (which a write moves too, and which no one can set
// back: an edit of the same size that restores the modification time still
// changes it). Equal only when both were read.
struct fileStamp {
    bool known = false;
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const fileStamp &o) const {
        return known && o.known && volume == o.volume && file == o.file && size == o.size &&
               modifiedNs == o.modifiedNs && changedNs == o.changedNs;
    }
};
// The stamp of the file a path names (links followed); not known when its
// status cannot be read.
fileStamp fileStampOf(const std::string &path);
// The stamp of an open file (a descriptor of it); not known when its status
// cannot be read.
fileStamp fileStampOfDescriptor(int fd);
// Whether two paths name one file, however either is spelled: the same
// file on its volume (a hard link too) when both are there, else the same
// name with every link resolved; two names of which neither is there yet
// are one only when spelled alike.
bool sameFile(const std::string &a, const std::string &b);

// Closes a file opened by openFile.
struct fileCloser {
    void operator()(std::FILE *f) const noexcept;
};
typedef std::unique_ptr<std::FILE, fileCloser> filePtr;

// The standard file-stream open of the path with mode ("r", "wb", ...); null
// on failure. The file is closed when the pointer goes.
filePtr openFile(const uniString::utf8 &path, const char *mode);

// Reading a file whole within a bound. Only a regular file (links followed)
// of at most maxBytes is read: a device or a pipe could give bytes without
// end or block the reader, and a file over the bound would take the memory
// it needs. A pipe is refused without blocking, a device without a read.
struct regularFileRead {
    enum class outcome {
        read,     // bytes (or file) hold the file
        missing,  // no file of that name
        refused,  // not a regular file, or larger than the bound
        failed,   // there, but could not be opened or read
    };
    outcome result = outcome::missing;
    // What is wrong with the file, to follow "the file": "does not exist",
    // "is not a regular file (only regular files of up to N bytes are
    // read)" ("is not a regular file" without a bound), "is larger than N
    // bytes", "cannot be read (<system text>)", "is not read: reading a file
    // whole needs a bound on its size". Empty when read.
    std::string why;
    std::string bytes;  // readRegularFile: the whole content
    filePtr file;       // openRegularFile: the open file ("rb" or "r+b", not inherited)

    bool ok() const { return result == outcome::read; }
};

// The bound for openRegularFile of a file read in pieces whatever its size
// (audio); readRegularFile needs a real bound.
constexpr std::uint64_t anyFileSize = UINT64_MAX;

// How openRegularFile leaves the file open.
enum class fileAccess {
    read,       // "rb"
    readWrite,  // "r+b": tags written in place
};

// The whole content of a regular file of at most maxBytes; a file that grows
// past the bound while it is read is refused too. A bound that no string can
// hold (anyFileSize) is refused, the file left unopened: "is not read:
// reading a file whole needs a bound on its size".
regularFileRead readRegularFile(const uniString::utf8 &path, std::uint64_t maxBytes);

// The same checks, then the file is left open at its start (for a caller
// that reads it in pieces; such a caller stops at maxBytes itself). Never
// waits: the name is opened without blocking and the open file's own status
// is checked, so a pipe or device put in the file's place meanwhile is
// refused too.
regularFileRead openRegularFile(const uniString::utf8 &path, std::uint64_t maxBytes,
                                fileAccess access = fileAccess::read);

// An audio file (or one whose tags are written) opened by openRegularFile
// with no bound on its size. Throws std::runtime_error
// "<failure> <path>: it <why>" when it is refused or cannot be opened, e.g.
// "could not open file media/x.mp3: it is not a regular file".
filePtr openAudioFile(const uniString::utf8 &path, fileAccess access, const std::string &failure);
