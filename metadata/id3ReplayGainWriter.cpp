// The replay-gain writer of ID3Parser: one user-text frame into an MP3
// file's ID3v2 tag.

#include "metadata/id3Parser.h"

#include "foundation/fileUtils.h"
#include "metadata/id3Layout.h"
#include "metadata/id3v2Fields.h"
#include "metadata/metadata.h"
#include "metadata/tagRewriteFile.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace {

const char gainDescription[] = "replaygain_track_gain";

// The whole source into destination from offset on, in 4,096-byte blocks.
void addReplayGain_copyFile(const std::string &who, const uniString::utf8 &source, std::FILE *destination,
                            const std::string &destinationName, off_t offset)
{
    filePtr in = openAudioFile(source, fileAccess::read, who + " could not open file");
    if (fseeko(destination, offset, SEEK_SET) != 0)
        throw std::runtime_error(who + " I/O error writing file " + destinationName);
    char buf[4096];
    while (!std::feof(in.get())) {
        const size_t got = std::fread(buf, 1, sizeof buf, in.get());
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
    ID3V2::tagHeader header;
    bool haveTag = false;
    {
        filePtr file = openAudioFile(fileName, fileAccess::readWrite, "addReplayGain Could not open file");
        int32_t tagLength = 0;
        int32_t tagPosition = 0;
        if (!readID3V1Tag(file.get(), tagLength, tagPosition, id3v1))
            id3v1.clear();
        uint8_t raw[10];
        haveTag = fseeko(file.get(), 0, SEEK_SET) == 0 && std::fread(raw, 1, 10, file.get()) == 10 &&
                  ID3V2::parseTagHeader(raw, header);
        if (haveTag) {
            if (header.flags & 0x80)
                throw std::runtime_error("addReplayGain Unsync not yet supported. File " + name);
            if (header.major != 3 && header.major != 4)
                throw std::runtime_error("addReplayGain version " + std::to_string(header.major) +
                                         " not supported");
            int64_t remaining = header.size;
            if (header.flags & 0x40)
                remaining -= ID3V2::readExtendedHeader(file.get(), header.major);
            if (remaining < 0)
                throw std::runtime_error(
                    "addReplayGain Corrupt ID3V2 tag, extended header exceeds total length of tag");
            const ID3V2::frameBuffer frame = ID3V2::makeUserTextFrame(header.major, gainDescription, gain);

            off_t mark = ftello(file.get());
            if (mark < 0)
                throw std::runtime_error("addReplayGain could not get offset mark");
            const bool v4 = header.major == 4;
            while (remaining > 0) {
                const ID3V2::frameHeader fh = ID3V2::readFrameHeader(file.get(), v4);
                if (fh.id.empty())
                    break;
                if (fh.wholeLength() > remaining)
                    throw std::runtime_error(
                        "addReplayGain Corrupt ID3V2 tag, frame size exceeds total length of tag");
                if (fseeko(file.get(), fh.frameSize, SEEK_CUR) != 0)
                    throw std::runtime_error("addReplayGain could not get offset mark");
                mark = ftello(file.get());
                remaining -= fh.wholeLength();
            }
            if (remaining < frame.length()) {
                file.reset();
                addReplayGain_expandToAccomodate(fileName, frame, header.size + 10, static_cast<uint32_t>(mark));
                return;
            }
            if (fseeko(file.get(), mark, SEEK_SET) != 0)
                throw std::runtime_error("addReplayGain could not set seek mark");
            if (!writeAll(file.get(), frame.data(), frame.length()) || !flushToDisk(file.get()))
                throw std::runtime_error("addReplayGain I/O error writing to file " + name);
            return;
        }
    }
    addReplayGain_writeNewHeader(fileName, gain, id3v1);
}

ID3V2::frameBuffer ID3Parser::buildNewTag(uint8_t version, const std::string &gain, const metadata &tags) const
{
    std::vector<ID3V2::frameBuffer> frames;
    // An empty field of the ID3v1 tag gets no frame.
    for (const char *id : {"TIT2", "TPE1", "TALB", "TYER", "TCON"}) {
        const uniString::utf8 text = tags.getText(id);
        if (!text.empty())
            frames.push_back(ID3V2::makeTextFrame(version, id, text.toStdString()));
    }
    const uniString::utf8 comment = tags.getText("COMM");
    if (!comment.empty())
        frames.push_back(ID3V2::makeCommentFrame(version, "comment", comment.toStdString()));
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
    addReplayGain_copyFile(who, fileName, out, rewrite.path(), tag.length());
    if (fseeko(out, 0, SEEK_SET) != 0)
        throw std::runtime_error(who + " seek failure");
    if (!writeAll(out, tag.data(), tag.length()))
        throw std::runtime_error("I/O error writing to file " + rewrite.path());
    rewrite.install(fileName.toStdString());
}

void ID3Parser::addReplayGain_expandToAccomodate(const uniString::utf8 &fileName, const ID3V2::frameBuffer &frame,
                                                 uint32_t oldTagLength, uint32_t paddingMark) const
{
    static const std::string who = "addReplayGain_expandToAccomodate";
    const std::string name = fileName.toStdString();
    // The frames end inside the old tag, or its bytes cannot be copied around the new frame.
    if (paddingMark > oldTagLength)
        throw std::runtime_error(who + " corrupt ID3V2 tag in " + name);
    ID3V2::frameBuffer oldTag(oldTagLength);
    tagRewriteFile rewrite(who, name + "_orv_eta", " could not open file ");
    const std::string &tmpName = rewrite.path();
    std::FILE *out = rewrite.file();
    addReplayGain_copyFile(who, fileName, out, tmpName, frame.length());
    {
        filePtr in = openAudioFile(fileName, fileAccess::read, who + " could not open file");
        if (std::fread(oldTag.data(), 1, oldTagLength, in.get()) != oldTagLength)
            throw std::runtime_error(who + " error reading ID3V2 tag from " + name);
    }
    if (fseeko(out, 0, SEEK_SET) != 0)
        throw std::runtime_error(who + " error seeking to start of temp file " + tmpName);
    if (!writeAll(out, oldTag.data(), paddingMark))
        throw std::runtime_error(who + " error writing ID3V2 tag to temp file " + tmpName);
    if (!writeAll(out, frame.data(), frame.length()))
        throw std::runtime_error(who + " error writing replayGain tag to temp file " + tmpName);
    if (!writeAll(out, oldTag.data() + paddingMark, oldTagLength - paddingMark))
        throw std::runtime_error(who + " error writing ID3V2 tag to temp file " + tmpName);
    uint8_t size[4];
    ID3V2::writeSyncsafe32(oldTagLength - 10 + frame.length(), size);
    if (fseeko(out, 6, SEEK_SET) != 0)
        throw std::runtime_error(who + " error seeking to tag size field in temp file " + tmpName);
    if (!writeAll(out, size, 4))
        throw std::runtime_error(who + " error updating tag size in temp file " + tmpName);
    rewrite.install(name);
}
