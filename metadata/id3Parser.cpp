/*
 * Reads an MP3 file's tag into a metadata container. readTag tries the ID3v2 tag at the start of
 * the file through the shared layout helpers, then falls back to the 128-byte ID3v1 block at the
 * end, emptying the container between tries so a failed try leaves no frames behind. The ID3v2
 * path reads frame headers until the padding begins or the tag's size is used up, decodes each
 * frame's bytes by its field format and stores the result under the frame ID. A frame that cannot
 * be decoded is logged and skipped, while a broken tag structure ends the read with an error line
 * and false. After the frames, the date frames are filled in between their 2.3 and 2.4 forms.
 */
#include "metadata/id3Parser.h"

#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "metadata/frameValueTable.h"
#include "metadata/id3Layout.h"
#include "metadata/id3v2Fields.h"
#include "metadata/metadata.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

bool readBytes(std::FILE *file, uint8_t *target, size_t n)
{
    // With an element size of 1, fread returns the byte count, so both a short file and a read
    // error give false.
    return std::fread(target, 1, n, file) == n;
}

// Up to `length` bytes from the file. A frame that runs past the end of the
// file holds only the bytes that are there, so its size field cannot make the
// reader allocate, or decode, more than the file has.
std::vector<uint8_t> readUpTo(std::FILE *file, uint32_t length)
{
    constexpr size_t chunk = 64 * 1024;
    std::vector<uint8_t> data;
    // The buffer grows one 64 KiB chunk at a time, so a size field of 10,000,000 over 3,000
    // remaining bytes allocates one chunk, reads 3,000 bytes and stops.
    while (data.size() < length) {
        const size_t before = data.size();
        const size_t want = std::min<size_t>(chunk, length - before);
        data.resize(before + want);
        const size_t got = std::fread(data.data() + before, 1, want, file);
        // Trims the chunk to what fread delivered, so the vector never carries unread zero bytes.
        data.resize(before + got);
        if (got < want)
            break;
    }
    return data;
}

bool isDigits(const std::string &text, size_t count)
{
    // Only the first count characters are checked, so "2004-05-06" passes with count 4.
    if (text.size() < count)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Exactly four digits: "2004" passes, while "2004-05" and "204" do not.
bool isFourDigits(const std::string &text) { return text.size() == 4 && isDigits(text, 4); }

void insertValue(metadata &tags, const std::string &id, const ID3V2::fieldList &fields)
{
    tags.insert(id, makeFrameValue(id, fields));
}

// The version 2.4 date frames from the 2.3 ones and back.
void deriveDateFrames(metadata &tags)
{
    if (!tags.exists("TDRC") && tags.exists("TYER")) {
        const std::string year = tags.getText("TYER").toStdString();
        if (isFourDigits(year)) {
            std::string date = year;
            const std::string dayMonth = tags.getText("TDAT").toStdString();
            if (isFourDigits(dayMonth)) {
                // TDAT is day then month, so TYER "2004", TDAT "0605" and TIME "1330" give
                // "2004-05-06T13:30:00".
                date += "-" + dayMonth.substr(2, 2) + "-" + dayMonth.substr(0, 2);
                const std::string time = tags.getText("TIME").toStdString();
                // A time is only appended when a day and month were found.
                if (isFourDigits(time))
                    date += "T" + time.substr(0, 2) + ":" + time.substr(2, 2) + ":00";
            }
            insertValue(tags, "TDRC", ID3V2::fieldList{uniString::utf8(date)});
        }
    }
    // This runs after the block above, so a TDRC just derived from TYER is not turned back into
    // TYER. A lone TDRC "2004-05-06" gives TYER "2004".
    if (!tags.exists("TYER") && tags.exists("TDRC")) {
        const std::string date = tags.getText("TDRC").toStdString();
        if (isDigits(date, 4))
            insertValue(tags, "TYER", ID3V2::fieldList{uniString::utf8(date.substr(0, 4))});
    }
    if (!tags.exists("TDOR") && tags.exists("TORY")) {
        const std::string year = tags.getText("TORY").toStdString();
        if (isFourDigits(year))
            insertValue(tags, "TDOR", ID3V2::fieldList{uniString::utf8(year)});
    }
}

// The text of an ID3v1 field: its bytes up to the first zero byte, which
// the format defines as Latin-1.
uniString::utf8 v1Field(const uint8_t *field, size_t width)
{
    size_t n = 0;
    // Stops at the width when a field fills every byte with no zero byte.
    while (n < width && field[n] != 0)
        ++n;
    return latin1ToUtf8(std::string(reinterpret_cast<const char *>(field), n));
}

} // namespace

bool ID3Parser::readTag(const uniString::utf8 &fileName, std::FILE *file, int32_t &tagLength,
                        int32_t &tagPosition, metadata &tags) const
{
    tags.clear();
    if (readID3V2Tag(fileName, file, tagLength, tagPosition, tags))
        return true;
    // Empties the container again, so a partly read ID3v2 tag leaves no frames mixed into the
    // ID3v1 values.
    tags.clear();
    if (readID3V1Tag(file, tagLength, tagPosition, tags))
        return true;
    tags.clear();
    return false;
}

bool ID3Parser::readID3V2Tag(const uniString::utf8 &fileName, std::FILE *file,
                             int32_t &tagLength, int32_t &tagPosition, metadata &tags) const
{
    const std::string name = ZEV_logger::cleanLogText(fileName.toStdString());
    try {
        uint8_t raw[10];
        if (fseeko(file, 0, SEEK_SET) != 0 || !readBytes(file, raw, 10))
            return false;
        ID3V2::tagHeader header;
        if (!ID3V2::parseTagHeader(raw, header))
            return false;
        // The out values are set before the unsync and version checks, so they are already filled
        // when those checks return false.
        tagLength = static_cast<int32_t>(header.wholeLength());
        tagPosition = 0;

        if (header.flags & 0x80) {
            logError("[ID3V2] Unsync not yet supported. File " + name);
            return false;
        }
        if (header.major != 3 && header.major != 4) {
            logError("[ID3V2] Version " + std::to_string(header.major) + " not supported");
            return false;
        }
        const bool v4 = header.major == 4;
        int64_t remaining = header.size;
        // readExtendedHeader leaves the file at the header's end, so the first frame header is
        // read next.
        if (header.flags & 0x40)
            remaining -= ID3V2::readExtendedHeader(file, header.major);

        while (remaining > 0) {
            // 10 + size is where the frames and padding end; readFrameHeader uses it to choose
            // between a syncsafe and a plain size.
            const ID3V2::frameHeader frame = ID3V2::readFrameHeader(file, v4, 10 + static_cast<int64_t>(header.size));
            if (frame.id.empty())
                break;  // the padding has begun
            const std::string &id = frame.id;
            const bool compressed = frame.compressed;
            const bool encrypted = frame.encrypted;
            const uint32_t extra = frame.extra;
            const uint32_t length = frame.frameSize - extra;
            const int64_t wholeFrame = frame.wholeLength();
            // A frame that claims more than the tag has left ends the read with false and no log
            // line; readTag then tries ID3v1.
            if (wholeFrame > remaining)
                return false;
            if (extra > 0 && fseeko(file, extra, SEEK_CUR) != 0)
                throw std::runtime_error("Short frame");
            // The data is read before the compressed and encrypted checks, so the file always
            // moves on to the next frame header.
            const std::vector<uint8_t> data = readUpTo(file, length);

            // Errors raised inside this block cost only this frame (logged as a warning); header
            // errors escape to the outer catch.
            try {
                if (compressed)
                    throw std::runtime_error("cannot handle compressed frame");
                if (encrypted)
                    throw std::runtime_error("cannot handle encrypted frame");
                const std::string fieldFormat = ID3V2::frameFieldFormat(id);
                const ID3V2::fieldList fields = ID3V2::decodeFrameFields(data.data(), data.size(), fieldFormat);
                if (!fields.empty())
                    insertValue(tags, id, fields);
            } catch (const std::exception &e) {
                // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once per bad frame
                logWarning(id + " tag " + ZEV_logger::cleanLogText(e.what()) + " in file " + name);
            }
            remaining -= wholeFrame;
        }
        // Also runs when the loop stopped at padding.
        deriveDateFrames(tags);
        return true;
    } catch (const std::exception &e) {
        logError("[ID3V2] Badly formed data in `" + name + "' - " + ZEV_logger::cleanLogText(e.what()));
    } catch (...) {
        logError("[ID3V2] Badly formed data in `" + name + "' - Unknown exception");
    }
    return false;
}

bool ID3Parser::readID3V1Tag(std::FILE *file, int32_t &tagLength, int32_t &tagPosition,
                             metadata &tags) const
{
    tagLength = 128;
    // Set before any check, so a file shorter than 128 bytes leaves tagPosition at 0.
    tagPosition = 0;
    if (fseeko(file, 0, SEEK_END) != 0)
        return false;
    const off_t end = ftello(file);
    if (end < 128 || fseeko(file, end - 128, SEEK_SET) != 0)
        return false;
    tagPosition = static_cast<int32_t>(end - 128);
    uint8_t tag[128];
    if (!readBytes(file, tag, sizeof tag) || std::memcmp(tag, "TAG", 3) != 0)
        return false;

    // Fixed ID3v1 offsets: title 3, artist 33, album 63 (30 bytes each), year 93 (4 bytes),
    // comment 97 (30 bytes), genre byte 127.
    insertValue(tags, "TIT2", ID3V2::fieldList{v1Field(tag + 3, 30)});
    insertValue(tags, "TPE1", ID3V2::fieldList{v1Field(tag + 33, 30)});
    insertValue(tags, "TALB", ID3V2::fieldList{v1Field(tag + 63, 30)});
    insertValue(tags, "TYER", ID3V2::fieldList{v1Field(tag + 93, 4)});
    // Two empty fields come ahead of the comment text.
    insertValue(tags, "COMM",
                ID3V2::fieldList{uniString::utf8(), uniString::utf8(), v1Field(tag + 97, 30)});
    // 255 stands for no genre.
    const uint8_t genre = tag[127];
    // A genre byte of 0 is also skipped; 17 is stored as "(17)".
    if (genre != 0 && genre != 255)
        insertValue(tags, "TCON", ID3V2::fieldList{uniString::utf8("(" + std::to_string(genre) + ")")});
    return true;
}
