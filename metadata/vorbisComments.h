#pragma once
// Vorbis-comment tags of FLAC and Ogg Vorbis files, converted into the
// ID3v2-keyed values of the song metadata container.
//
// Known keys go through a fixed key table (TITLE to "TIT2", ARTIST to
// "TPE1", ...); track and disc numbers and their totals become one part value
// ("3/12"); RATING becomes a popularimeter; COVERARTMIME/COVERART comments and
// FLAC PICTURE blocks become pictures under "APIC"; every other key becomes a
// user-text value ("TXXX") whose description is the upper-cased key, which is
// how "REPLAYGAIN_TRACK_GAIN" reaches the container's replay-gain lookup.
//
// Nothing here reads files and nothing throws for bad content: a comment
// without "=" is logged and skipped, an unknown key is logged (except
// REPLAYGAIN_TRACK_GAIN) and kept as TXXX, numbers that are not numbers give
// 0. Every value is added with metadata::insert; nothing is replaced.
//
// The key table is read-only once made and may be shared by all threads. A
// converter belongs to one file read on one thread.

#include "foundation/uniString.h"

#include <FLAC/format.h>

#include <map>
#include <string>

class metadata;
struct vorbis_comment;

// A copy with the ASCII letters a-z upper-cased; every other byte, bytes of
// multi-byte UTF-8 sequences included, unchanged. For std::string and
// uniString::utf8 (companion of toLower in foundation/textUtils.h).
template <class T>
T toUpper(const T &text) {
    T out(text);
    for (auto &c : out) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b >= 'a' && b <= 'z')
            c = static_cast<typename T::value_type>(b - ('a' - 'A'));
    }
    return out;
}

// The state of one file's comment conversion: the first track number, track
// total, disc number, disc total, cover MIME type and cover data seen, until
// their partner arrives or finish() runs.
class vorbisCommentConverter {
public:
    // A converter step: (comment value, the key row's frame ID, container).
    typedef void (vorbisCommentConverter::*converter)(const uniString::utf8 &value,
                                                      const std::string &frameId, metadata &tags);

    // A text-list value holding the comment value under frameId; repeated
    // keys add repeated values.
    void convertText(const uniString::utf8 &value, const std::string &frameId, metadata &tags);
    // The first track number (C atoi of the value) is kept, later ones are
    // ignored; once the total is known too, the part value "number/total" is
    // added under frameId. The same for the total, and for disc number and
    // total.
    void convertTrackNumber(const uniString::utf8 &value, const std::string &frameId, metadata &tags);
    void convertTrackTotal(const uniString::utf8 &value, const std::string &frameId, metadata &tags);
    void convertDiscNumber(const uniString::utf8 &value, const std::string &frameId, metadata &tags);
    void convertDiscTotal(const uniString::utf8 &value, const std::string &frameId, metadata &tags);
    // A popularimeter ["", rating, ""] under "POPM"; the rating is the
    // number the value begins with, limited to 255 (negative numbers give
    // 255, no number gives 0).
    void convertRating(const uniString::utf8 &value, const std::string &frameId, metadata &tags);
    // The first MIME type and the first data text (already Base64) are kept;
    // once both are known the picture [mime, "3", "Cover Art", data] is added
    // under "APIC" (type 3, front cover).
    void convertCoverMime(const uniString::utf8 &value, const std::string &frameId, metadata &tags);
    void convertCoverArt(const uniString::utf8 &value, const std::string &frameId, metadata &tags);

    // Completes what single comments left pending, once after the last
    // comment of the file: a disc number without total gives "TPOS" with the
    // number alone, then a track number without total "TRCK" alone, then
    // cover data without a MIME type a picture with an empty MIME type. A
    // total without its number, or a MIME type without data, adds nothing.
    void finish(metadata &tags);

private:
    void addCoverPicture(metadata &tags) const;

    bool trackNumberSeen = false;
    bool trackTotalSeen = false;
    bool discNumberSeen = false;
    bool discTotalSeen = false;
    bool coverMimeSeen = false;
    bool coverArtSeen = false;
    int trackNumber = 0;
    int trackTotal = 0;
    int discNumber = 0;
    int discTotal = 0;
    uniString::utf8 coverMime;
    uniString::utf8 coverArt;
};

// One row of the key table: the frame ID and the converter step.
struct vorbisKeyEntry {
    std::string frameId;
    vorbisCommentConverter::converter convert;
};

// Upper-case key (exact match) to its row; the 36 known keys.
typedef std::map<uniString::utf8, vorbisKeyEntry> vorbisKeyMap;
const vorbisKeyMap &vorbisKeyTable();

// The common step of both readers: splits the line at its first "=" into key
// (upper-cased, not trimmed) and value (the rest, further "=" included),
// then converts it through the key table or stores it as TXXX. A line
// without "=" logs the warning "[FLAC] Bad metadata line in FLAC file "
// + line (also for Ogg files) and adds nothing; an unknown key other than
// REPLAYGAIN_TRACK_GAIN logs logPrefix + " Metadata key=" + key + " value=" +
// value + " cannot be mapped". Text from the file is cleaned of control
// bytes before it is logged.
void convertCommentLine(vorbisCommentConverter &converter, const uniString::utf8 &line,
                        metadata &tags, const std::string &logPrefix);

// One entry of a FLAC VORBIS_COMMENT block (its bytes up to the first zero
// byte), log prefix "[FLAC]".
void FLAC_readComments(vorbisCommentConverter &converter,
                       const FLAC__StreamMetadata_VorbisComment_Entry &entry, metadata &tags);

// Every entry of an Ogg Vorbis comment list in list order, each up to its
// first zero byte, log prefix "[OGG]". False when there is no list or it
// holds no entry.
bool OGG_readComments(vorbisCommentConverter &converter, const vorbis_comment *comments,
                      metadata &tags);

// One FLAC PICTURE block as a picture value under "APIC": [MIME type, picture
// type in decimal, description, Base64 of the data]. Size and colour fields
// are not used.
void FLAC_readPicture(const FLAC__StreamMetadata_Picture &picture, metadata &tags);
