/*
 * Turns Vorbis comment lines from FLAC and Ogg files into ID3v2-style frames in a metadata store.
 * Each line is split at its first '=' and its key is upper-cased and looked up in vorbisKeyTable,
 * which gives a frame id and a vorbisCommentConverter member; keys not in the table become TXXX
 * user-text frames. The converter keeps state across one file's lines, pairing number and total
 * keys into one TRCK or TPOS value and cover mime with cover art into one APIC picture. finish
 * must therefore run after the last line, to emit halves that found no partner. FLAC pictures
 * bypass the converter and become APIC frames directly.
 */
#include "metadata/vorbisComments.h"

#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "metadata/metaValue.h"
#include "metadata/metadata.h"

#include <vorbis/codec.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

// C's atoi (leading blanks, an optional sign, decimal digits; 0 without
// digits), saturated to the range of int instead of overflowing.
long long leadingNumber(const uniString::utf8 &text) {
    std::size_t i = 0;
    while (i < text.size() && isSpaceASCII(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        n = n * 10 + (text[i] - '0');
        // Once past INT_MAX the value is pinned just above it, so later digits never overflow:
        // "99999999999" gives INT_MAX, and "-99999999999" gives -(INT_MAX + 1), which is INT_MIN.
        if (n > INT_MAX)
            n = static_cast<long long>(INT_MAX) + 1;  // stays out of range
    }
    // Examples: "  -12abc" gives -12, "3/12" gives 3, "abc" gives 0.
    n = negative ? -n : n;
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return n;
}

// The cast loses nothing, since leadingNumber already keeps to the range of int.
int atoiOf(const uniString::utf8 &text) { return static_cast<int>(leadingNumber(text)); }

template <class T>
void addValue(metadata &tags, const std::string &frameId, const ID3V2::fieldList &fields) {
    tags.insert(frameId, std::make_unique<metadata::metaValue<T>>(fields));
}

void addPart(metadata &tags, const std::string &frameId, int number, const int *total) {
    // Track 3 of 12 gives "3/12"; without a total it is just "3".
    uniString::utf8 text = toString(number);
    if (total)
        text += "/" + toString(*total);
    addValue<ID3V2::part_t>(tags, frameId, {text});
}

// The text of a comment entry: its bytes up to the first zero byte, never
// past its stated length.
uniString::utf8 entryText(const void *bytes, std::size_t length) {
    // A null entry reads as empty text.
    if (!bytes)
        return uniString::utf8();
    const char *text = static_cast<const char *>(bytes);
    // The text stops at an embedded zero byte: "A=B\0junk" with length 8 gives "A=B".
    const void *zero = std::memchr(text, 0, length);
    return uniString::utf8(text, zero ? static_cast<std::size_t>(static_cast<const char *>(zero) - text)
                                      : length);
}

std::string cleaned(const uniString::utf8 &text) {
    // Keys and values come from the file, so log text passes through the logger's cleaner first.
    return ZEV_logger::cleanLogText(text.toStdString());
}

vorbisKeyMap makeKeyTable() {
    typedef vorbisCommentConverter c;
    const struct {
        const char *key;
        const char *frameId;
        vorbisCommentConverter::converter convert;
    } rows[] = {
        {"TITLE", "TIT2", &c::convertText},
        {"VERSION", "TPE4", &c::convertText},
        {"ALBUM", "TALB", &c::convertText},
        {"TRACKNUMBER", "TRCK", &c::convertTrackNumber},
        {"TRACK", "TRCK", &c::convertTrackNumber},
        {"TOTALTRACKS", "TRCK", &c::convertTrackTotal},
        {"ARTIST", "TPE1", &c::convertText},
        {"PERFORMER", "TPE2", &c::convertText},
        {"COPYRIGHT", "TCOP", &c::convertText},
        {"LICENSE", "TOWN", &c::convertText},
        {"ORGANIZATION", "TPUB", &c::convertText},
        {"ORGANISATION", "TPUB", &c::convertText},
        {"GENRE", "TCON", &c::convertText},
        {"DATE", "TYER", &c::convertText},
        {"ISRC", "TSRC", &c::convertText},
        {"ALBUMARTIST", "TPE2", &c::convertText},
        {"ALBUM ARTIST", "TPE2", &c::convertText},
        {"COMMENT", "COMM", &c::convertText},
        {"COMPOSER", "TCOM", &c::convertText},
        {"PUBLISHER", "TPUB", &c::convertText},
        {"DISCNUMBER", "TPOS", &c::convertDiscNumber},
        {"DISKNUMBER", "TPOS", &c::convertDiscNumber},
        {"DISC", "TPOS", &c::convertDiscNumber},
        {"DISK", "TPOS", &c::convertDiscNumber},
        {"TOTALDISKS", "TPOS", &c::convertDiscTotal},
        {"TOTALDISCS", "TPOS", &c::convertDiscTotal},
        {"BAND", "TPE2", &c::convertText},
        {"LYRICS", "USLT", &c::convertText},
        {"CONDUCTOR", "TPE3", &c::convertText},
        {"ENCODING SETTINGS", "TSSE", &c::convertText},
        {"ENCODER SETTINGS", "TSSE", &c::convertText},
        {"ENCODERSETTINGS", "TSSE", &c::convertText},
        {"BPM", "TBPM", &c::convertText},
        {"RATING", "POPM", &c::convertRating},
        {"COVERARTMIME", "APIC", &c::convertCoverMime},
        {"COVERART", "APIC", &c::convertCoverArt},
    };
    // Keys are upper case to match the upper-cased keys convertCommentLine looks up; several
    // spellings share one frame id and converter.
    vorbisKeyMap table;
    for (const auto &row : rows)
        table.emplace(row.key, vorbisKeyEntry{row.frameId, row.convert});
    return table;
}

} // namespace

const vorbisKeyMap &vorbisKeyTable() {
    // Built once on first use; C++ runs this initialisation once even across threads.
    static const vorbisKeyMap table = makeKeyTable();
    return table;
}

// "COMMENT" and "LYRICS" come here too: they become text lists under "COMM"
// and "USLT", not comment or lyrics records.
void vorbisCommentConverter::convertText(const uniString::utf8 &value, const std::string &frameId,
                                         metadata &tags) {
    addValue<ID3V2::textList>(tags, frameId, {value});
}

void vorbisCommentConverter::convertTrackNumber(const uniString::utf8 &value,
                                                const std::string &frameId, metadata &tags) {
    // Only the first track number counts, whether it came as TRACKNUMBER or TRACK. The TRCK part
    // is added when the second of number and total arrives, so TRACKNUMBER=3 then TOTALTRACKS=12
    // gives "3/12".
    if (trackNumberSeen)
        return;
    trackNumberSeen = true;
    // Read like atoi, so "3/12" gives 3 and a combined value loses its total here.
    trackNumber = atoiOf(value);
    if (trackTotalSeen)
        addPart(tags, frameId, trackNumber, &trackTotal);
}

void vorbisCommentConverter::convertTrackTotal(const uniString::utf8 &value,
                                               const std::string &frameId, metadata &tags) {
    // The first total counts; the part is added here only if a number came before it.
    if (trackTotalSeen)
        return;
    trackTotalSeen = true;
    trackTotal = atoiOf(value);
    if (trackNumberSeen)
        addPart(tags, frameId, trackNumber, &trackTotal);
}

void vorbisCommentConverter::convertDiscNumber(const uniString::utf8 &value,
                                               const std::string &frameId, metadata &tags) {
    // The same pairing as for tracks, for TPOS.
    if (discNumberSeen)
        return;
    discNumberSeen = true;
    discNumber = atoiOf(value);
    if (discTotalSeen)
        addPart(tags, frameId, discNumber, &discTotal);
}

void vorbisCommentConverter::convertDiscTotal(const uniString::utf8 &value,
                                              const std::string &frameId, metadata &tags) {
    if (discTotalSeen)
        return;
    discTotalSeen = true;
    discTotal = atoiOf(value);
    if (discNumberSeen)
        addPart(tags, frameId, discNumber, &discTotal);
}

void vorbisCommentConverter::convertRating(const uniString::utf8 &value, const std::string &frameId,
                                           metadata &tags) {
    // Taken as an unsigned number, so a negative rating is huge and limited
    // to 255 like any other large one.
    const long long n = leadingNumber(value);
    // "128" gives 128; "300" and "-1" both give 255.
    const unsigned rating = (n < 0 || n > 255) ? 255u : static_cast<unsigned>(n);
    // The rating is the middle of three popularimeter fields; the outer two stay empty.
    addValue<ID3V2::popularimeter_t>(tags, frameId, {"", toString(rating), ""});
}

void vorbisCommentConverter::convertCoverMime(const uniString::utf8 &value, const std::string &,
                                              metadata &tags) {
    // The first mime counts; the picture is made once both mime and art are known.
    if (coverMimeSeen)
        return;
    coverMimeSeen = true;
    coverMime = value;
    if (coverArtSeen)
        addCoverPicture(tags);
}

void vorbisCommentConverter::convertCoverArt(const uniString::utf8 &value, const std::string &,
                                             metadata &tags) {
    // The first art counts; art with no mime is added later by finish.
    if (coverArtSeen)
        return;
    coverArtSeen = true;
    coverArt = value;
    if (coverMimeSeen)
        addCoverPicture(tags);
}

// The comment already holds Base64 text; it is stored as it is.
void vorbisCommentConverter::addCoverPicture(metadata &tags) const {
    // "3" fills the same picture-type field that FLAC_readPicture fills from a FLAC picture's
    // type.
    addValue<ID3V2::picture_t>(tags, "APIC", {coverMime, "3", "Cover Art", coverArt});
}

// Runs after a file's last comment. It emits a number whose total never came as the number alone,
// and cover art whose mime never came. A total without a number, or a mime without art, adds
// nothing.
void vorbisCommentConverter::finish(metadata &tags) {
    if (discNumberSeen && !discTotalSeen)
        addPart(tags, "TPOS", discNumber, nullptr);
    if (trackNumberSeen && !trackTotalSeen)
        addPart(tags, "TRCK", trackNumber, nullptr);
    if (coverArtSeen && !coverMimeSeen)
        addCoverPicture(tags);
}

void convertCommentLine(vorbisCommentConverter &converter, const uniString::utf8 &line,
                        metadata &tags, const std::string &logPrefix) {
    // Only the first '=' splits, so "ARTIST=A=B" gives key ARTIST and value "A=B".
    const std::size_t equals = line.find('=');
    if (equals == uniString::utf8::npos) {
        // A line without '=' is logged and dropped.
        logWarning("[FLAC] Bad metadata line in FLAC file " + cleaned(line));
        return;
    }
    // Keys are compared upper-cased, so "Title" finds the TITLE row, and a TXXX frame stores the
    // upper-cased key.
    const uniString::utf8 key = toUpper(uniString::utf8(line.substr(0, equals)));
    const uniString::utf8 value(line.substr(equals + 1));

    const vorbisKeyMap &table = vorbisKeyTable();
    const vorbisKeyMap::const_iterator row = table.find(key);
    // Calls the row's member function on this one converter, so the pairing state stays within a
    // single object per file.
    if (row != table.end()) {
        (converter.*(row->second.convert))(value, row->second.frameId, tags);
        return;
    }
    // Replay-gain keys are stored as TXXX without a warning; every other unmapped key is also
    // logged.
    if (key != "REPLAYGAIN_TRACK_GAIN" && key != "REPLAYGAIN_TRACK_PEAK")
        logWarning(logPrefix + " Metadata key=" + cleaned(key) + " value=" + cleaned(value) +
                   " cannot be mapped");
    addValue<ID3V2::userText_t>(tags, "TXXX", {key, value});
}

void FLAC_readComments(vorbisCommentConverter &converter,
                       const FLAC__StreamMetadata_VorbisComment_Entry &entry, metadata &tags) {
    // One FLAC entry, cut at a zero byte or at its length, whichever comes first.
    convertCommentLine(converter, entryText(entry.entry, entry.length), tags, "[FLAC]");
}

bool OGG_readComments(vorbisCommentConverter &converter, const vorbis_comment *comments,
                      metadata &tags) {
    // False when there is nothing to read: no list, a count of zero or less, or no entry array.
    if (!comments || comments->comments <= 0 || !comments->user_comments)
        return false;
    for (int i = 0; i < comments->comments; ++i) {
        const char *text = comments->user_comments[i];
        // Without a length array each length comes from strlen; a negative length reads as empty.
        const int length = comments->comment_lengths ? comments->comment_lengths[i]
                                                     : static_cast<int>(text ? std::strlen(text) : 0);
        convertCommentLine(converter, entryText(text, length > 0 ? static_cast<std::size_t>(length) : 0),
                           tags, "[OGG]");
    }
    return true;
}

void FLAC_readPicture(const FLAC__StreamMetadata_Picture &picture, metadata &tags) {
    std::string data;
    // The picture bytes become Base64 text, the form cover art from comments already has; no data
    // gives empty text.
    if (picture.data && picture.data_length > 0)
        base64Encode(picture.data, picture.data_length, data);
    const char *description = reinterpret_cast<const char *>(picture.description);
    // The picture type is kept as decimal text; mime and description are stored as text.
    addValue<ID3V2::picture_t>(tags, "APIC",
                               {uniString::utf8(picture.mime_type),
                                toString(static_cast<int>(picture.type)),
                                uniString::utf8(description), uniString::utf8(data)});
}
