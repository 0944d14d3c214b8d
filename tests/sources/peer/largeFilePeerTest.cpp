// A WAV file larger than 2 GiB (a sparse file of silence behind a 44-byte
// header) opens with the right length and plays through the decode thread;
// 32-bit builds need 64-bit file offsets for that.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "audio/songFile.h"
#include "decodeThreadTestSupport.h"
#include "support/logCapture.h"

using namespace decodetest;

namespace {

void putLE(std::string &out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The canonical 44-byte header of 44100 Hz stereo 16-bit PCM with dataBytes
// of samples.
std::string wavHeader(uint32_t dataBytes) {
    std::string h = "RIFF";
    putLE(h, dataBytes + 36, 4);
    h += "WAVEfmt ";
    putLE(h, 16, 4);
    putLE(h, 1, 2);       // PCM
    putLE(h, 2, 2);       // channels
    putLE(h, 44100, 4);   // sample rate
    putLE(h, 176400, 4);  // byte rate
    putLE(h, 4, 2);       // block align
    putLE(h, 16, 2);      // bits per sample
    h += "data";
    putLE(h, dataBytes, 4);
    return h;
}

} // namespace

TEST(LargeFile, AWavFileOverTwoGiBOpensAndPlays) {
    testsupport::LogCapture log;
    decodeRig rig;
    rig.link.setCrossfade(false);
    const uint32_t dataBytes = 2400000000u;  // 3:46:45 of stereo, past 2^31
    const std::string big = rig.dir.write("big.wav", wavHeader(dataBytes));
    std::filesystem::resize_file(big, 44 + uint64_t{dataBytes});

    songFile song(big);
    song.load(nullptr);
    ASSERT_TRUE(song.loaded);
    EXPECT_NEAR(song.length, dataBytes / bytesPerSecond, 0.01);

    rig.playlist({big});
    rig.start();
    ASSERT_TRUE(rig.endpoint.waitForTitles(1));
    EXPECT_TRUE(testsupport::waitUntil([&] { return rig.counter.consumed() >= 2 * bytesPerSecond; },
                                       std::chrono::seconds(20)));
    rig.stop();
    EXPECT_EQ(rig.endpoint.names()[0], big);
    log.flush();
    EXPECT_FALSE(log.contains("E\tmsg:"));
}
