// The Windows bodies the playlist side uses (run under wine): commands of
// remote playlist entries, new recording and playlist files, moves of
// priority playlists and the wake-up channel of the servers' poll loops.

#include "foundation/fileUtils.h"
#include "foundation/socketOps.h"
#include "foundation/socketSystem.h"
#include "sources/remoteApp.h"

#include <gtest/gtest.h>

#include <io.h>

#include <cerrno>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;

std::string thrownText(const std::string &command, int32_t timeoutMs) {
    try {
        runRemoteApp(command, timeoutMs);
    } catch (const std::exception &e) {
        return e.what();
    }
    return "nothing thrown";
}

TEST(windowsRemoteApp, OutputExitCodesAndTimeOut) {
    EXPECT_EQ(runRemoteApp("echo hello"), "hello\r\n");
    EXPECT_EQ(runRemoteApp("echo 0123456789", 30000, 4), "0123");
    EXPECT_EQ(thrownText("exit 3", 30000), "runRemoteApp WEXITSTATUS() == 3 [exit 3]");
    const std::string waiting = "ping -n 60 127.0.0.1";
    EXPECT_EQ(thrownText(waiting, 1000), "runRemoteApp timed out after 1 seconds [" + waiting + "]");
}

TEST(windowsFiles, NewFilesMovesAndPlainFiles) {
    std::random_device seed;
    const fs::path dir = fs::temp_directory_path() / ("orvid-test-" + std::to_string(seed()));
    fs::create_directories(dir);
    const std::string base = dir.u8string() + "\\";

    const int fd = createNewFile(base + "dj_\xc3\xa9t\xc3\xa9.mp3");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::_write(fd, "ab", 2), 2);
    ::_close(fd);
    EXPECT_EQ(createNewFile(base + "dj_\xc3\xa9t\xc3\xa9.mp3"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(isPlainFile(base + "dj_\xc3\xa9t\xc3\xa9.mp3"));
    EXPECT_FALSE(isPlainFile(base));
    EXPECT_FALSE(isPlainFile(base + "missing"));

    // A move replaces the file at the target.
    const int other = createNewFile(base + "archived.lst");
    ASSERT_GE(other, 0);
    ::_close(other);
    ASSERT_TRUE(moveFile(base + "dj_\xc3\xa9t\xc3\xa9.mp3", base + "archived.lst"));
    EXPECT_EQ(fileSize(uniString::utf8(base + "archived.lst")), 2);
    EXPECT_FALSE(fileExists(uniString::utf8(base + "dj_\xc3\xa9t\xc3\xa9.mp3")));
    EXPECT_FALSE(moveFile(base + "missing", base + "archived.lst"));
    EXPECT_EQ(errno, ENOENT);

    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

TEST(windowsSockets, WakeChannelWakesAPoll) {
    ownedPipe channel;
    ASSERT_TRUE(channel.open(0));
    pollfd entry{channel.readEnd.get(), POLLIN, 0};
    EXPECT_EQ(socketOps::pollSockets(&entry, 1, 0), 0);
    ASSERT_TRUE(channel.wake());
    EXPECT_EQ(socketOps::pollSockets(&entry, 1, 30000), 1);
    char byte = 0;
    EXPECT_EQ(socketOps::receiveBytes(channel.readEnd.get(), &byte, 1), 1);
    // Empty again, and the read end never blocks.
    EXPECT_EQ(socketOps::receiveBytes(channel.readEnd.get(), &byte, 1), -1);
    EXPECT_TRUE(socketOps::wouldBlock(socketOps::lastErrorCode()));
}

} // namespace
