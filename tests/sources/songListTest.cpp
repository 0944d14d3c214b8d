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

} // namespace
