#pragma once
// Makes a decoder from a type word: a file extension for files on disk, the
// subtype of a stream's content type for DJ and relay streams ("mpeg" of
// "audio/mpeg", "aacp" of "audio/aacp"), or "wav" for sound-card capture.
//
// The factory holds no state; keep one as a member or make one on the spot.

#include "foundation/uniString.h"

#include <memory>
#include <string>

class abstractDecoder;
struct liveInput;

// The type word of a stream's content type as the live decoders are chosen
// by: lower-cased, parameters after ';' and blanks dropped, and the text
// after the last '/' ("audio/mpeg; charset=utf-8" gives "mpeg"; "mpeg"
// stays "mpeg").
std::string liveStreamSubtype(const std::string &contentType);

// Whether a live decoder (DJ or relay) plays a stream of this content type
// or type word, read as liveStreamSubtype reads it: MP3 ("mpeg", "mp3") and
// AAC ("aac", "aacp"). The other decoders read files only.
bool isPlayableLiveStreamType(const std::string &contentType);

// A live decoder for the stream type word (as isPlayableLiveStreamType reads
// it) that reads from in through its DJ operations (djDecode, djFinalize),
// for a reader of its own beside the decode thread; null for a type no live
// decoder plays or when the decoder cannot be made (logged as make() does).
std::unique_ptr<abstractDecoder> makeLiveDecoder(const std::string &contentType, const liveInput &in);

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
