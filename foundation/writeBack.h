#pragma once
// Writing back a file that people edit too (the configuration file, the
// calendar file): what the program writes never replaces what a person wrote
// into the file since the program read it or last wrote it.
//
// A writeBackGuard remembers, for one file, the bytes the program last read
// from it or wrote into it (or that there was no file), and the program's
// own text for the file at that moment. A write-back compares the file's
// content with the remembered bytes, byte for byte, so an edit of the same
// size within the same second counts as a change; so do a file made where
// there was none and a file that cannot be read now (what it holds cannot be
// told). A file removed since holds nothing to lose: it is written again.
// An edited file is not written: the person's
// edit stays, and the program's own text is kept beside it, in a new file,
// when it holds changes of the program's own.
//
// Not thread-safe: its owner's lock guards it.

#include <cstdint>
#include <string>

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

    // Empty when a write-back may replace the file at path: it holds what
    // was remembered, or nothing was remembered of that path. Otherwise why
    // not, to follow "it": "was changed since the station read it".
    std::string editedSince(const std::string &path, std::uint64_t maxBytes) const;
    // Whether ownText holds changes of the program's own: it differs from
    // the own text remembered with the read or the write.
    bool ownChanges(const std::string &ownText) const;

private:
    enum class state { nothing, absent, held, other };
    state m_state = state::nothing;
    std::string m_path;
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

// Writes text over path (replaceFileContent, newFileMode for a new file)
// unless the guard finds the file edited since; then logs one line that names
// the file and says what was not written, and keeps text in a new file beside
// it (path + ".unsaved", or ".unsaved-2" and up when taken; never replacing
// a file) when it holds changes of the program's own. True when path was
// written; the guard then remembers the text. Throws fileReplaceError when
// the write fails (the old file stays as it was).
bool writeBack(writeBackGuard &guard, const std::string &path, const std::string &text, mode_t newFileMode,
               std::uint64_t maxBytes, const writeBackWords &words);

// Writes content into a new file beside path, named as writeBack says, made
// exclusively (mode 0600) and flushed to disk; never replaces a file. The
// name made. Throws fileReplaceError.
std::string keepBeside(const std::string &path, const std::string &content);
