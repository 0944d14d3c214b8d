#pragma once
// The check a tag writer's copy of a music file passes before it may replace
// the file, and that replacement. The copy must hold the original's audio
// bytes unchanged, every frame, block or comment of the original's tag
// unchanged (byte for byte where the writer did not rebuild it), and a tag
// that the program's own walk reads to its end with consistent sizes:
//   - MP3 (ID3v2): the bytes after the tag (the ID3v1 tag included)
//     identical; the copy's tag walked to its end (ID3V2::walkTag) and read
//     by ID3Parser; every old frame present byte for byte, in order; the
//     same version, flags, extended header (a version 2.3 padding size equal
//     to the padding) and a footer equal to the header. A file that starts
//     with "ID3" must keep its one tag, never get a second.
//   - FLAC: every metadata block but padding byte for byte, in order, except
//     the Vorbis comment block, whose vendor and comments must stay in front
//     of the added ones (a comment block may be added); the frames after the
//     blocks identical.
//   - Ogg: every packet of every logical stream identical except the Vorbis
//     comment header, read as above; the same last granule position per
//     stream; the same count of bytes outside the pages (an appended tag,
//     which the Ogg comment editor would drop).
// Reads both files in blocks; memory is bounded by one tag or block (or, for
// Ogg, by how far the two files' pages run apart). No shared state.

#include <string>

#include "foundation/fileUtils.h"

// The reason the copy may not replace the original; empty when it may.
// kind is the file's type as the replay-gain writer takes it ("mp3", "aac",
// "aacp", "flac", "ogg", any letter case).
std::string taggedCopyProblem(const std::string &original, const std::string &copy, const std::string &kind);

// Checks the copy and, when it passes, copies it over the original with
// copyOverUsersFile (the owner, mode, links and symbolic link kept, or
// nothing done), only over the file of the stamp checked. Empty when
// installed, else the reason the file stays as it was.
std::string installTaggedCopy(const std::string &original, const std::string &copy, const std::string &kind,
                              const fileStamp &checked);
