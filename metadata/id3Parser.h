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

class metadata;

class ID3Parser {
public:
    // Empties tags, then reads an ID3v2 tag; when that gives nothing, empties
    // tags again and reads an ID3v1 tag. True with ID3v2: tagLength = tag
    // size + 10, tagPosition = 0. True with ID3v1: tagLength = 128,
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
};
