// The decoder factory: type words to decoder classes, and the words it refuses
// without a word in the log.

#include "audio/decoders/decaac.h"
#include "audio/decoders/decflac.h"
#include "audio/decoders/decmp3.h"
#include "audio/decoders/decogg.h"
#include "audio/decoders/decoderFactory.h"
#include "audio/decoders/decwav.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <typeindex>
#include <typeinfo>

namespace {

TEST(DecoderFactory, TypeWordsInAnyLetterCaseGiveTheirDecoder) {
    const struct {
        const char *word;
        std::type_index expected;
    } rows[] = {
        {"mp3", typeid(decmp3)},  {"MP3", typeid(decmp3)},   {"Mp3", typeid(decmp3)},
        {"mpeg", typeid(decmp3)}, {"MPEG", typeid(decmp3)},  {"wav", typeid(decwav)},
        {"WaV", typeid(decwav)},  {"aac", typeid(decaac)},   {"aacp", typeid(decaac)},
        {"AACP", typeid(decaac)}, {"flac", typeid(decflac)}, {"FLAC", typeid(decflac)},
        {"ogg", typeid(decogg)},  {"Ogg", typeid(decogg)},
    };
    const decoderFactory factory;
    for (const auto &row : rows) {
        std::unique_ptr<abstractDecoder> d = factory.make(row.word);
        ASSERT_TRUE(d) << row.word;
        EXPECT_EQ(std::type_index(typeid(*d)), row.expected) << row.word;
    }
}

TEST(DecoderFactory, OtherWordsGiveNullAndLogNothing) {
    testsupport::LogCapture log;
    const char *words[] = {"",     "mp3 ", " mp3", "m4a",  "wma",   "mp",    "mp33",
                           "audio/mpeg", "aac+", "wave", "og",  "flacc", "MP3\n", ".mp3"};
    const decoderFactory factory;
    for (const char *word : words)
        EXPECT_FALSE(factory.make(word)) << "'" << word << "'";
    // A word with a byte above 0x7F is not lower-cased into a match either.
    EXPECT_FALSE(factory.make(uniString::utf8("mp\xc3\xb3")));
    log.flush();
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
