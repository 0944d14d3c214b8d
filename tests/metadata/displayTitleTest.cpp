// Display titles from the displaymetadatapattern option.

#include <gtest/gtest.h>

#include "config/config.h"
#include "metadata/displayTitle.h"

namespace {

// Each case sets the displaymetadatapattern option to pattern and expects that result from the
// given artist and name; album, year and genre are always "Alb", "2011" and "Rock".
struct titleCase {
    const char *pattern;
    const char *artist;
    const char *name;
    const char *expected;
};

TEST(displayTitle, PatternExpansion)
{
    // Bracketed parts appear only when their field is non-empty: with artist "" the pattern "%N[
    // by %R]" gives "". "%t" becomes "N/A".
    const titleCase cases[] = {
        {"%R[ - ]%N", "Art", "Song", "Art - Song"},
        {"%R[ - ]%N", "", "Song", "Song"},
        {"%N[ (%R)]", "Art", "Song", "Song (Art)"},
        {"%N[ by %R]", "", "", ""},
        {"[x]%N", "Art", "Song", "Song"},   // nothing written yet counts as empty
        {"100%% %N", "", "Song", "100% Song"},
        {"%x%N%", "", "Song", "xSong"},      // unknown field letter and a trailing percent
        {"%A|%Y|%G|%N", "", "Song", "Alb|2011|Rock|Song"},
        {"%t - %N", "", "Song", "N/A - Song"},
        {"R%R", "Art", "", "RArt"},
    };
    for (const titleCase &c : cases) {
        // Each case overwrites the shared global option, so one case's pattern never carries into
        // the next.
        gConfig.findOption("displaymetadatapattern")->assign(0, c.pattern);
        EXPECT_EQ(formatDisplayTitle(c.artist, "Alb", c.name, "2011", "Rock").toStdString(), c.expected)
            << c.pattern;
    }
    // Runs after the loop so later tests do not inherit the last case's pattern.
    gConfig.resetAll();
}

} // namespace
