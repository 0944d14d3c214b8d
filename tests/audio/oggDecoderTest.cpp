// Ogg Vorbis and FLAC decoders without external tools: the sources they
// refuse, the vorbisfile error texts, and files that are not theirs.

#include "audio/decoders/decflac.h"
#include "audio/decoders/decogg.h"
#include "metadata/codecErrorText.h"
#include "metadata/metadata.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>


#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Both decoders must throw from each of the six live-source operations, with the decoder's name
// followed by the kind of source; a call that returned instead of throwing would fail the
// comparison.
TEST(OggDecoder, FlacAndOggRefuseLiveSourcesFromBothOperations) {
    decogg ogg;
    decflac flac;
    const struct {
        abstractDecoder *decoder;
        const char *name;
    } decoders[] = {{&ogg, "OGG"}, {&flac, "FLAC"}};
    for (const auto &d : decoders) {
        abstractDecoder &a = *d.decoder;
        // Every expected text starts with this, e.g. "OGG decoder cannot be used for a " followed
        // by "DJ source".
        const std::string head = std::string(d.name) + " decoder cannot be used for a ";
        EXPECT_EQ(testsupport::thrownText([&] { a.djDecode(); }), head + "DJ source");
        EXPECT_EQ(testsupport::thrownText([&] { a.djFinalize(); }), head + "DJ source");
        EXPECT_EQ(testsupport::thrownText([&] { a.relayDecode(); }), head + "Ranzel source");
        EXPECT_EQ(testsupport::thrownText([&] { a.relayFinalize(); }), head + "Ranzel source");
        EXPECT_EQ(testsupport::thrownText([&] { a.captureDecode(); }), head + "capture source");
        EXPECT_EQ(testsupport::thrownText([&] { a.captureFinalize(); }), head + "capture source");
    }
}

// Five codes map to fixed sentences, other listed codes get "vorbisfile error <code>: " plus a
// short phrase, and an unlisted code such as -200 gets only the prefix and the number.
TEST(OggDecoder, ErrorTextsOfVorbisfileCodes) {
    const struct {
        int code;
        const char *text;
    } rows[] = {
        {-128, "A read from media returned an error."},
        {-129, "Internal logic fault; indicates a bug or heap/stack corruption."},
        {-132, "Bitstream does not contain any Vorbis data."},
        {-133, "Invalid Vorbis bitstream header."},
        {-134, "Vorbis version mismatch."},
        {-130, "vorbisfile error -130: feature not implemented"},
        {-137, "vorbisfile error -137: invalid stream section or corrupt link"},
        {-1, "vorbisfile error -1: no data available or not true"},
        {-200, "vorbisfile error -200"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(oggErrorText(row.code), row.text);
}

TEST(OggDecoder, FilesThatAreNotTheirsAreRefusedWithoutLeakingTheFile) {
    testsupport::TempDir dir;
    const std::string junk = dir.write("junk.bin", std::string(20000, 'x'));
    int64_t size = 0;
    double seconds = 0;
    // The count is taken before any open, so a handle that a refusing decoder leaves open shows up
    // as a higher count at the end.
    const int before = testsupport::openDescriptors();
    // Three rounds turn a leak of one descriptor per refusal into a difference of three.
    for (int round = 0; round < 3; ++round) {
        {
            filePtr f = openFile(junk, "rb");
            ASSERT_TRUE(f);
            decogg d;
            metadata tags;
            // The handle is moved into the decoder, so the decoder alone must close it when it
            // throws.
            EXPECT_EQ(testsupport::thrownText([&] { d.open(std::move(f), junk, tags, nullptr); }),
                      "Bitstream does not contain any Vorbis data.");
        }
        {
            filePtr f = openFile(junk, "rb");
            ASSERT_TRUE(f);
            decflac d;
            metadata tags;
            // libFLAC's own words: the lost sync, or the state it ended in.
            EXPECT_EQ(testsupport::thrownText([&] { d.open(std::move(f), junk, tags, nullptr); }).rfind("FLAC__STREAM_DECODER_", 0), 0u);
            // A second file for the same decoder is refused and closed too.
            filePtr second = openFile(junk, "rb");
            ASSERT_TRUE(second);
            // A decoder that already tried open fails fileInfo with the thread-start text, and the
            // moved-in second handle must still be released for the counts to match.
            EXPECT_EQ(testsupport::thrownText([&] { d.fileInfo(junk, std::move(second), tags, size, seconds); }),
                      "thread::start() - Already exists");
        }
    }
    // Equal counts show that every handle given to the decoders in all rounds was released.
    EXPECT_EQ(testsupport::openDescriptors(), before);
}

} // namespace
