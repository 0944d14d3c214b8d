// Titles and XML forms made from file names, with their fallback to the bare
// file name when the pattern or the name is refused.

#include "metadata/metadata.h"

#include "support/logCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

std::string str(const uniString::utf8 &text) { return text.toStdString(); }

} // namespace

TEST(FilenameTitle, BareFileName) {
    const std::pair<const char *, const char *> cases[] = {
        {"C:\\music\\a.b.mp3", "a.b"},
        {"/music.d/track", "music"},  // the extension goes before the folder part
        {"/music/Song.mp3", "Song"},
        {"Song", "Song"},
        {"/music/", ""},
        {"c:x.mp3", "x"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str(metadata::bareFileName(c.first)), c.second) << c.first;
}

TEST(FilenameTitle, TitleFromFilename) {
    const struct {
        const char *name;
        const char *pattern;
        const char *title;
    } cases[] = {
        {"/music/Artist - Song.mp3", "*/%N.*", "Artist - Song"},
        {"/music/Artist - Song.mp3", "*/%R - %N.*", "Song"},
        {"/music/Artist - Song.mp3", "*/%R.*", "Artist - Song"},   // no title token: bare name
        {"Song.mp3", "*/%N.*", "Song"},                           // no match: bare name
        {"C:\\music\\a.b.mp3", "%N%", "a.b"},                     // bad pattern: bare name
        {"/m/   .mp3", "*/%N.*", "   "},                          // blank title: bare name kept as is
    };
    for (const auto &c : cases)
        EXPECT_EQ(str(metadata::titleFromFilename(c.name, c.pattern)), c.title) << c.name << " " << c.pattern;
}

TEST(FilenameTitle, RefusedPatternsAreLoggedOnce) {
    testsupport::LogCapture log;
    EXPECT_EQ(str(metadata::titleFromFilename("/m/x.mp3", "%q")), "x");
    metadata::filenameTo3902Xml("Song.mp3", "*/%N.*", "");
    log.flush();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "E\tmsg:Failure converting filename to metadata Unknown symbol %q",
                               "E\tmsg:Failure converting filename to metadata Premature end of data (*/)"}));
}

TEST(FilenameTitle, SongFormFromFileName) {
    EXPECT_EQ(str(metadata::filenameTo3901Xml("/m/Band - 1999 - Song & Co.mp3", "*/%R - %Y - %N.*")),
              "<metadata>\n\t<length>0</length>\n\t<song>\n"
              "\t\t<name>Song &amp; Co</name>\n"
              "\t\t<artist>Band</artist>\n"
              "\t\t<year>1999</year>\n"
              "\t</song>\n</metadata>\n");
    // A refused pattern: the bare name without indent or line end.
    EXPECT_EQ(str(metadata::filenameTo3901Xml("/m/A <b>.mp3", "[x")),
              "<metadata>\n\t<length>0</length>\n\t<song>\n"
              "<name>A &lt;b&gt;</name>\t</song>\n</metadata>\n");
    // A plain title passed as the file name with the pattern "%N".
    EXPECT_EQ(str(metadata::filenameTo3901Xml("Live from the studio", "%N")),
              "<metadata>\n\t<length>0</length>\n\t<song>\n"
              "\t\t<name>Live from the studio</name>\n"
              "\t</song>\n</metadata>\n");
}

TEST(FilenameTitle, FrameFormFromFileName) {
    EXPECT_EQ(str(metadata::filenameTo3902Xml("/m/Band - Song.mp3", "*/%R - %N.*", "<extension/>")),
              declaration + "<metadata>\n<TIT2>Song</TIT2>\n<TPE1>Band</TPE1>\n<extension/></metadata>\n");
    EXPECT_EQ(str(metadata::filenameTo3902Xml("Song.mp3", "*/%N.*", "")),
              declaration + "<metadata>\n<TIT2>Song</TIT2>\n</metadata>\n");
    EXPECT_EQ(str(metadata::filenameTo3902Xml("/m/\"q\".mp3", "*/%N.*", "")),
              declaration + "<metadata>\n<TIT2>&quot;q&quot;</TIT2>\n</metadata>\n");
}
