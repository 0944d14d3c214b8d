#pragma once
// Reader of the tags of MP3 (and other MPEG audio) files: an ID3v2 tag of
// version 2.3 or 2.4 at the start of the file, or else an ID3v1 tag in the
// last 128 bytes. Frames become values through the frame-field decoder and
// the frame value table (metadata/id3v2Fields.h, metadata/frameValueTable.h)
// and are stored under their frame ID in file order.
//
// Bad file content is logged ("[ID3V2] ..." error lines, per-frame warnings)
// and never thrown: a file with a damaged tag still plays. The class has no
// data; any thread may read tags. The FILE belongs to the caller.

#include "foundation/uniString.h"

#include <cstdint>
#include <cstdio>
#include <string>

class metadata;

namespace ID3V2 {
class frameBuffer;
struct tagWalk;
}

class ID3Parser {
public:
    // Empties tags, then reads an ID3v2 tag; when that gives nothing, empties
    // tags again and reads an ID3v1 tag. True with ID3v2: tagLength = tag
    // size + 10 (+ 10 more for a footer), tagPosition = 0. True with ID3v1: tagLength = 128,
    // tagPosition = the offset of "TAG". False: no tag, tags empty, the out
    // values mean nothing. fileName is used only in log lines.
    bool readTag(const uniString::utf8 &fileName, std::FILE *file, int32_t &tagLength,
                 int32_t &tagPosition, metadata &tags) const;

    // The ID3v2 part; sets the out values as soon as a valid header is found.
    // After the frames it adds "TDRC" from "TYER"/"TDAT"/"TIME", "TYER" from
    // "TDRC" and "TDOR" from "TORY" where only one form is present.
    bool readID3V2Tag(const uniString::utf8 &fileName, std::FILE *file, int32_t &tagLength,
                      int32_t &tagPosition, metadata &tags) const;

    // The ID3v1 part; sets the out values on every call (length 128, position
    // the offset 128 bytes before the end, 0 for a file shorter than that).
    bool readID3V1Tag(std::FILE *file, int32_t &tagLength, int32_t &tagPosition,
                      metadata &tags) const;

    // Stores the track gain text as a user-text frame (TXXX, encoding 0,
    // description "replaygain_track_gain") in the file's ID3v2 tag: into the
    // padding in place when it has room (only zero bytes are written over,
    // and a version 2.3 extended header's padding size follows); else the
    // file is rewritten with the tag grown by the frame, inserted where the
    // padding begins (a footer follows the new size); a file without an
    // ID3v2 tag gets a new version 2.3 tag in front holding its ID3v1 texts
    // (a genre number as "(12)") and the frame. Existing frames are never
    // touched. A file that starts with "ID3" but whose tag the walk does not
    // fully understand (ID3V2::walkTag), or whose extended header holds a
    // CRC or a padding size that is not the tag's, is refused. Rewrites
    // go through an exclusive temporary file beside the file ("<name>_orv_eta"
    // or "<name>_orv_xxx" and a number) that is flushed and renamed over it,
    // so the file is never half written. Throws std::runtime_error; the file
    // is then unchanged.
    void addReplayGain(const uniString::utf8 &fileName, const std::string &gain) const;

private:
    void addReplayGain_writeNewHeader(const uniString::utf8 &fileName, const std::string &gain,
                                      const metadata &id3v1) const;
    void addReplayGain_expandToAccomodate(const uniString::utf8 &fileName, const ID3V2::frameBuffer &frame,
                                          const ID3V2::tagWalk &walk) const;
    // The whole tag of a new file: TIT2, TPE1, TALB, TYER, TCON and COMM
    // from the container, every character kept (ID3V2::makeTextFrame), a
    // frame only for a field that is not empty; then the replay-gain frame.
    ID3V2::frameBuffer buildNewTag(uint8_t version, const std::string &gain, const metadata &tags) const;
};

