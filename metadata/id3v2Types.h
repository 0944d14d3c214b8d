#pragma once
// Typed contents of song tag values, keyed by the ID3v2 frame they come from.
//
// Every tag value is built from a field list: an ordered list of texts that
// the ID3v2 frame-field decoder, the ID3v1 reader and the Vorbis-comment
// readers all produce. Positions carry meaning per record; a missing position
// counts as an empty text. Byte contents (pictures, private data,
// identifiers) travel inside field lists as Base64 text.
//
// For every record this header gives
//   fromStringList(fields, record)  fill the record from a field list,
//   toString(record)                the one-line text,
//   toXML(tag, record)              the frame-form XML element(s) under tag.
// The records are plain values; all functions are free of shared state.

#include "foundation/uniString.h"

#include <string>
#include <vector>

namespace ID3V2 {

// The common currency of tag values: the texts a value is built from.
typedef std::vector<uniString::utf8> fieldList;

// The plain text list: every frame ID the frame value table does not name.
typedef std::vector<uniString::utf8> textList;

// One genre of a TCON frame: the code that stood in parentheses and the
// name or refinement that followed.
struct genreEntry {
    uniString::utf8 v1;
    uniString::utf8 text;
};
typedef std::vector<genreEntry> genreList;

struct userText_t {      // TXXX
    uniString::utf8 description;
    uniString::utf8 text;
};

struct userUrl_t {       // WXXX
    uniString::utf8 description;
    uniString::utf8 url;
};

struct comment_t {       // COMM
    uniString::utf8 language;
    uniString::utf8 description;
    uniString::utf8 text;
};

struct unsyncLyrics_t {  // USLT
    uniString::utf8 language;
    uniString::utf8 description;
    uniString::utf8 text;
};

struct picture_t {       // APIC
    uniString::utf8 mime;
    uniString::utf8 pictureType;  // decimal text
    uniString::utf8 description;
    uniString::utf8 data;         // Base64 text
};

struct geob_t {          // GEOB
    uniString::utf8 mime;
    uniString::utf8 filename;
    uniString::utf8 description;
    uniString::utf8 object;       // Base64 text
};

struct popularimeter_t { // POPM
    uniString::utf8 email;
    uniString::utf8 rating;       // decimal text
    uniString::utf8 counter;      // decimal text
};

struct priv_t {          // PRIV
    uniString::utf8 owner;
    uniString::utf8 data;         // Base64 text
};

struct ufid_t {          // UFID
    uniString::utf8 owner;
    uniString::utf8 identifier;   // Base64 text
};

struct mcdi_t {          // MCDI
    uniString::utf8 data;         // Base64 text
};

struct part_t {          // TRCK, TPOS
    uniString::utf8 number;
    uniString::utf8 total;
};

struct timestamp_t {     // TDRC, TDOR
    uniString::utf8 year;
    uniString::utf8 month;
    uniString::utf8 day;
    uniString::utf8 hour;
    uniString::utf8 minute;
    uniString::utf8 second;
};

// --- Filling records from field lists -------------------------------------
// The text list is a plain copy. The genre list is emptied first and then
// parsed text by text: '(17)Rock' gives {17, Rock}, '(17)(18)' gives {17, }
// and {18, }, 'Rock' gives {, Rock}, '((Live)' gives {, (Live)}; a text that
// ends inside parentheses throws std::runtime_error "fromStringList badly
// formed TCON data <text>". The timestamp reads 'YYYY-MM-DDTHH:MM:SS' (any
// leading part of it) and throws std::runtime_error with a message naming the
// member and the fault ("Year has too many digits", "No digits for month",
// "Unexpected character while processing day", ...). Records that a field
// list only partly covers keep the rest empty; those conversions never fail.
void fromStringList(const fieldList &fields, textList &value);
void fromStringList(const fieldList &fields, genreList &value);
void fromStringList(const fieldList &fields, userText_t &value);
void fromStringList(const fieldList &fields, userUrl_t &value);
void fromStringList(const fieldList &fields, comment_t &value);
void fromStringList(const fieldList &fields, unsyncLyrics_t &value);
void fromStringList(const fieldList &fields, picture_t &value);
void fromStringList(const fieldList &fields, geob_t &value);
void fromStringList(const fieldList &fields, popularimeter_t &value);
void fromStringList(const fieldList &fields, priv_t &value);
void fromStringList(const fieldList &fields, ufid_t &value);
void fromStringList(const fieldList &fields, mcdi_t &value);
void fromStringList(const fieldList &fields, part_t &value);
void fromStringList(const fieldList &fields, timestamp_t &value);

// --- One-line texts --------------------------------------------------------
// text list: the first text; genre list: the first non-empty code (v1);
// user text, comment, lyrics: the text; user URL: the URL; picture, private
// data, CD identifier: the data; GEOB: the object; UFID: the identifier;
// popularimeter: the rating; part: the number; timestamp: the ISO form
// 'YYYY-MM-DDTHH:MM:SS' as far as its members are set (empty without a year).
uniString::utf8 toString(const textList &value);
uniString::utf8 toString(const genreList &value);
uniString::utf8 toString(const userText_t &value);
uniString::utf8 toString(const userUrl_t &value);
uniString::utf8 toString(const comment_t &value);
uniString::utf8 toString(const unsyncLyrics_t &value);
uniString::utf8 toString(const picture_t &value);
uniString::utf8 toString(const geob_t &value);
uniString::utf8 toString(const popularimeter_t &value);
uniString::utf8 toString(const priv_t &value);
uniString::utf8 toString(const ufid_t &value);
uniString::utf8 toString(const mcdi_t &value);
uniString::utf8 toString(const part_t &value);
uniString::utf8 toString(const timestamp_t &value);

// --- Frame-form XML ---------------------------------------------------------
// Elements named by tag, attributes only when their member is not empty,
// every text as metadataXml::escapedText writes it (control characters
// removed, XML-escaped), consecutive elements joined with nothing between.
// text list: one element per text; genre list: one element per entry with
// attribute v1; TXXX: attribute id, empty result when the text is empty;
// WXXX: attribute id, empty when description and URL are both empty;
// COMM: attributes language and id; USLT: as COMM but empty without text;
// APIC: mime, id, type; GEOB: mime, id, filename; part: total; UFID and PRIV:
// id; MCDI: none; POPM: child elements email, rating, counter (empty when all
// three are empty); timestamp: child elements year ... second for the members
// that are set (empty without a year).
uniString::utf8 toXML(const std::string &tag, const textList &value);
uniString::utf8 toXML(const std::string &tag, const genreList &value);
uniString::utf8 toXML(const std::string &tag, const userText_t &value);
uniString::utf8 toXML(const std::string &tag, const userUrl_t &value);
uniString::utf8 toXML(const std::string &tag, const comment_t &value);
uniString::utf8 toXML(const std::string &tag, const unsyncLyrics_t &value);
uniString::utf8 toXML(const std::string &tag, const picture_t &value);
uniString::utf8 toXML(const std::string &tag, const geob_t &value);
uniString::utf8 toXML(const std::string &tag, const popularimeter_t &value);
uniString::utf8 toXML(const std::string &tag, const priv_t &value);
uniString::utf8 toXML(const std::string &tag, const ufid_t &value);
uniString::utf8 toXML(const std::string &tag, const mcdi_t &value);
uniString::utf8 toXML(const std::string &tag, const part_t &value);
uniString::utf8 toXML(const std::string &tag, const timestamp_t &value);

} // namespace ID3V2
