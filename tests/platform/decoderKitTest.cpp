// The decoder kit adapters on their own: status codes, bounded input, the
// parameters and properties of the AAC kit, and what they do with garbage.

#include "platform/aacDecoderKit.h"
#include "platform/mp3DecoderKit.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <vector>

TEST(DecoderKit, Mp3InputIsBoundedAndInfoNeedsDecodedPcm)
{
    mp3DecoderKit::decoder kit;
    int32_t space = 0;
    // Before open() the kit refuses even a query of its free space, so every other call in this
    // test has to come after open().
    EXPECT_TRUE(mp3DecoderKit::failed(kit.freeInputSpace(space)));  // not open yet
    ASSERT_FALSE(mp3DecoderKit::failed(kit.open()));

    ASSERT_FALSE(mp3DecoderKit::failed(kit.freeInputSpace(space)));
    EXPECT_EQ(mp3DecoderKit::inputQueueCapacity, space);
    // The fill below expects only inputQueueCapacity of these 200000 bytes to be taken, with the
    // count reported in used, rather than the whole call failing.
    const std::vector<uint8_t> junk(200000, 0x42);
    int32_t used = 0;
    ASSERT_FALSE(mp3DecoderKit::failed(kit.fill(junk.data(), static_cast<int32_t>(junk.size()), used)));
    EXPECT_EQ(mp3DecoderKit::inputQueueCapacity, used);
    ASSERT_FALSE(mp3DecoderKit::failed(kit.freeInputSpace(space)));
    EXPECT_EQ(0, space);

    // Junk decodes to nothing, without failing, and leaves no format.
    std::vector<uint8_t> pcm(131072);
    // produced starts at -1, so reading 0 afterwards proves that decode wrote the value rather
    // than leaving it untouched.
    int32_t produced = -1;
    EXPECT_FALSE(mp3DecoderKit::failed(kit.decode(pcm.data(), static_cast<int32_t>(pcm.size()), produced)));
    EXPECT_EQ(0, produced);
    mp3DecoderKit::streamInfo info;
    // No frame was found in the junk, so there is no format to report, and getStreamInfo returns
    // its own code instead of a general failure.
    EXPECT_EQ(mp3DecoderKit::errorNoStreamInfo, kit.getStreamInfo(info));
    ASSERT_FALSE(mp3DecoderKit::failed(kit.freeInputSpace(space)));
    // decode consumed the junk while finding no frame, so the queue is empty again and a caller
    // waiting for free space after bad input does not stall.
    EXPECT_EQ(mp3DecoderKit::inputQueueCapacity, space);  // the junk was consumed

    EXPECT_FALSE(mp3DecoderKit::failed(kit.setInputEof()));
    EXPECT_FALSE(mp3DecoderKit::failed(kit.reset()));
    kit.close();
    // After close() a decode call with a small buffer reports failure.
    EXPECT_TRUE(mp3DecoderKit::failed(kit.decode(pcm.data(), 4, produced)));
}

TEST(DecoderKit, AacCreateParametersAndProperties)
{
    aacDecoderKit::streamConfig bad;
    // Index 13 is past the sampling frequency indices that the AAC standard assigns, so create()
    // must return null, and the reason is then read from the static lastCreateError.
    bad.samplingFrequencyIndex = 13;
    EXPECT_EQ(nullptr, aacDecoderKit::decoder::create(bad));
    EXPECT_FALSE(aacDecoderKit::decoder::lastCreateError().empty());

    aacDecoderKit::streamConfig config;  // AAC-LC, 44.1 kHz, stereo
    std::unique_ptr<aacDecoderKit::decoder> kit = aacDecoderKit::decoder::create(config);
    ASSERT_NE(nullptr, kit);
    EXPECT_FALSE(aacDecoderKit::failed(kit->setParameter(aacDecoderKit::paramOutputScale, 1.0f)));
    EXPECT_FALSE(aacDecoderKit::failed(kit->setParameter(aacDecoderKit::paramSurroundUpmix, 0.0f)));
    // 4711 is no parameter id the kit knows; it gets errorUnknownParameter, which is distinct from
    // the codes for bad values.
    EXPECT_EQ(aacDecoderKit::errorUnknownParameter, kit->setParameter(4711, 0.0f));

    aacDecoderKit::compositionUnit out;
    aacDecoderKit::accessUnit in(16);
    // A compositionUnit that was never create()d is a bad argument to decode, so the output has to
    // be made before the first decode.
    EXPECT_EQ(aacDecoderKit::errorBadArgument, kit->decode(in, out));  // output not made yet
    ASSERT_FALSE(aacDecoderKit::failed(out.create(2, 2048, 44100, 0, 88)));
    int32_t value = -1;
    // property() reads back the channel count and the sample rate that were passed to create().
    ASSERT_FALSE(aacDecoderKit::failed(out.property(aacDecoderKit::propChannels, value)));
    EXPECT_EQ(2, value);
    ASSERT_FALSE(aacDecoderKit::failed(out.property(aacDecoderKit::propSampleRate, value)));
    EXPECT_EQ(44100, value);
    EXPECT_EQ(aacDecoderKit::errorUnknownProperty, out.property(10002, value));

    const std::vector<uint8_t> twenty(20, 0x33);
    // The unit was made with room for 16 bytes, so a fill of 20 returns errorTooSmall and stores
    // nothing: size() stays 0 and no truncated unit is kept.
    EXPECT_EQ(aacDecoderKit::errorTooSmall, in.fill(twenty.data(), twenty.size()));
    EXPECT_EQ(0u, in.size());
}

TEST(DecoderKit, AacGarbageFailsWithTheLibrarysText)
{
    std::unique_ptr<aacDecoderKit::decoder> kit = aacDecoderKit::decoder::create(aacDecoderKit::streamConfig());
    ASSERT_NE(nullptr, kit);
    aacDecoderKit::compositionUnit out;
    ASSERT_FALSE(aacDecoderKit::failed(out.create(2, 2048, 44100, 0, 88)));
    // The fixed seed gives the same byte sequences on every run, so any failure can be repeated.
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> byte(0, 255);
    int failures = 0;
    for (int round = 0; round < 50; ++round) {
        aacDecoderKit::accessUnit in(600);
        // Lengths grow as 1 + round * 11, from 1 up to 540 bytes, and all stay under the 600-byte
        // unit, so every fill must succeed.
        std::vector<uint8_t> bytes(static_cast<size_t>(1 + round * 11));
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(byte(gen));
        ASSERT_FALSE(aacDecoderKit::failed(in.fill(bytes.data(), bytes.size())));
        // Random bytes may still decode, so a round is not required to fail; only the failures
        // have their lastError text checked against the two patterns.
        if (aacDecoderKit::failed(kit->decode(in, out))) {
            ++failures;
            // fdk-aac's name of the code, or FAAD2's message without it.
            EXPECT_TRUE(std::regex_match(kit->lastError(),
                                         std::regex("fdk-aac aacDecoder_\\w+: AAC_DEC_\\w+|FAAD2 NeAACDecDecode: .+")))
                << kit->lastError();
        }
    }
    // At least one round must fail, otherwise the text check would never have run.
    EXPECT_GT(failures, 0);
}
