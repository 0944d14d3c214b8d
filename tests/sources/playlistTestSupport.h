#pragma once
// Helpers of the playlist tests: options set for one test, song files made
// in a temporary folder, and a manager's song paths read in order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "foundation/fileUtils.h"
#include "sources/playlistManager.h"
#include "support/testSupport.h"

namespace playlisttest {

// Sets options for one test and puts every option back to its default at
// the end.
class options {
public:
    options() = default;
    ~options() { gConfig.resetAll(); }
    options(const options &) = delete;
    options &operator=(const options &) = delete;

    options &set(const std::string &key, const std::string &value)
    {
        const optionEntry *row = gConfig.findOption(key);
        if (!row) {
            ADD_FAILURE() << "no option " << key;
            return *this;
        }
        row->assign(0, value);
        return *this;
    }
};

// Creates empty files of the given names in the folder and returns their
// full paths.
inline std::vector<std::string> makeSongs(const testsupport::TempDir &dir, const std::vector<std::string> &names)
{
    std::vector<std::string> paths;
    for (const std::string &name : names) {
        paths.push_back(dir.write(name, ""));
    }
    return paths;
}

// The lines joined by "\n", with a final line end.
inline std::string lines(const std::vector<std::string> &items, const std::string &end = "\n")
{
    std::string text;
    for (const std::string &item : items) {
        text += item + end;
    }
    return text;
}

inline std::vector<std::string> paths(const songList &entries)
{
    std::vector<std::string> out;
    for (const songFile &entry : entries) {
        out.push_back(entry.path.toStdString());
    }
    return out;
}

inline std::vector<std::string> paths(const std::vector<songFile> &entries)
{
    std::vector<std::string> out;
    for (const songFile &entry : entries) {
        out.push_back(entry.path.toStdString());
    }
    return out;
}

// The songs of the next count sets.
inline std::vector<std::string> playSongs(playlistManager &manager, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(manager.nextSong().m_song.path.toStdString());
    }
    return out;
}

} // namespace playlisttest
