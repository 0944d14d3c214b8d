#pragma once
// The replay-gain writers of FLAC and Ogg Vorbis files: the Vorbis comment
// "REPLAYGAIN_TRACK_GAIN=<gain text>" appended after the comments already
// there (an existing one is neither replaced nor removed).
//
// Files are never left half written: a rewrite goes into an exclusive
// temporary file beside the file ("<path>_flac_tmp_<n>" or
// "<path>_orv_tmp_<n>", made with O_EXCL | O_NOFOLLOW, mode 0600), which is
// flushed to disk and renamed over the file, keeping its mode; on failure it
// is removed and the file is unchanged. Only a FLAC file whose padding has
// room is edited in place, by libFLAC.
//
// Failures throw std::runtime_error whose text begins with the operation's
// name. No shared state; any thread.

#include "foundation/uniString.h"

#include <cstdio>
#include <string>

struct FLAC__Metadata_Chain;  // NOLINT(bugprone-reserved-identifier): libFLAC's name

// Adds the comment to the first VORBIS_COMMENT block of a FLAC file, or to a
// new last block with the vendor string "vendor=orvid".
void FLAC_addReplayGain(const uniString::utf8 &path, const std::string &gain);

// Writes a changed chain back: in place when the padding allows, else through
// the temporary file. file is the open stream the chain was read through; it
// is closed (and nulled) when the temporary file replaces the file.
void FLACwritechain(const uniString::utf8 &path, std::FILE *&file, FLAC__Metadata_Chain *chain);

// Adds the comment to an Ogg Vorbis file through the Ogg comment editor.
void OGG_addReplayGain(const uniString::utf8 &path, const std::string &gain);
