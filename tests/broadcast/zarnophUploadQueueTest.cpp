// The Zarnoph sender's upload queue without a connection: the steps it gives
// for clear requests and files, what it keeps after the server has a file,
// what a refusal or a bad file costs, and what a reconnect sends again.

#include "broadcast/baseBroadcaster.h"
#include "broadcast/zarnophUploadQueue.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using step = zarnophUploadQueue::step;
constexpr int intro = baseBroadcaster::introFile;
constexpr int backup = baseBroadcaster::backupFile;

// Writes the temporary file and opens it as the converter hands it over.
FILE *tempFile(const testsupport::TempDir &dir, const std::string &name, const std::string &bytes)
{
    return std::fopen(dir.write(name, bytes).c_str(), "rb");
}

bool exists(const std::string &path)
{
    return std::filesystem::exists(std::filesystem::u8path(path));
}

// Takes the steps of one whole file: its announcement, then its chunks.
std::string uploadWhole(zarnophUploadQueue &queue, int type, std::size_t maxChunk)
{
    const step announce = queue.next(maxChunk);
    EXPECT_EQ(announce.what, step::kind::announce);
    EXPECT_EQ(announce.type, type);
    std::string sent;
    for (;;) {
        const step chunk = queue.next(maxChunk);
        EXPECT_EQ(chunk.what, step::kind::chunk);
        if (chunk.what != step::kind::chunk)
            return sent;
        EXPECT_LE(chunk.data.size(), maxChunk);
        sent += chunk.data;
        if (chunk.last)
            break;
    }
    EXPECT_EQ(static_cast<int64_t>(sent.size()), announce.length);
    return sent;
}

} // namespace

TEST(zarnophUploadQueue, filesGoInChunksAndAReconnectSendsWhatTheServerHadAgainIntroFirst)
{
    testsupport::TempDir dir;
    zarnophUploadQueue queue("[ZARN2] 1 ");
    EXPECT_FALSE(queue.pending());
    EXPECT_EQ(queue.next(4).what, step::kind::none);

    const std::string backupBytes = "0123456789";
    queue.add(tempFile(dir, "backup.tmp", backupBytes), dir.file("backup.tmp"), backup);
    queue.add(tempFile(dir, "intro.tmp", "abc"), dir.file("intro.tmp"), intro);
    EXPECT_TRUE(queue.pending());
    EXPECT_EQ(uploadWhole(queue, backup, 4), backupBytes);
    EXPECT_EQ(uploadWhole(queue, intro, 4), "abc");
    EXPECT_FALSE(queue.pending());
    // The server has both: their files stay until a newer one replaces them.
    EXPECT_TRUE(exists(dir.file("backup.tmp")));

    // Halfway through a newer backup the connection drops: it starts again
    // behind the two files the server had, intro first.
    queue.add(tempFile(dir, "backup2.tmp", "XYZ"), dir.file("backup2.tmp"), backup);
    EXPECT_EQ(queue.next(2).what, step::kind::announce);
    EXPECT_EQ(queue.next(2).data, "XY");
    queue.requeueAll();
    EXPECT_EQ(uploadWhole(queue, intro, 100), "abc");
    EXPECT_EQ(uploadWhole(queue, backup, 100), backupBytes);
    EXPECT_EQ(uploadWhole(queue, backup, 100), "XYZ");
    // The newer backup replaced the older one on the server.
    EXPECT_FALSE(exists(dir.file("backup.tmp")));
    EXPECT_TRUE(exists(dir.file("backup2.tmp")));
}

TEST(zarnophUploadQueue, aClearIsRecordedAtOnceAndARefusalOrABadFileCostsOnlyThatFile)
{
    testsupport::TempDir dir;
    {
        zarnophUploadQueue queue("[ZARN2] 1 ");
        queue.addClear(intro);
        queue.add(tempFile(dir, "refused.tmp", "abc"), dir.file("refused.tmp"), backup);
        queue.add(tempFile(dir, "empty.tmp", ""), dir.file("empty.tmp"), intro);
        queue.add(tempFile(dir, "odd.tmp", "abc"), dir.file("odd.tmp"), 7);
        queue.add(tempFile(dir, "kept.tmp", "kept"), dir.file("kept.tmp"), backup);

        const step clear = queue.next(100);
        EXPECT_EQ(clear.what, step::kind::clear);
        EXPECT_EQ(clear.type, intro);
        // The server refusing the clear leaves the next file queued.
        queue.refused();
        EXPECT_EQ(queue.next(100).what, step::kind::announce);
        queue.refused();
        EXPECT_FALSE(exists(dir.file("refused.tmp")));

        EXPECT_THROW(
            {
                try {
                    queue.next(100);
                } catch (const std::runtime_error &e) {
                    EXPECT_EQ(std::string(e.what()), "Length of file " + dir.file("empty.tmp") + " is zero");
                    throw;
                }
            },
            std::runtime_error);
        EXPECT_FALSE(exists(dir.file("empty.tmp")));
        EXPECT_THROW(queue.next(100), std::runtime_error);  // "Unknown special file type 7"
        EXPECT_FALSE(exists(dir.file("odd.tmp")));
        EXPECT_EQ(uploadWhole(queue, backup, 100), "kept");

        // A reconnect sends the clear again, ahead of the file.
        queue.requeueAll();
        EXPECT_EQ(queue.next(100).what, step::kind::clear);
        EXPECT_EQ(uploadWhole(queue, backup, 100), "kept");
    }
    // The queue takes the files it holds with it.
    EXPECT_FALSE(exists(dir.file("kept.tmp")));
}

TEST(zarnophUploadQueue, typeNamesAreIntroAndBackup)
{
    EXPECT_EQ(zarnophUploadQueue::typeName(intro), "intro");
    EXPECT_EQ(zarnophUploadQueue::typeName(backup), "backup");
    EXPECT_THROW(zarnophUploadQueue::typeName(2), std::runtime_error);
}
