// The replay-gain writer of ID3Parser: one user-text frame into an MP3
// file's ID3v2 tag.

#include "metadata/id3Parser.h"

#include "foundation/fileUtils.h"
#include "metadata/id3Layout.h"
#include "metadata/id3v2Fields.h"
#include "metadata/metadata.h"
#include "metadata/tagRewriteFile.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace {

// The TXXX description used both for writing into the padding and for the new tag.
const char gainDescription[] = "replaygain_track_gain";

// The whole source into destination from offset on, in 4,096-byte blocks.
void addReplayGain_copyFile(const std::string &who, const uniString::utf8 &source, std::FILE *destination,
                            const std::string &destinationName, off_t offset)
{
    // The source is copied from its first byte, so its old tag lands at offset as well; the caller
    // later overwrites that region with the new tag.
    filePtr in = openAudioFile(source, fileAccess::read, who + " could not open file");
    if (fseeko(destination, offset, SEEK_SET) != 0)
        throw std::runtime_error(who + " I/O error writing file " + destinationName);
    char buf[4096];
    while (!std::feof(in.get())) {
        const size_t got = std::fread(buf, 1, sizeof buf, in.get());
        // A short read without an error is the end of the file; only ferror throws.
        if (got < sizeof buf && std::ferror(in.get()))
            throw std::runtime_error(who + " I/O error reading file " + source.toStdString());
        if (std::fwrite(buf, 1, got, destination) != got) {
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): a failure's text
            throw std::runtime_error(who + " I/O error writing file " + destinationName);
        }
    }
}

bool writeAll(std::FILE *file, const uint8_t *bytes, size_t n) { return std::fwrite(bytes, 1, n, file) == n; }

} // namespace

void ID3Parser::addReplayGain(const uniString::utf8 &fileName, const std::string &gain) const
{
    const std::string name = fileName.toStdString();
    metadata id3v1;
    {
        filePtr file = openAudioFile(fileName, fileAccess::readWrite, "addReplayGain Could not open file");
        int32_t tagLength = 0;
        int32_t tagPosition = 0;
        // Kept so that a file without an ID3v2 tag gets these texts in its new tag.
        if (!readID3V1Tag(file.get(), tagLength, tagPosition, id3v1))
            id3v1.clear();
        uint8_t raw[10];
        // When the seek fails, got is 0 and the file is treated as having no ID3v2 tag.
        const size_t got = fseeko(file.get(), 0, SEEK_SET) == 0 ? std::fread(raw, 1, 10, file.get()) : 0;
        if (got >= 3 && std::memcmp(raw, "ID3", 3) == 0) {
            // A tag this writer cannot walk is left alone: a second tag in
            // front of it would hide the first from every reader.
            ID3V2::tagHeader header;
            // A file that starts with "ID3" but is shorter than 10 bytes or has a bad header is
            // refused rather than given a second tag.
            if (got < 10 || !ID3V2::parseTagHeader(raw, header))
                throw std::runtime_error("addReplayGain ID3v2 header not understood. File " + name);
            ID3V2::tagWalk walk;
            try {
                walk = ID3V2::walkTag(file.get(), header);
            } catch (const std::runtime_error &e) {
                throw std::runtime_error(std::string("addReplayGain ") + e.what() + ". File " + name);
            }
            // A frame written into the padding would leave the stored CRC describing the old
            // bytes.
            if (walk.extended.hasCrc)
                throw std::runtime_error("addReplayGain the tag's extended header holds a CRC of the frames. File " +
                                         name);
            // Padding is everything after the last frame, e.g. framesEnd 4106 and paddingStart
            // 3000 leave 1106 bytes.
            const int64_t padding = walk.framesEnd - walk.paddingStart;
            if (walk.extended.paddingField >= 0 && walk.extended.paddingField != padding)
                throw std::runtime_error("addReplayGain the tag's extended header states " +
                                         std::to_string(walk.extended.paddingField) + " bytes of padding, not " +
                                         std::to_string(padding) + ". File " + name);
            const ID3V2::frameBuffer frame = ID3V2::makeUserTextFrame(header.major, gainDescription, gain);
            // Padding of exactly the frame's length still fits and leaves none.
            if (padding < frame.length()) {
                // Closes this handle before the rewrite opens the file by name and replaces it.
                file.reset();
                addReplayGain_expandToAccomodate(fileName, frame, walk);
                return;
            }
            // The walk found zero bytes from paddingStart to the end of the
            // frames: nothing but padding is written over.
            if (fseeko(file.get(), walk.paddingStart, SEEK_SET) != 0 ||
                !writeAll(file.get(), frame.data(), frame.length()))
                throw std::runtime_error("addReplayGain I/O error writing to file " + name);
            if (walk.extended.paddingField >= 0) {
                uint8_t field[4];
                // The stated padding shrinks by the frame, e.g. 1106 - 40 = 1066, written at the
                // field's own offset.
                ID3V2::writeBE32(static_cast<uint32_t>(padding - frame.length()), field);
                if (fseeko(file.get(), walk.extended.paddingOffset, SEEK_SET) != 0 || !writeAll(file.get(), field, 4))
                    throw std::runtime_error("addReplayGain I/O error writing to file " + name);
            }
            if (!flushToDisk(file.get()))
                throw std::runtime_error("addReplayGain I/O error writing to file " + name);
            return;
        }
    }
    // Reached only when the file does not start with "ID3" (or fewer than 3 bytes were read); the
    // handle is already closed.
    addReplayGain_writeNewHeader(fileName, gain, id3v1);
}

ID3V2::frameBuffer ID3Parser::buildNewTag(uint8_t version, const std::string &gain, const metadata &tags) const
{
    std::vector<ID3V2::frameBuffer> frames;
    // An empty field of the ID3v1 tag gets no frame.
    for (const char *id : {"TIT2", "TPE1", "TALB", "TYER", "TCON"}) {
        std::string text = tags.getText(id).toStdString();
        // A version 2.3 reader takes a genre number only in parentheses.
        if (version == 3 && std::string(id) == "TCON" && !text.empty() &&
            text.find_first_not_of("0123456789") == std::string::npos)
            text.insert(0, 1, '(').push_back(')');
        if (!text.empty())
            frames.push_back(ID3V2::makeTextFrame(version, id, text));
    }
    const uniString::utf8 comment = tags.getText("COMM");
    if (!comment.empty())
        frames.push_back(ID3V2::makeCommentFrame(version, "comment", comment.toStdString()));
    // The gain frame is always last, after the copied ID3v1 texts.
    frames.push_back(ID3V2::makeUserTextFrame(version, gainDescription, gain));
    return ID3V2::makeTagBuffer(version, frames);
}

void ID3Parser::addReplayGain_writeNewHeader(const uniString::utf8 &fileName, const std::string &gain,
                                             const metadata &id3v1) const
{
    static const std::string who = "addReplayGain_writeNewHeader";
    const ID3V2::frameBuffer tag = buildNewTag(3, gain, id3v1);
    tagRewriteFile rewrite(who, fileName.toStdString() + "_orv_xxx", " could not open file ");
    std::FILE *out = rewrite.file();
    // The original starts at the tag's length, e.g. a 200-byte tag before a 5,000,000-byte file
    // gives 5,000,200 bytes, with the old ID3v1 block still at the end.
    addReplayGain_copyFile(who, fileName, out, rewrite.path(), tag.length());
    if (fseeko(out, 0, SEEK_SET) != 0)
        throw std::runtime_error(who + " seek failure");
    if (!writeAll(out, tag.data(), tag.length()))
        throw std::runtime_error("I/O error writing to file " + rewrite.path());
    rewrite.install(fileName.toStdString());
}

void ID3Parser::addReplayGain_expandToAccomodate(const uniString::utf8 &fileName, const ID3V2::frameBuffer &frame,
                                                 const ID3V2::tagWalk &walk) const
{
    static const std::string who = "addReplayGain_expandToAccomodate";
    const std::string name = fileName.toStdString();
    const int64_t wholeLength = walk.header.wholeLength();
    // The whole old tag is held in one frameBuffer, which refuses anything over this limit; the
    // check also keeps the uint32_t casts below in range.
    if (wholeLength > ID3V2::maxFrameData)
        throw std::runtime_error(who + " tag too large in " + name);
    const uint32_t oldTagLength = static_cast<uint32_t>(wholeLength);
    const uint32_t paddingMark = static_cast<uint32_t>(walk.paddingStart);
    const uint32_t framesEnd = static_cast<uint32_t>(walk.framesEnd);
    ID3V2::frameBuffer oldTag(oldTagLength);
    tagRewriteFile rewrite(who, name + "_orv_eta", " could not open file ");
    const std::string &tmpName = rewrite.path();
    std::FILE *out = rewrite.file();
    // Shifting the copy by the frame's length makes the new tag exactly cover the shifted old one.
    // A 1010-byte tag (size 1000) and a 40-byte frame leave the audio at 1050, and 3000 + 40 +
    // 1010 - 3000 bytes are written from 0.
    addReplayGain_copyFile(who, fileName, out, tmpName, frame.length());
    {
        filePtr in = openAudioFile(fileName, fileAccess::read, who + " could not open file");
        // The old tag is read from the original, which the copy above has not changed.
        if (std::fread(oldTag.data(), 1, oldTagLength, in.get()) != oldTagLength)
            throw std::runtime_error(who + " error reading ID3V2 tag from " + name);
    }
    // Header, the old frames, the new frame, the old padding, the footer.
    ID3V2::tagHeader header = walk.header;
    header.size += frame.length();
    // Bytes 6 to 9 of the header hold the size; header.size is also what makeFooter uses, so the
    // footer matches.
    ID3V2::writeSyncsafe32(header.size, oldTag.data() + 6);
    if (fseeko(out, 0, SEEK_SET) != 0)
        throw std::runtime_error(who + " error seeking to start of temp file " + tmpName);
    if (!writeAll(out, oldTag.data(), paddingMark))
        throw std::runtime_error(who + " error writing ID3V2 tag to temp file " + tmpName);
    if (!writeAll(out, frame.data(), frame.length()))
        throw std::runtime_error(who + " error writing replayGain tag to temp file " + tmpName);
    // The old padding follows the new frame, keeping its length and staying at the end of the
    // frames.
    if (!writeAll(out, oldTag.data() + paddingMark, framesEnd - paddingMark))
        throw std::runtime_error(who + " error writing ID3V2 tag to temp file " + tmpName);
    if (header.hasFooter()) {
        uint8_t footer[10];
        ID3V2::makeFooter(header, footer);
        if (!writeAll(out, footer, sizeof footer))
            throw std::runtime_error(who + " error writing ID3V2 tag to temp file " + tmpName);
    }
    rewrite.install(name);
}
