// The real orvid binary run as an unattended station is run: bad media,
// bad settings, vanished folders and floods of outside requests. A fault
// that stops the station ends the process with the fault status, and no
// outside input can make it spin or fill the disk.

#include "foundation/stopFlag.h"
#include "support/orvidProcess.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace std::chrono_literals;
using testsupport::orvidProcess;
using testsupport::readyLine;

namespace {

// A folder of short 16-bit WAV tones and a playlist file naming them.
struct mediaFolder {
    testsupport::TempDir dir;
    std::string folder = dir.file("media");
    std::string playlist = dir.file("list.lst");

    explicit mediaFolder(int count)
    {
        const std::string first = folder + "/t0.wav";
        const testsupport::CommandResult made = testsupport::runCommand(
            "mkdir -p " + folder + " && sox -n -r 44100 -b 16 -c 2 " + first + " synth 1 sine 440", true);
        EXPECT_EQ(made.exitCode, 0) << made.output;
        std::string list;
        for (int i = 0; i < count; ++i) {
            const std::string name = folder + "/t" + std::to_string(i) + ".wav";
            if (i > 0)
                testsupport::runCommand("cp " + first + " " + name);
            list += name + "\n";
        }
        dir.write("list.lst", list);
    }
};

} // namespace

TEST(faults, aVanishedMediaFolderStopsTheRunWithTheFaultStatus)
{
    mediaFolder media(12);
    orvidProcess p({}, true, "playlistfile=" + media.playlist + "\n");
    ASSERT_TRUE(p.waitForOutput("[DECODE] Next file is ")) << p.out() << p.err();
    // The playlist is cached; its folder goes away while the station plays.
    ASSERT_EQ(std::rename(media.folder.c_str(), (media.folder + ".gone").c_str()), 0);
    EXPECT_EQ(p.waitExit(60s), faultExitStatus) << p.err();
    EXPECT_NE(p.err().find("E\tmsg:[DECODE] Too many consecutive file errors, bailing out."), std::string::npos)
        << p.err();
    EXPECT_NE(p.out().find("[MAIN] Exiting threads..."), std::string::npos) << p.out();
}
