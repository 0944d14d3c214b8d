// A copy goes over a user's file only while the path still names the very
// file that was checked: one replaced, swapped for a link, written to or
// given a second name since is left as it is.

#include "foundation/fileReplacer.h"

#include "support/testSupport.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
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

#ifdef _WIN32
// The names and contents of the files in a folder, less the hidden ones
// (the temporary file of a copy).
std::map<std::string, std::string> userFiles(const TempDir &d)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(d.path()))
        if (entry.path().filename().string()[0] != '.')
            files[entry.path().filename().string()] = testsupport::readFile(entry.path().string());
    return files;
}

// The copy comes from a pipe that the test feeds, so the user's file can be
// changed while its copy is being written: what the user did then stays,
// and the copy is not put in its place.
TEST(fileReplacer, UsersFileChangedWhileItsCopyIsWrittenIsLeftAsTheUserLeftIt)
{
    struct row {
        const char *what;
        std::function<void(TempDir &)> meanwhile;
        const char *refusal;  // part of the refusal
    };
    const std::vector<row> rows = {
        {"replaced by a new file",
         [](TempDir &d) {
             d.write("new.mp3", "the user's new song");
             std::filesystem::rename(d.file("new.mp3"), d.file("song.mp3"));
         },
         "changed, replaced or linked while its copy was made"},
        {"written to", [](TempDir &d) { d.write("song.mp3", "old song, longer now"); },
         "changed, replaced or linked while its copy was made"},
        {"removed", [](TempDir &d) { std::filesystem::remove(d.file("song.mp3")); }, "No such file"},
        {"moved away", [](TempDir &d) { std::filesystem::rename(d.file("song.mp3"), d.file("kept.mp3")); },
         "No such file"},
        {"given a second name",
         [](TempDir &d) { std::filesystem::create_hard_link(d.file("song.mp3"), d.file("second.mp3")); },
         "has 2 names (hard links)"},
        {"made read-only",
         [](TempDir &d) {
             std::filesystem::permissions(d.file("song.mp3"), std::filesystem::perms::owner_write,
                                          std::filesystem::perm_options::remove);
         },
         "Could not"},
    };
    int number = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        TempDir d;
        const std::string song = d.write("song.mp3", "old song");
        const fileStamp checked = fileStampOf(song);
        const std::string pipeName =
            "\\\\.\\pipe\\orvid-copy-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++number);
        const HANDLE pipe = ::CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                               PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        std::string refusal;
        bool installed = false;
        std::thread copier([&] {
            try {
                copyOverUsersFile(pipeName, song, checked);
                installed = true;
            } catch (const fileReplaceError &e) {
                refusal = e.what();
            }
        });
        // Once the copier reads the pipe, its first look at the file is
        // behind it.
        OVERLAPPED connect{};
        connect.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        bool connected = ::ConnectNamedPipe(pipe, &connect) != 0 || ::GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected && ::GetLastError() == ERROR_IO_PENDING)
            connected = ::WaitForSingleObject(connect.hEvent, 60000) == WAIT_OBJECT_0;
        std::map<std::string, std::string> left;  // what the user left, by name
        if (connected) {
            r.meanwhile(d);
            left = userFiles(d);
            const char tagged[] = "tagged copy";
            OVERLAPPED write{};
            write.hEvent = connect.hEvent;
            ::ResetEvent(write.hEvent);
            DWORD written = 0;
            if (!::WriteFile(pipe, tagged, sizeof tagged - 1, nullptr, &write) && ::GetLastError() == ERROR_IO_PENDING)
                ::WaitForSingleObject(write.hEvent, 60000);
            (void)::GetOverlappedResult(pipe, &write, &written, FALSE);
            ::FlushFileBuffers(pipe);
        }
        ::CloseHandle(pipe);
        copier.join();
        ::CloseHandle(connect.hEvent);
        ASSERT_TRUE(connected);
        EXPECT_FALSE(installed);
        EXPECT_NE(refusal.find(r.refusal), std::string::npos) << refusal;
        // Every file as the user left it, and no temporary file beside them.
        EXPECT_EQ(userFiles(d), left);
        for (const auto &entry : std::filesystem::directory_iterator(d.path())) {
            EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add);
        }
    }
}
#endif

} // namespace
