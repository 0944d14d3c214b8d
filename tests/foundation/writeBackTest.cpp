// Writing back a file people edit too: the old file's owner, group and mode
// stay (a line says so when the owner cannot be kept), a file that holds what
// was read is left as it is when the program has no change of its own, and
// a refused write keeps one copy of the same text beside the file.

#include "foundation/writeBack.h"

#include "support/logCapture.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

namespace {

using testsupport::TempDir;

const writeBackWords words{"[TEST]", "test file", "the program's text"};

#ifndef _WIN32
// In a child process, as the user nobody: writes over file (owned by another
// user), which keeps its mode but not its owner; 0 when the write says so in
// its line.
int writeAsAnotherUser(const std::string &file)
{
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 10;
    int status = 0;
    testsupport::LogCapture log;
    writeBackGuard own;
    own.read(file, "written\n");
    if (!writeBack(own, file, "as nobody\n", 0600, 1024, words))
        status |= 1;
    log.flush();
    if (!log.contains("W\tmsg:[TEST] The test file " + file +
                      " was written, but could not keep its owner and group: it now belongs to the station's "
                      "user (its mode is kept)"))
        status |= 2;
    return status;
}
#endif

TEST(writeBack, TheFileKeepsItsOwnerGroupAndModeAndANewOneIsTheOwners)
{
    if (testsupport::windowsBuild)
        GTEST_SKIP() << "Windows files have no owner, group or permission bits";
#ifndef _WIN32
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    TempDir dir;
    const std::string file = dir.write("station.conf", "read\n");
    ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    writeBackGuard guard;
    guard.read(file, "read\n");
    {
        testsupport::LogCapture log;
        ASSERT_TRUE(writeBack(guard, file, "written\n", 0600, 1024, words));
        log.flush();
        EXPECT_EQ(log.count("[TEST]"), 0u);
    }
    EXPECT_EQ(testsupport::readFile(file), "written\n");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    writeBackGuard fresh;
    const std::string made = dir.file("new.conf");
    ASSERT_TRUE(writeBack(fresh, made, "new\n", 0600, 1024, words));
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A program that may not give the file to its owner writes it as its
    // own and says so. (A child process as another user: root may give
    // files to anyone.)
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);  // read by the program to compare
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(writeAsAnotherUser(file));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(testsupport::readFile(file), "as nobody\n");
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
}

// What was read, unchanged, is left as it is while the program's text is the
// same as it was at the read: the person's layout and comments stay.
TEST(writeBack, AnUnchangedFileIsLeftAsItIsWithoutChangesOfTheProgramsOwn)
{
    TempDir dir;
    const std::string read = "# a comment\nkey=value\n";
    const std::string file = dir.write("station.conf", read);
    writeBackGuard guard;
    guard.read(file, read);
    guard.ownTextNow("key=value\n");
    testsupport::LogCapture log;
    EXPECT_TRUE(writeBack(guard, file, "key=value\n", 0600, 1024, words));
    EXPECT_EQ(testsupport::readFile(file), read);
    EXPECT_TRUE(writeBack(guard, file, "key=other\n", 0600, 1024, words));
    EXPECT_EQ(testsupport::readFile(file), "key=other\n");
    log.flush();
    EXPECT_EQ(log.count("[TEST]"), 0u);
}

// Refused writes keep one copy of each text in a row: the same text as the
// newest copy makes none, and the line names the copy that holds it.
TEST(writeBack, ARefusedWriteKeepsOneCopyOfTheSameText)
{
    TempDir dir;
    const std::string file = dir.write("station.conf", "read\n");
    writeBackGuard guard;
    guard.read(file, "read\n");
    guard.ownTextNow("read\n");
    testsupport::editKeepingTime(file, "edited\n");
    const struct {
        const char *text;
        const char *copy;  // the copy that holds it after the write
        bool made;
    } writes[] = {
        {"first\n", ".unsaved", true},
        {"first\n", ".unsaved", false},
        {"second\n", ".unsaved-2", true},
        {"second\n", ".unsaved-2", false},
        {"first\n", ".unsaved-3", true},
    };
    for (const auto &w : writes) {
        SCOPED_TRACE(std::string(w.text) + w.copy);
        testsupport::LogCapture log;
        EXPECT_FALSE(writeBack(guard, file, w.text, 0600, 1024, words));
        log.flush();
        const std::string copy = file + w.copy;
        EXPECT_TRUE(log.contains("[TEST] Not writing the test file " + ZEV_logger::cleanLogText(file) +
                                 ": it was changed since the station read it, and what it holds is kept for the "
                                 "next start to load; the program's text " +
                                 (w.made ? "is kept in " : "is already kept, the same, in ") +
                                 ZEV_logger::cleanLogText(copy)))
            << testsupport::readFileOrEmpty(copy);
        EXPECT_EQ(testsupport::readFile(copy), w.text);
        EXPECT_FALSE(std::filesystem::exists(file + ".unsaved-4"));
    }
    EXPECT_EQ(testsupport::readFile(file), "edited\n");
}

} // namespace
