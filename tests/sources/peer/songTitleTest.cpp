// Song titles from real tags and from file names.

#include <gtest/gtest.h>

#include "audio/nextSongSet.h"
#include "sources/playlistTestSupport.h"
#include "support/testSupport.h"

namespace {

// Builds a short tone with sox, encodes it with lame into an MP3 whose title tag holds XML-special
// characters, and checks that the song's extension XML carries "artist - title" with those
// characters escaped. It then checks that setting usemetadata to 0 makes the display title fall
// back to the file name without its extension. The test is skipped when either tool is missing.
TEST(songTitle, TagsOrFileNameByTheUseMetadataOption)
{
    if (!testsupport::haveTool("sox") || !testsupport::haveTool("lame")) {
        GTEST_SKIP() << "sox and lame are needed";
    }
    testsupport::TempDir dir;
    const std::string wav = dir.file("tone.wav");
    const std::string mp3 = dir.file("Some File.mp3");
    ASSERT_EQ(testsupport::runCommand("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 0.3 sine 440").exitCode, 0);
    ASSERT_EQ(testsupport::runCommand("lame --quiet --tt 'Rock & <Roll>' --ta 'The Band' --tl Album '" + wav +
                                      "' '" + mp3 + "'")
                  .exitCode,
              0);

    playlisttest::options opt;
    opt.set("nextlookahead", "1");
    nextSongSet set;
    set.m_song = songFile(mp3);
    EXPECT_EQ(songExtensionXML(set).toStdString(),
              "<extension>\n\t<title seq=\"1\">The Band - Rock &amp; &lt;Roll&gt;</title>\n</extension>\n");

    opt.set("usemetadata", "0");
    EXPECT_EQ(songDisplayTitle(set.m_song).toStdString(), "Some File");
}

} // namespace
