#pragma once
// Warnings about a file given once per file: that its playing time cannot be
// told, that its audio is damaged.
// Every song change reads the tags and length of the coming titles again (the
// song, the look-ahead, the soon title), and the decoder reads them once more
// when the song plays: a damaged file would otherwise be named at each of
// those reads, song after song.
//
// Thread-safe: the decode thread and the replay-gain thread read files at
// the same time.

#include "foundation/uniString.h"

#include <cstddef>
#include <string>

// True the first time it is called for this kind of warning and this file:
// the same path naming the same file on its volume. A file put in its place
// is a new file. The most recent unknownLengthFilesKept files and kinds are
// remembered.
bool firstWarningForFile(const std::string &kind, const uniString::utf8 &path);

// Logs the warning "<tag> Could not calculate file length of <path>" (the
// path cleaned for the log) the first time it is called for a file: the same
// path naming the same file on its volume. Later calls for that file log
// nothing; a file put in its place is a new file. The most recent
// unknownLengthFilesKept files are remembered.
void warnUnknownLength(const std::string &tag, const uniString::utf8 &path);

constexpr std::size_t unknownLengthFilesKept = 4096;
