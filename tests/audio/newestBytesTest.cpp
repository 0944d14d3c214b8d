// The newest bytes of a live stream in a fixed ring: writes that wrap, that
// overflow it and that are larger than it keep the newest bytes in order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/newestBytes.h"

namespace {

std::string held(const newestBytes &ring)
{
    std::vector<char> out;
    ring.copyTo(out);
    return std::string(out.begin(), out.end());
}

} // namespace

TEST(newestBytes, keepsTheNewestBytesInOrderAcrossTheWrap)
{
    const struct {
        const char *what;
        std::vector<std::string> writes;
        std::string kept;
    } cases[] = {
        {"nothing", {}, ""},
        {"less than the ring", {"abc", "de"}, "abcde"},
        {"just the ring", {"abcd", "efgh"}, "abcdefgh"},
        {"one past the ring", {"abcdefgh", "i"}, "bcdefghi"},
        {"a write across the ring's end", {"abcdef", "ghij"}, "cdefghij"},
        {"wrapped twice", {"abcde", "fghij", "klmno"}, "hijklmno"},
        {"a write larger than the ring", {"ab", "cdefghijklm"}, "fghijklm"},
        {"small writes round and round", {"ab", "cd", "ef", "gh", "ij", "kl", "mn"}, "ghijklmn"},
    };
    for (const auto &c : cases) {
        newestBytes ring(8);
        for (const std::string &w : c.writes)
            ring.append(w.data(), w.size());
        EXPECT_EQ(held(ring), c.kept) << c.what;
        EXPECT_EQ(ring.size(), c.kept.size()) << c.what;
        // After a clear it starts again wherever its start stood.
        ring.clear();
        ring.append("xyz", 3);
        EXPECT_EQ(held(ring), "xyz") << c.what;
    }
}
