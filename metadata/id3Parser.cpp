#include "metadata/id3Parser.h"

#include "foundation/logger.h"
#include "metadata/frameValueTable.h"
#include "metadata/id3v2Fields.h"
#include "metadata/metadata.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint32_t maxFrameData = 10240000;

struct tagHeader {
    uint8_t major = 0;
    uint8_t revision = 0;
    uint8_t flags = 0;
    uint32_t size = 0;
};

bool readBytes(std::FILE *file, uint8_t *target, size_t n)
{
    return std::fread(target, 1, n, file) == n;
}

// The ten header bytes; false when they are not a valid ID3v2 header.
bool parseTagHeader(const uint8_t *b, tagHeader &out)
{
    if (std::memcmp(b, "ID3", 3) != 0 || b[3] == 0xFF || b[4] == 0xFF || (b[5] & 0x1F) != 0 ||
        b[6] >= 0x80 || b[7] >= 0x80 || b[8] >= 0x80 || b[9] >= 0x80)
        return false;
    out.major = b[3];
    out.revision = b[4];
    out.flags = b[5];
    out.size = ID3V2::readSyncsafe32(b + 6);
    return true;
}

// Reads the extended header behind the tag header and answers how many of
// the tag's bytes it occupies.
int64_t readExtendedHeader(std::FILE *file, uint8_t major)
{
    uint8_t b[4];
    if (!readBytes(file, b, 4))
        throw std::runtime_error("Short extended header");
    if (major == 3) {
        // Size (not counting itself), two flag bytes, padding size, CRC when
        // the first flag byte's top bit is set; all ignored. Continuing at
        // the declared end keeps the walk in step with the byte count.
        const uint32_t size = ID3V2::readBE32(b);
        if (size > maxFrameData)
            throw std::runtime_error("Suspicious extended header size of " + std::to_string(size));
        if (fseeko(file, 10 + 4 + static_cast<off_t>(size), SEEK_SET) != 0)
            throw std::runtime_error("Short extended header");
        return static_cast<int64_t>(size) + 4;
    }
    // Version 4: the size counts its own four bytes.
    const uint32_t size = ID3V2::readSyncsafe32(b);
    if (size > 100 || size < 4)
        throw std::runtime_error("Suspicious extended header size of " + std::to_string(size));
    if (fseeko(file, size - 4, SEEK_CUR) != 0)
        throw std::runtime_error("Short extended header");
    return size;
}

bool frameIdAccepted(const uint8_t *id)
{
    if (id[0] == 0)
        return true;
    if (std::memcmp(id, "LEN\0", 4) == 0)
        return true;
    for (int i = 0; i < 4; ++i)
        if (id[i] < 0x30 || id[i] > 0x7A)
            return false;
    return true;
}

bool isDigits(const std::string &text, size_t count)
{
    if (text.size() < count)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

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
                date += "-" + dayMonth.substr(2, 2) + "-" + dayMonth.substr(0, 2);
                const std::string time = tags.getText("TIME").toStdString();
                if (isFourDigits(time))
                    date += "T" + time.substr(0, 2) + ":" + time.substr(2, 2) + ":00";
            }
            insertValue(tags, "TDRC", ID3V2::fieldList{uniString::utf8(date)});
        }
    }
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

// The bytes of an ID3v1 field up to its first zero byte.
uniString::utf8 v1Field(const uint8_t *field, size_t width)
{
    size_t n = 0;
    while (n < width && field[n] != 0)
        ++n;
    return uniString::utf8(field, n);
}

} // namespace

bool ID3Parser::readTag(const uniString::utf8 &fileName, std::FILE *file, int32_t &tagLength,
                        int32_t &tagPosition, metadata &tags) const
{
    tags.clear();
    if (readID3V2Tag(fileName, file, tagLength, tagPosition, tags))
        return true;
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
        tagHeader header;
        if (!parseTagHeader(raw, header))
            return false;
        tagLength = static_cast<int32_t>(header.size + 10);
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
        if (header.flags & 0x40)
            remaining -= readExtendedHeader(file, header.major);

        std::vector<uint8_t> data;
        while (remaining > 0) {
            uint8_t fh[10];
            if (!readBytes(file, fh, 10))
                throw std::runtime_error("Short frame header");
            if (!frameIdAccepted(fh))
                throw std::runtime_error("Bad frame ID");
            const std::string id(reinterpret_cast<const char *>(fh), strnlen(reinterpret_cast<const char *>(fh), 4));
            if (id.empty())
                break;  // the padding has begun
            const uint32_t stored = ID3V2::readBE32(fh + 4);
            const uint32_t frameSize = v4 ? ID3V2::syncsafeFrameSize(stored) : stored;
            const uint8_t format = fh[9];
            const bool compressed = v4 ? (format & 0x08) != 0 : (format & 0x80) != 0;
            const bool encrypted = v4 ? (format & 0x04) != 0 : (format & 0x40) != 0;
            uint32_t extra = 0;
            if (v4) {
                if (encrypted)
                    extra += 1;
                if (format & 0x09)
                    extra += 4;
            } else {
                if (compressed)
                    extra += 4;
                if (encrypted)
                    extra += 1;
            }
            // Unsigned on purpose: a size smaller than its extra bytes wraps
            // to a huge length and is refused here.
            const uint32_t length = frameSize - extra;
            if (length > maxFrameData)
                throw std::runtime_error("Bad frame size of " + std::to_string(length));
            const int64_t wholeFrame = static_cast<int64_t>(frameSize) + 10;
            if (wholeFrame > remaining)
                return false;
            if (extra > 0 && fseeko(file, extra, SEEK_CUR) != 0)
                throw std::runtime_error("Short frame");
            data.assign(length, 0);
            if (length > 0)
                (void)std::fread(data.data(), 1, length, file);  // a short read leaves zeros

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
                logWarning(id + " tag " + ZEV_logger::cleanLogText(e.what()) + " in file " + name);
            }
            remaining -= wholeFrame;
            std::vector<uint8_t>().swap(data);
        }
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

    insertValue(tags, "TIT2", ID3V2::fieldList{v1Field(tag + 3, 30)});
    insertValue(tags, "TPE1", ID3V2::fieldList{v1Field(tag + 33, 30)});
    insertValue(tags, "TALB", ID3V2::fieldList{v1Field(tag + 63, 30)});
    insertValue(tags, "TYER", ID3V2::fieldList{v1Field(tag + 93, 4)});
    insertValue(tags, "COMM",
                ID3V2::fieldList{uniString::utf8(), uniString::utf8(), v1Field(tag + 97, 30)});
    const uint8_t genre = tag[127];
    if (genre != 0)
        insertValue(tags, "TCON", ID3V2::fieldList{uniString::utf8("(" + std::to_string(genre) + ")")});
    return true;
}
