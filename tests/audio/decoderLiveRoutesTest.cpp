// The process-wide live routes: decoders made without a route refuse live
// work until the run method installs the routes; once installed, they read
// the real input rings and deliver through the DSP chains into the link.

#include "audio/decoderEncoderLink.h"
#include "audio/decoders/decaac.h"
#include "audio/decoders/decmp3.h"
#include "audio/decoders/decwav.h"
#include "audio/dsp/dspMgr.h"
#include "config/config.h"
#include "foundation/circularBuffer.h"

#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

TEST(DecoderLiveRoutes, RefusedUntilInstalledThenReadTheRealRings)
{
    clearProcessLiveRoutes();
    {
        decmp3 mp3;
        decaac aac;
        decwav wav;
        EXPECT_EQ("djDecode no DJ input available", testsupport::thrownText([&] { mp3.djDecode(); }));
        EXPECT_EQ("relayDecode no relay input available", testsupport::thrownText([&] { aac.relayDecode(); }));
        EXPECT_EQ("captureDecode no capture input available", testsupport::thrownText([&] { wav.captureDecode(); }));
    }

    inputRing djRing(1 << 20);
    inputRing relayRing(1 << 20);
    inputRing captureRing(1 << 20);
    dspMgr dsp;
    dsp.init();
    decoderEncoderLink link;
    setProcessLiveRoutes(makeProcessLiveRoutes(djRing, relayRing, captureRing, dsp, link));

    // Capture: the block goes from the capture ring into the link, announced
    // with the capture options.
    const std::string pcm(4096, '\x10');
    captureRing.write(pcm.data(), static_cast<uint32_t>(pcm.size()));
    decwav wav;
    EXPECT_EQ("(no error)", testsupport::thrownText([&] { wav.captureDecode(); }));
    EXPECT_EQ(0u, captureRing.stored());

    const optionEntry *channels = gConfig.findOption("capturechannels");
    ASSERT_NE(nullptr, channels);
    channels->assign(0, "3");
    captureRing.write(pcm.data(), static_cast<uint32_t>(pcm.size()));
    // The link refuses a format the pipeline cannot carry: proof the block got there.
    EXPECT_EQ(0u, testsupport::thrownText([&] { wav.captureDecode(); }).find("setDecodedData"));
    channels->assign(0, "2");

    // DJ and relay: the decoders drain their own ring only.
    const std::string junk(3000, 'j');
    djRing.write(junk.data(), static_cast<uint32_t>(junk.size()));
    relayRing.write(junk.data(), static_cast<uint32_t>(junk.size()));
    decmp3 mp3;
    mp3.djDecode();
    EXPECT_EQ(0u, djRing.stored());
    EXPECT_EQ(junk.size(), relayRing.stored());
    decaac aac;
    aac.relayDecode();
    EXPECT_EQ(0u, relayRing.stored());

    clearProcessLiveRoutes();
    decwav late;
    EXPECT_EQ("captureDecode no capture input available", testsupport::thrownText([&] { late.captureDecode(); }));
}
