// A copy goes over a user's file only while the path still names the very
// file that was checked: one replaced, swapped for a link, written to or
// given a second name since is left as it is.

#include "foundation/fileReplacer.h"

#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;

TEST(fileReplacer, UsersFileIsReplacedOnlyWhileItIsTheFileChecked)
{
    struct row {
        const char *what;
        std::function<void(TempDir &)> meanwhile;
        const char *refusal;  // how the refusal begins; empty: installed
    };
    const char *const changed = "changed, replaced or linked while its copy was made";
    const std::vector<row> rows = {
        {"unchanged", [](TempDir &) {}, ""},
        {"replaced by a new file",
         [](TempDir &d) {
             d.write("new.mp3", "the user's new song");
             std::filesystem::rename(d.file("new.mp3"), d.file("song.mp3"));
         },
         changed},
#ifndef _WIN32  // links to files need a privilege there that tests do not have
        {"swapped for a link to another file",
         [](TempDir &d) {
             std::filesystem::remove(d.file("song.mp3"));
             std::filesystem::create_symlink(d.file("other.mp3"), d.file("song.mp3"));
         },
         changed},
#endif
        {"written to", [](TempDir &d) { d.write("song.mp3", "old song, longer now"); }, changed},
        {"edited in place, same size, its modification time set back",
         [](TempDir &d) {
             const std::string song = d.file("song.mp3");
             const auto written = std::filesystem::last_write_time(song);
             const std::int64_t modified = fileStampOf(song).modifiedNs;
             // The change time moves with the system's coarse clock: the
             // edit comes once that clock has passed the file's making.
             const std::int64_t made = fileStampOf(song).changedNs;
             const std::string probe = d.file("probe");
             ASSERT_TRUE(testsupport::waitUntil([&] {
                 d.write("probe", "tick");
                 return fileStampOf(probe).changedNs > made;
             }));
             d.write("song.mp3", "new song");
             std::filesystem::last_write_time(song, written);
             ASSERT_EQ(fileStampOf(song).modifiedNs, modified);
         },
         changed},
        {"given a second name",
         [](TempDir &d) { std::filesystem::create_hard_link(d.file("song.mp3"), d.file("second.mp3")); },
         "has 2 names (hard links)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TempDir d;
        const std::string song = d.write("song.mp3", "old song");
        // A whole second, so that setting it back restores it exactly where
        // the C library sets file times in seconds (Windows).
        std::filesystem::last_write_time(
            song, std::chrono::time_point_cast<std::chrono::seconds>(std::filesystem::last_write_time(song)));
        d.write("other.mp3", "another song");
        const std::string copy = d.write("copy.mp3", "tagged copy");
        const fileStamp checked = fileStampOf(song);
        r.meanwhile(d);
        const std::string now = testsupport::readFile(song);
        if (std::string(r.refusal).empty()) {
            EXPECT_NO_THROW(copyOverUsersFile(copy, song, checked));
            EXPECT_EQ(testsupport::readFile(song), "tagged copy");
        } else {
            try {
                copyOverUsersFile(copy, song, checked);
                ADD_FAILURE() << "installed";
            } catch (const fileReplaceError &e) {
                EXPECT_NE(std::string(e.what()).find(r.refusal), std::string::npos) << e.what();
            }
            EXPECT_EQ(testsupport::readFile(song), now);
            EXPECT_EQ(testsupport::readFile(d.file("other.mp3")), "another song");
        }
        // No temporary file is left beside it.
        for (const auto &entry : std::filesystem::directory_iterator(d.path()))
            EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
    }
}

#ifndef _WIN32
// A file dated past what 64 bits of nanoseconds hold (the year 2262) is
// still told apart from itself changed: its stamp does not overflow.
TEST(fileReplacer, FilesDatedFarAheadAreCheckedAsAnyOther)
{
    TempDir d;
    const std::string song = d.write("song.mp3", "old song");
    const std::string copy = d.write("copy.mp3", "tagged copy");
    ASSERT_EQ(testsupport::runCommand("touch -d '2400-01-01 12:00' '" + song + "'").exitCode, 0);
    const fileStamp checked = fileStampOf(song);
    EXPECT_TRUE(fileStampOf(song) == checked);
    EXPECT_NO_THROW(copyOverUsersFile(copy, song, checked));
    EXPECT_EQ(testsupport::readFile(song), "tagged copy");

    ASSERT_EQ(testsupport::runCommand("touch -d '2400-01-01 12:00' '" + song + "'").exitCode, 0);
    const fileStamp again = fileStampOf(song);
    d.write("song.mp3", "new song");
    ASSERT_EQ(testsupport::runCommand("touch -d '2400-01-01 12:00' '" + song + "'").exitCode, 0);
    EXPECT_THROW(copyOverUsersFile(copy, song, again), fileReplaceError);
    EXPECT_EQ(testsupport::readFile(song), "new song");
}
#endif

} // namespace
