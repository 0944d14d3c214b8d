/*
 * Maps type words to decoders through a fixed table, and picks live decoders from a stream's
 * content type. make lower-cases the word, looks for the first row whose type matches it whole,
 * and calls that row's maker. An exception from a decoder's constructor is logged and turned into
 * null. liveStreamSubtype reduces a content type to one word, which both isPlayableLiveStreamType
 * and makeLiveDecoder test against "mpeg", "mp3", "aac" and "aacp".
 */
#include "audio/decoders/decoderFactory.h"

#include "audio/decoders/decaac.h"
#include "audio/decoders/decflac.h"
#include "audio/decoders/decmp3.h"
#include "audio/decoders/decogg.h"
#include "audio/decoders/decwav.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"

#include <exception>

namespace {

template <class DECODER>
std::unique_ptr<abstractDecoder> makeDecoder() {
    return std::make_unique<DECODER>();
}

struct decoderRow {
    const char *type;
    std::unique_ptr<abstractDecoder> (*make)();
};

const decoderRow decoderTable[] = {
    {"mp3", &makeDecoder<decmp3>},
    {"mpeg", &makeDecoder<decmp3>},
    {"wav", &makeDecoder<decwav>},
    {"flac", &makeDecoder<decflac>},
    {"ogg", &makeDecoder<decogg>},
    {"aac", &makeDecoder<decaac>},
    {"aacp", &makeDecoder<decaac>},
};

} // namespace

std::string liveStreamSubtype(const std::string &contentType) {
    const std::string type = stripWhitespace(toLower(contentType.substr(0, contentType.find(';'))));
    const std::size_t slash = type.rfind('/');
    // For example, " Audio/MPEG ; charset=x" becomes "audio/mpeg", then "mpeg"; with no slash, the
    // whole trimmed word is kept.
    return slash == std::string::npos ? type : stripWhitespace(type.substr(slash + 1));
}

bool isPlayableLiveStreamType(const std::string &contentType) {
    const std::string word = liveStreamSubtype(contentType);
    return word == "mpeg" || word == "mp3" || word == "aac" || word == "aacp";
}

std::unique_ptr<abstractDecoder> makeLiveDecoder(const std::string &contentType, const liveInput &in) {
    const std::string word = liveStreamSubtype(contentType);
    try {
        if (word == "mpeg" || word == "mp3")
            return std::make_unique<decmp3>(in, liveInput());
        if (word == "aac" || word == "aacp")
            return std::make_unique<decaac>(in, liveInput());
    } catch (const std::exception &e) {
        logError(std::string("make ") + e.what());
    } catch (...) {
        logError("make Unknown exception");
    }
    return nullptr;
}

std::unique_ptr<abstractDecoder> decoderFactory::make(const uniString::utf8 &type) const {
    const uniString::utf8 word = toLower(type);
    for (const decoderRow &row : decoderTable) {
        if (word != row.type)
            continue;
        try {
            return row.make();
        } catch (const std::exception &e) {
            logError(std::string("make ") + e.what());
        } catch (...) {
            logError("make Unknown exception");
        }
        // A matched row ends the search even when its maker failed, so later rows are never tried.
        return nullptr;
    }
    return nullptr;
}
