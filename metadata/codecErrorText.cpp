/*
 * Turns libFLAC and vorbisfile result codes into readable text for failure messages. Every libFLAC
 * overload goes through one template. It indexes the library's exported name array for that enum
 * and is bounded by the enum's last member. The vorbisfile function looks the code up in two
 * static maps, which are built on the first call.
 */
#include "metadata/codecErrorText.h"

#include <map>

#include <vorbis/codec.h>

namespace {

// The library's name of value, taken from its table of names, which ends
// at last.
template <class CODE>
std::string flacName(const char *const *names, CODE value, CODE last)
{
    // Converting to int lets one check cover both ends. A value below zero, or past the last named
    // member, gets the numeric fallback instead of being read outside the array.
    const int index = static_cast<int>(value);
    if (index < 0 || index > static_cast<int>(last)) return "libFLAC code " + std::to_string(index);
    return names[index];
}

} // namespace

std::string flacErrorText(FLAC__StreamDecoderInitStatus status)
{
    return flacName(FLAC__StreamDecoderInitStatusString, status, FLAC__STREAM_DECODER_INIT_STATUS_ALREADY_INITIALIZED);
}

std::string flacErrorText(FLAC__StreamDecoderState state)
{
    return flacName(FLAC__StreamDecoderStateString, state, FLAC__STREAM_DECODER_UNINITIALIZED);
}

std::string flacErrorText(FLAC__StreamDecoderErrorStatus status)
{
#if FLAC_API_VERSION_CURRENT >= 12
    // With API version 12 or later, the error-status enum ends with BAD_METADATA, so the upper
    // bound follows the API being compiled against.
    const FLAC__StreamDecoderErrorStatus last = FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA;
#else
    const FLAC__StreamDecoderErrorStatus last = FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM;
#endif
    return flacName(FLAC__StreamDecoderErrorStatusString, status, last);
}

std::string flacErrorText(FLAC__Metadata_ChainStatus status)
{
    return flacName(FLAC__Metadata_ChainStatusString, status, FLAC__METADATA_CHAIN_STATUS_WRONG_WRITE_CALL);
}

std::string oggErrorText(int code)
{
    // The texts an open gives.
    static const std::map<int, const char *> openTexts = {
        {OV_EREAD, "A read from media returned an error."},
        {OV_EFAULT, "Internal logic fault; indicates a bug or heap/stack corruption."},
        {OV_ENOTVORBIS, "Bitstream does not contain any Vorbis data."},
        {OV_EBADHEADER, "Invalid Vorbis bitstream header."},
        {OV_EVERSION, "Vorbis version mismatch."},
    };
    // What the library's other codes mean.
    static const std::map<int, const char *> meanings = {
        {OV_FALSE, "no data available or not true"},
        {OV_EOF, "end of file"},
        {OV_HOLE, "interruption in the data (a page lost or corrupt)"},
        {OV_EIMPL, "feature not implemented"},
        {OV_EINVAL, "invalid argument or state"},
        {OV_ENOTAUDIO, "packet is not an audio packet"},
        {OV_EBADPACKET, "invalid packet"},
        {OV_EBADLINK, "invalid stream section or corrupt link"},
        {OV_ENOSEEK, "stream is not seekable"},
    };
    // An open code returns only its fixed sentence. Any other code, such as OV_HOLE, gives
    // "vorbisfile error " and its number, then ": " and the meaning if the second map has one. An
    // unlisted code therefore still shows its number.
    const auto fixed = openTexts.find(code);
    if (fixed != openTexts.end()) return fixed->second;
    std::string text = "vorbisfile error " + std::to_string(code);
    const auto meaning = meanings.find(code);
    if (meaning != meanings.end()) text += std::string(": ") + meaning->second;
    return text;
}
