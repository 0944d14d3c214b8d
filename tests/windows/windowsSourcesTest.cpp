// The Windows bodies the playlist side uses (run under wine): playlist
// entries made whole by the Windows path rules, commands of remote playlist
// entries, new recording and playlist files, moves of
// priority playlists and the wake-up channel of the servers' poll loops.

#include "foundation/buffer.h"
#include "foundation/fileUtils.h"
#include "foundation/socketOps.h"
#include "foundation/socketSystem.h"
#include "metadata/filenameMetadata.h"
#include "sources/djMgr.h"
#include "sources/playlistManager.h"
#include "sources/remoteApp.h"
#include "support/testSupport.h"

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

std::string backslashed(std::string path) {
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// Entries in either slash come back with backslashes, so that the default
// title pattern "*\\%N.*" finds their names: relative ones behind the
// playlist's folder, a path from the drive's root on the playlist's drive.
TEST(windowsPlaylist, EntriesTakeTheWindowsPathRules) {
    testsupport::TempDir dir;
    const std::string folder = backslashed(dir.path()) + "\\";
    ASSERT_EQ(folder[1], ':');
    fs::create_directories(fs::u8path(folder + "sub"));
    dir.write("a.mp3", "");
    dir.write("sub/b.wav", "");
    const std::string list = dir.write("list.lst", "a.mp3\r\nsub/b.wav\r\n" + folder + "sub\\*.wav\r\n" +
                                                       folder.substr(2) + "a.mp3\r\n");
    playlistManager manager;
    std::vector<std::string> got;
    for (const songFile &song : manager.loadPlaylist(backslashed(list)))
        got.push_back(song.path.toStdString());
    const std::string a = folder + "a.mp3";
    const std::string b = folder + "sub\\b.wav";
    EXPECT_EQ(got, (std::vector<std::string>{a, b, b, a}));
    filenameMetadata title;
    title.setPattern("*\\%N.*");
    EXPECT_NO_THROW(title.parse(b));
    EXPECT_EQ(title["TIT2"], "b");
}

TEST(windowsRemoteApp, OutputExitCodesAndTimeOut) {
    EXPECT_EQ(runRemoteApp("echo hello"), "hello\r\n");
    // Output cut at the limit: the line the cut went into is no song's name.
    EXPECT_EQ(runRemoteApp("echo 0123456789", 30000, 4), "");
    EXPECT_EQ(runRemoteApp("echo ab& echo 0123456789", 30000, 6), "ab\r\n");
    EXPECT_EQ(thrownText("exit 3", 30000), "the command exited with status 3 [exit 3]");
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

namespace {

// The failure texts that name their function name it with its class here.
TEST(windowsTexts, FailureTextsNameTheirFunctionWithItsClass) {
    buffer<char, nullLock> single(1);
    EXPECT_EQ(testsupport::thrownText([&] { single.writeTHROW("ab", 2); }),
              "buffer<char,class nullLock>::writeTHROW overflow error.");
    buffer<char, ZEV_namespace::mutex> shared(1);
    EXPECT_EQ(testsupport::thrownText([&] { shared.writeTHROW("ab", 2); }),
              "buffer<char,class mutex>::writeTHROW overflow error.");
    djMgr dj;
    EXPECT_EQ(testsupport::thrownText([&] { dj.deleteDJ("ghost"); }), "djMgr::deleteDJ `ghost' does not exist.");
}

} // namespace
