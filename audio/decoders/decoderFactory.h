#pragma once
// Makes a decoder from a type word: a file extension for files on disk, the
// subtype of a stream's content type for DJ and relay streams ("mpeg" of
// "audio/mpeg", "aacp" of "audio/aacp"), or "wav" for sound-card capture.
//
// The factory holds no state; keep one as a member or make one on the spot.

#include "foundation/uniString.h"

#include <memory>

class abstractDecoder;

class decoderFactory {
public:
    // The word is lower-cased (ASCII letters only) and compared whole, byte
    // for byte, with the type table:
    //   "mp3", "mpeg"  decmp3      "wav"          decwav
    //   "flac"         decflac     "ogg"          decogg
    //   "aac", "aacp"  decaac
    // Null, without a log line, for any other word (no trimming, no prefix
    // match). When the decoder's constructor throws, the error "make <what>"
    // ("make Unknown exception" for non-standard exceptions) is logged and
    // null returned: nothing is ever thrown.
    std::unique_ptr<abstractDecoder> make(const uniString::utf8 &type) const;
};
