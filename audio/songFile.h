#pragma once
// One playlist entry as the playlist manager hands it out: a path plus the
// song's tags, byte size and length, read once on demand through the file's
// decoder.
//
// A plain value: copied freely, owned by whoever holds it; not shared
// between threads except by copying.

#include "foundation/uniString.h"
#include "metadata/metadata.h"

#include <cstdint>
#include <cstdio>

class songFile {
public:
    // Empty path, not loaded, empty container, size 0, length 0.0.
    songFile() = default;
    explicit songFile(const uniString::utf8 &songPath) : path(songPath) {}

    // Reads tags, size and length once: does nothing when loaded is already
    // set. `file` is an open stream of the same file or null. The file's
    // decoder (chosen by the path's extension through decoderFactory) works
    // on a private stream: a duplicate of file's descriptor, or the path
    // opened anew; the caller's stream is never closed or moved. Throws
    // std::runtime_error:
    //   "load dup() failed for file <path>", "load fdopen() failed for file
    //   <path>", "could not open file <path>: it <why>" (openAudioFile: a
    //   pipe, device or folder is refused without waiting), "There is no
    //   decoder registered for <path>", or whatever the decoder's fileInfo
    //   throws.
    // On failure the entry keeps its previous contents and stays not loaded.
    void load(std::FILE *file);

    // Empties the container, clears loaded, sets size and length to 0, then
    // empties the path.
    void clear();

    // The path as the playlist gives it.
    uniString::utf8 path;
    // The fields below hold what the file's decoder reported.
    bool loaded = false;
    ::metadata metadata;
    // The size in the decoder's own measure (see abstractDecoder).
    int64_t size = 0;
    // Seconds; 0 when the decoder could not tell.
    double length = 0.0;
};
