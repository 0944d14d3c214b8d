// WAV decoder against files made by sox: every 16-bit mono and stereo file
// plays back its samples exactly (as sox reads them), with the right rate,
// channels and length; 24-bit files are refused.

#include "audio/decoders/decwav.h"
#include "audio/decoderTestSupport.h"
#include "metadata/metadata.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

using namespace decodertest;
using testsupport::runCommand;

// For each of six rates and both channel counts, sox writes a 1.3-second 16-bit WAV and a raw
// signed little-endian copy of it; the decoder's PCM must equal that copy byte for byte.
TEST(DecoderWavPeer, SoxFilesDecodeToTheirSamples)
{
    if (!testsupport::haveTool("sox"))
        GTEST_SKIP() << "sox is not installed";
    testsupport::TempDir dir;
    for (int rate : {8000, 11025, 22050, 32000, 44100, 48000}) {
        for (int channels : {1, 2}) {
            // Labels any failure below with the rate and channel count of the round.
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
            // The same two paths are reused in every round.
            const std::string wav = dir.file("t.wav");
            const std::string raw = dir.file("t.raw");
            ASSERT_EQ(0, runCommand("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                                        " -b 16 " + wav + " synth 1.3 sine 300 sine 500 vol 0.7",
                                    true).exitCode);
            ASSERT_EQ(0, runCommand("sox " + wav + " -t raw -e signed -b 16 -L " + raw, true).exitCode);
            filePtr f = openFile(wav, "rb");
            ASSERT_TRUE(f);
            decwav dec{liveInput()};
            metadata tags;
            pcmLog out;
            // open takes the file handle by move, so the decoder owns it from here.
            const decoderOpenResult r = dec.open(std::move(f), wav, tags, out.sink());
            // diskDecode is called until it returns false, so the whole file is decoded.
            while (dec.diskDecode()) {
            }
            const std::string samples = testsupport::readFile(raw);
            EXPECT_TRUE(out.bytes == samples) << out.bytes.size() << " vs " << samples.size();
            EXPECT_EQ(rate, out.sampleRate);
            EXPECT_EQ(channels, out.channels);
            // The reported size is the PCM byte count, e.g. 1.3 s at 8000 Hz mono is 10,400
            // samples or 20,800 bytes.
            EXPECT_EQ(static_cast<int64_t>(samples.size()), r.size);
            // The length may differ by one sample period, 125 µs at 8000 Hz.
            EXPECT_NEAR(1.3, r.seconds, 1.0 / rate);
        }
    }
}

TEST(DecoderWavPeer, SoxTwentyFourBitIsRefused)
{
    if (!testsupport::haveTool("sox"))
        GTEST_SKIP() << "sox is not installed";
    testsupport::TempDir dir;
    const std::string wav = dir.file("t24.wav");
    ASSERT_EQ(0, runCommand("sox -n -r 44100 -c 2 -b 24 " + wav + " synth 0.2 sine 440", true).exitCode);
    filePtr f = openFile(wav, "rb");
    ASSERT_TRUE(f);
    decwav dec{liveInput()};
    metadata tags;
    try {
        // An empty output function suffices because open must throw before any samples flow.
        dec.open(std::move(f), wav, tags, decoderOutputFunction());
        ADD_FAILURE() << "24-bit file accepted";
    } catch (const std::runtime_error &e) {
        // The refusal must carry exactly this text.
        EXPECT_STREQ("BAD WAV File. Only 16 bit samples are supported.", e.what());
    }
}
