#pragma once
// The temporary file of a tag writer's rewrite: made exclusively beside the
// edited file as "<prefix><number>" (O_EXCL | O_NOFOLLOW, mode 0600, a new
// number on a clash), removed when the object goes unless it was installed
// over the edited file. One thread at a time.

#include "foundation/fileReplacer.h"

#include <cstdio>
#include <string>

class tagRewriteFile {
public:
    // Throws std::runtime_error: who + openText + the name + ": " + reason.
    tagRewriteFile(const std::string &who, const std::string &prefix, const std::string &openText);
    ~tagRewriteFile();
    tagRewriteFile(const tagRewriteFile &) = delete;
    tagRewriteFile &operator=(const tagRewriteFile &) = delete;

    const std::string &path() const { return m_file.path; }
    // Open for reading and writing.
    std::FILE *file() const { return m_file.file.get(); }

    // Flushes it to disk and renames it over target (keeping target's mode,
    // owner where permitted, and symbolic link). Throws std::runtime_error:
    // who + " I/O error writing file " + the name + ": " + reason.
    void install(const std::string &target);

private:
    std::string m_who;
    numberedFile m_file;
    bool m_installed = false;
};
