// The real orvid binary run as an unattended station is run: bad media,
// bad settings, vanished folders and floods of outside requests. A fault
// that stops the station ends the process with the fault status, and no
// outside input can make it spin or fill the disk.

#include "foundation/stopFlag.h"
#include "support/orvidRun.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

// One orvid process in a folder of its own, on a configuration of the
// lines given (its calendar and priority folders in the folder, the admin
// port picked by the system); the log goes to its standard output and error.
class station {
public:
    explicit station(const std::string &configLines)
    {
        m_dir.write("calendar.xml", "");
        const std::string config = m_dir.write(
            "orvid.conf", "logfile=" + m_dir.file("orvid.log") + "\ncalendarfile=" + m_dir.file("calendar.xml") + "\nadminport=0\nplaylists=" +
                              m_dir.path() + "/priority/\narchive=" + m_dir.path() + "/archived/\n" + configLines);
        m_run.reset(new testsupport::orvidRun(testsupport::orvidBinary(ORVID_BINARY), m_dir.path(), config));
    }

    testsupport::orvidRun &run() { return *m_run; }
    std::string out() const { return read("stdout"); }
    std::string err() const { return read("stderr"); }
    // Waits until standard output or error holds the text.
    bool waitFor(const std::string &text, std::chrono::milliseconds limit = 30s) const
    {
        return testsupport::waitUntil(
            [&] { return out().find(text) != std::string::npos || err().find(text) != std::string::npos; }, limit);
    }

private:
    std::string read(const std::string &name) const
    {
        try {
            return testsupport::readFile(m_dir.file(name));
        } catch (const std::exception &) {
            return std::string();
        }
    }

    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::orvidRun> m_run;
};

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
    station p("playlistfile=" + media.playlist + "\n");
    ASSERT_TRUE(p.waitFor("[DECODE] Next file is ")) << p.out() << p.err();
    // The playlist is cached; its folder goes away while the station plays.
    ASSERT_EQ(std::rename(media.folder.c_str(), (media.folder + ".gone").c_str()), 0);
    EXPECT_EQ(p.run().waitExit(60s), faultExitStatus) << p.err();
    EXPECT_NE(p.err().find("E\tmsg:[DECODE] Too many consecutive file errors, bailing out."), std::string::npos)
        << p.err();
    EXPECT_NE(p.out().find("[MAIN] Exiting threads..."), std::string::npos) << p.out();
}
