#pragma once
// Writing back a file that people edit too (the configuration file, the
// calendar file): what the program writes never replaces what a person wrote
// into the file since the program read it or last wrote it, nor a file the
// program never read or wrote.
//
// A writeBackGuard remembers, for one file, the bytes the program last read
// from it or wrote into it (or that there was no file), which file that was
// (its identity on its volume and the name it has with every link resolved,
// so "./calendar.xml", an absolute path or a link to it are the same file,
// and another file is never taken for it), and the program's own text for
// the file at that moment. A write-back compares the file's content with the
// remembered bytes, byte for byte, so an edit of the same size within the
// same second counts as a change; so do a file made where there was none and
// a file that cannot be read now (what it holds cannot be told). A file that
// is not the one remembered (a file at a name the program was given later)
// is not written over. A file removed since, or a name with no file yet,
// holds nothing to lose: it is written. A file that holds what was
// remembered is written only when the program has changes of its own since:
// otherwise it is left as it is, a person's comments and layout with it.
// An edited file is not written: the person's edit stays, and the program's
// own text is kept beside it, in a new file, when it holds changes of the
// program's own and no copy of the same text is there already.
//
// Not thread-safe: its owner's lock guards it.

#include <cstdint>
#include <string>

#include "foundation/fileUtils.h"

#include <sys/types.h>

class writeBackGuard {
public:
    // The program read content from the file at path; its own text for
    // the file is set apart (ownTextNow), once what was read is in use.
    void read(const std::string &path, const std::string &content);
    // The program found no file at path.
    void readNothing(const std::string &path);
    // The program's own text for the file as it stands right after the read.
    void ownTextNow(const std::string &text);
    // The program wrote content into the file at path.
    void wrote(const std::string &path, const std::string &content);
    // What the program runs on did not come from the file at path (why says
    // where it came from, to follow "the station runs on"): no write-back
    // goes over that file, which may hold a person's edit the program
    // could not use.
    void runsOnOther(const std::string &path, const std::string &why);

    // What a write-back may do with the file at path.
    struct verdict {
        enum class action {
            write,      // no file there (removed since, or never made)
            unchanged,  // the file remembered, holding what was remembered
            keep,       // not to be written over: why says why
        };
        action what = action::write;
        // keep: why not, to follow "it": "was changed since the station
        // read it", "was not read or written by the station".
        std::string why;
    };
    verdict check(const std::string &path, std::uint64_t maxBytes) const;
    // Empty when a write-back may replace the file at path (check's write or
    // unchanged); otherwise check's why.
    std::string editedSince(const std::string &path, std::uint64_t maxBytes) const;
    // Whether ownText holds changes of the program's own: it differs from
    // the own text remembered with the read or the write.
    bool ownChanges(const std::string &ownText) const;
    // Whether the file at path is the one remembered: the same file on its
    // volume (a hard link too), or the one at the same place with every link
    // resolved (an editor's save, the program's own, took its name).
    bool remembers(const std::string &path) const;

private:
    enum class state { nothing, absent, held, other };
    state m_state = state::nothing;
    std::string m_path;
    std::string m_where;    // m_path with every link resolved (see whereIs in the body)
    fileStamp m_stamp;      // held: the file read or written (its identity is what counts)
    std::string m_content;  // held: the bytes read or written
    std::string m_ownText;
    std::string m_how;      // "read it", "last wrote it"; other: where the run's settings came from
};

// The words of the line a refused write-back logs.
struct writeBackWords {
    std::string tag;   // "[CONFIG]"
    std::string file;  // "configuration file"
    // What the program's own text is, to precede "is kept in <file>":
    // "the configuration as the station has it, its changes through the
    // admin API included,".
    std::string own;
};

// Writes text over path (replaceFileContent, newFileMode for a new file; an
// old file's mode, owner and group stay, and a line says so when its owner
// and group could not be kept) unless the guard finds the file edited since
// or not the file it remembers; then logs one line that names the file and
// says what was not written, and keeps text in a new file beside it (path +
// ".unsaved", or ".unsaved-2" and up when taken; never replacing a file)
// when it holds changes of the program's own, unless the newest such file
// holds that very text already (the line then names it). A file the guard
// finds unchanged is left as it is when text holds no changes of the
// program's own. True when path holds the program's settings (written, or
// left unchanged); after a write the guard remembers the text. Throws
// fileReplaceError when the write fails (the old file stays as it was).
bool writeBack(writeBackGuard &guard, const std::string &path, const std::string &text, mode_t newFileMode,
               std::uint64_t maxBytes, const writeBackWords &words);
// The same, giving the line logged when the file is not written in said
// (without words.tag), so a caller can answer with it; said is left as it
// is when the file is written or left unchanged.
bool writeBack(writeBackGuard &guard, const std::string &path, const std::string &text, mode_t newFileMode,
               std::uint64_t maxBytes, const writeBackWords &words, std::string &said);

// The refusal writeBack makes, for a caller that refuses a write-back for a
// reason of its own: logs head (which names the file and says why it is not
// written, ending "; ") followed by where text is kept, and keeps text
// beside path as writeBack does; only the line when text holds no changes
// of the program's own.
void refuseWriteBack(const writeBackGuard &guard, const std::string &path, const std::string &text,
                     const std::string &head, const writeBackWords &words);
// The same, giving the line logged in said (without words.tag).
void refuseWriteBack(const writeBackGuard &guard, const std::string &path, const std::string &text,
                     const std::string &head, const writeBackWords &words, std::string &said);
// Writes content into a new file beside path, named as writeBack says, made
// exclusively (mode 0600) and flushed to disk; never replaces a file. When
// the newest of those files (by modification time) holds content already,
// none is made. Throws fileReplaceError.
struct keptCopy {
    std::string name;  // the file made, or the one that holds content already
    bool made = false;
};
keptCopy keepBeside(const std::string &path, const std::string &content);
