// The compact entry list the playlist manager keeps for each playlist.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/songList.h"

namespace {

std::vector<std::string> texts(const songList &list)
{
    std::vector<std::string> out;
    for (const songFile &entry : list) {
        out.push_back(entry.path.toStdString());
    }
    return out;
}

// Paths come back byte for byte, whatever they hold, and a copy (the cache
// handing out the master's entries) keeps what it held when the list it
// came from grows on.
TEST(songList, EntriesReadBackAndCopiesKeepTheirEntries)
{
    const std::vector<std::string> paths = {"/music/a.mp3", std::string("n\0ul", 4), "#!remote command", "x"};
    songList list;
    EXPECT_TRUE(list.empty());
    for (const std::string &path : paths) {
        list.add(path);
    }
    const songList copy = list;
    list.add("/music/later.mp3");
    list.shrinkToFit();

    EXPECT_EQ(texts(copy), paths);
    std::vector<std::string> grown = paths;
    grown.push_back("/music/later.mp3");
    EXPECT_EQ(texts(list), grown);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[1].path.toStdString(), paths[1]);
    EXPECT_FALSE(list[0].loaded);
}

// What a new read of a list adds to an earlier one: the new files in the
// new read's order, byte for byte and each once, without commands or
// anything the earlier read held (wherever it stood), and nothing at all
// against a copy.
TEST(songList, FilesNotInAnEarlierReadAreTheNewFilesInOrder)
{
    const auto make = [](const std::vector<std::string> &paths) {
        songList list;
        for (const std::string &path : paths) {
            list.add(path);
        }
        return list;
    };
    const songList before = make({"/m/c.mp3", "/m/a.mp3", std::string("/m/n\0ul", 7), "/m/b.mp3"});
    const songList after = make({"/m/a.mp3", "/m/z.mp3", "#!pick", "/m/b.mp3", std::string("/m/n\0ul.mp3", 11),
                                 "/m/a.mp", "/m/c.mp3", "/m/z.mp3", "/m/y.mp3"});
    EXPECT_EQ(texts(after.filesNotIn(before)),
              (std::vector<std::string>{"/m/z.mp3", std::string("/m/n\0ul.mp3", 11), "/m/a.mp", "/m/y.mp3"}));
    EXPECT_EQ(texts(after.filesNotIn(songList())).size(), 7u);
    EXPECT_TRUE(songList().filesNotIn(before).empty());
    const songList copy = after;
    EXPECT_TRUE(copy.filesNotIn(after).empty());
    EXPECT_TRUE(before.filesNotIn(make({"/m/b.mp3", "/m/a.mp3", std::string("/m/n\0ul", 7), "/m/c.mp3"})).empty());
}

} // namespace
