// What the servers receive after a spell in which the station had nothing to
// play: the real program streams one playlist to a Ranzel 1 and a Zarnoph
// server, the playlist's folder goes away (a network share that drops out)
// until both outputs have sent nothing for a while, and comes back. The
// outputs then go on at their bit rate; the time they had nothing to send is
// never sent afterwards as a burst.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/orvidRun.h"
#include "support/peerSockets.h"
#include "support/ranzelPeer.h"
#include "support/testSupport.h"
#include "support/zarnophPeer.h"

// A namespace of its own: the test binary is compiled in batches of sources.
namespace emptyspell {

using testsupport::patience;
using testsupport::runCommand;

constexpr int bitRate = 320000;
constexpr double bytesPerSecond = bitRate / 8.0;
// How long the outputs are to have sent nothing before the audio comes back:
// far more than the credit a sender may keep.
constexpr int64_t quietMs = 12000;

typedef std::vector<std::pair<int64_t, uint64_t>> arrivalList;

// The steady time of the last arrival.
int64_t lastArrivalMs(const arrivalList &a) { return a.empty() ? 0 : a.back().first; }

// The first arrival after a gap of at least gapMs between two arrivals, or
// a.size() when there is none.
std::size_t firstAfterGap(const arrivalList &a, int64_t gapMs) {
    for (std::size_t i = 1; i < a.size(); ++i) {
        if (a[i].first - a[i - 1].first >= gapMs)
            return i;
    }
    return a.size();
}

// The bytes that arrived from arrival `from` on within the next ms.
uint64_t bytesWithin(const arrivalList &a, std::size_t from, int64_t ms) {
    const uint64_t before = a[from - 1].second;
    uint64_t last = before;
    for (std::size_t i = from; i < a.size() && a[i].first - a[from].first <= ms; ++i)
        last = a[i].second;
    return last - before;
}

TEST(emptySpell, afterASpellWithNothingToPlayTheOutputsGoOnAtTheirRate) {
    if (!testsupport::haveTool("sox"))
        GTEST_SKIP() << "sox is not installed";
    testsupport::TempDir dir;
    const std::string music = dir.file("music"), away = dir.file("music.away");
    ASSERT_TRUE(testsupport::makeFolder(music));
    std::string list;
    for (int i = 1; i <= 3; ++i) {
        const std::string song = music + "/Song " + std::to_string(i) + ".wav";
        ASSERT_EQ(runCommand("sox -q -n -r 44100 -b 16 -c 2 '" + song + "' synth 3 sine " + std::to_string(300 * i) +
                             " gain -6")
                      .exitCode,
                  0);
        list += song + "\n";
    }
    const std::string playlist = dir.write("list.lst", list);

    testsupport::ranzelPeerOptions ro;
    ro.password = "s3cret";
    testsupport::ranzelPeer ranzel(ro);
    testsupport::zarnophPeerOptions zo;
    zo.userId = "dj";
    zo.password = "z3cret";
    zo.streamId = 2;
    testsupport::zarnophPeer zarnoph(zo);
    const std::string rate = std::to_string(bitRate);
    const std::string config = dir.write(
        "orvid.conf",
        testsupport::stationConfigLines(dir, playlist) + "shuffle=0\n" +
            "outprotocol_1=1\nserverip_1=127.0.0.1\nserverport_1=" + std::to_string(ranzel.port()) +
            "\npassword_1=s3cret\nencoder_1=mp3\nbitrate_1=" + rate + "\nsamplerate_1=44100\nchannels_1=2\n" +
            "outprotocol_2=3\nserverip_2=127.0.0.1\nserverport_2=" + std::to_string(zarnoph.port()) +
            "\nstreamid_2=2\nzarnuserid_2=dj\npassword_2=z3cret\nencoder_2=mp3\nbitrate_2=" + rate +
            "\nsamplerate_2=44100\nchannels_2=2\n");
    testsupport::orvidRun run(testsupport::orvidBinary(ORVID_BINARY), dir.path(), config);
    const auto programLog = [&] { return testsupport::readFileOrEmpty(dir.file("orvid.log")); };
    const auto arrivals = [&] {
        std::vector<arrivalList> out;
        const auto r = ranzel.connections();
        const auto z = zarnoph.connections();
        out.push_back(r.empty() ? arrivalList() : r.back().arrivals);
        out.push_back(z.empty() ? arrivalList() : z.back().arrivals);
        return out;
    };

    ASSERT_TRUE(ranzel.waitForAudio(1, 1, patience) && zarnoph.waitForAudio(1, 1, patience)) << programLog();
    ASSERT_EQ(std::rename(music.c_str(), away.c_str()), 0);
    // Both outputs play out what they hold, then send nothing.
    const bool quiet = testsupport::waitUntil(
        [&] {
            const int64_t now = testsupport::steadyMs();
            for (const arrivalList &a : arrivals()) {
                if (a.empty() || now - lastArrivalMs(a) < quietMs)
                    return false;
            }
            return true;
        },
        patience * 2);
    ASSERT_TRUE(quiet) << programLog();
    ASSERT_EQ(std::rename(away.c_str(), music.c_str()), 0);

    // Audio again, for long enough to measure its first seconds.
    constexpr int64_t measureMs = 4000;
    const bool measured = testsupport::waitUntil(
        [&] {
            for (const arrivalList &a : arrivals()) {
                const std::size_t back = firstAfterGap(a, quietMs);
                if (back >= a.size() || lastArrivalMs(a) - a[back].first < measureMs + 1000)
                    return false;
            }
            return true;
        },
        patience * 2);
    ASSERT_TRUE(measured) << programLog();
    EXPECT_EQ(run.stop(patience), 0);

    const char *const names[] = {"Ranzel 1", "Zarnoph"};
    const std::vector<arrivalList> got = arrivals();
    for (std::size_t o = 0; o < got.size(); ++o) {
        const arrivalList &a = got[o];
        const std::size_t back = firstAfterGap(a, quietMs);
        const uint64_t bytes = bytesWithin(a, back, measureMs);
        // The rate for the measured time, the most credit a sender keeps,
        // and a second for a loaded machine; the missed time would be three
        // times that.
        const double allowed = bytesPerSecond * (measureMs / 1000.0 + 2.0 + 1.0);
        EXPECT_LE(static_cast<double>(bytes), allowed)
            << names[o] << ": " << bytes / bytesPerSecond << " s of audio within " << measureMs / 1000
            << " s of its return";
        // And it does go on: the audio is not held back either.
        EXPECT_GE(static_cast<double>(bytes), bytesPerSecond * measureMs / 2000.0) << names[o];
    }
}

} // namespace emptyspell
