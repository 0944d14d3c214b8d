// The Vorbis comment converter of FLAC and Ogg files, one comment per input
// line (with the reading of a REPLAYGAIN_TRACK_GAIN comment's gain), and the
// FLAC picture block reader. The input's first three pieces
// (separated by lines of "@@@") are the comments, then the picture's MIME
// type and description; the rest is the picture data. libFLAC hands both
// texts over with a terminating zero, and so does this target. Neither
// function documents an exception.
#include "fuzz/support/fuzzSupport.h"
#include "metadata/metadata.h"
#include "metadata/vorbisComments.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    std::vector<std::string> pieces = fuzzSupport::splitInput(data, size, "@@@");
    pieces.resize(std::max<std::size_t>(pieces.size(), 4));

    metadata tags;
    vorbisCommentConverter converter;
    std::size_t start = 0;
    const std::string &comments = pieces[0];
    while (start < comments.size()) {
        std::size_t end = comments.find('\n', start);
        if (end == std::string::npos)
            end = comments.size();
        convertCommentLine(converter, uniString::utf8(comments.substr(start, end - start)), tags, "[FLAC]");
        start = end + 1;
    }
    converter.finish(tags);
    // The gain and peak comments' texts, read as the player reads them.
    double gain = 0.0;
    (void)tags.getReplayGain(gain);
    double peak = 0.0;
    (void)tags.getReplayGainPeak(peak);

    std::string mime = pieces[1];
    std::string description = pieces[2];
    std::string pictureData;
    for (std::size_t i = 3; i < pieces.size(); ++i)
        pictureData += pieces[i];
    FLAC__StreamMetadata_Picture picture{};
    picture.type = static_cast<FLAC__StreamMetadata_Picture_Type>(size > 0 ? data[0] % 21 : 0);
    picture.mime_type = mime.data();
    picture.description = reinterpret_cast<FLAC__byte *>(description.data());
    picture.data_length = static_cast<FLAC__uint32>(pictureData.size());
    picture.data = pictureData.empty() ? nullptr : reinterpret_cast<FLAC__byte *>(pictureData.data());
    metadata pictureTags;
    FLAC_readPicture(picture, pictureTags);
    return 0;
}
