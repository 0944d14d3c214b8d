#pragma once
// The codec libraries' own texts for their result codes, one helper per
// library, so that every failure line names what the library said.
//
// libFLAC: the library's name of the status or state, e.g.
// "FLAC__STREAM_DECODER_ABORTED"; a value the library has no name for gives
// "libFLAC code <n>".
//
// libvorbis (vorbisfile's OV_* codes): the five codes an open can give keep
// their fixed texts ("A read from media returned an error.", "Internal logic
// fault; indicates a bug or heap/stack corruption.", "Bitstream does not
// contain any Vorbis data.", "Invalid Vorbis bitstream header.", "Vorbis
// version mismatch."); any other code gives "vorbisfile error <code>",
// followed for the library's other codes by ": " and what the code means.

#include <string>

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>

std::string flacErrorText(FLAC__StreamDecoderInitStatus status);
std::string flacErrorText(FLAC__StreamDecoderState state);
std::string flacErrorText(FLAC__StreamDecoderErrorStatus status);
std::string flacErrorText(FLAC__Metadata_ChainStatus status);

std::string oggErrorText(int code);
