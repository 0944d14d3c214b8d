// The formatting behind the program's printf: one information line, the
// formatted length, and a bound on long texts.

#include "app/logPrintf.h"
#include "support/logCapture.h"

#include <gtest/gtest.h>

namespace {

int logPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = logPrintfV(format, args);
    va_end(args);
    return n;
}

} // namespace

TEST(logPrintf, formatsOneInformationLineAndReturnsItsLength)
{
    testsupport::LogCapture log;
    EXPECT_EQ(logPrintf("%d items", 3), 7);
    EXPECT_EQ(logPrintf("two\nlines\n"), 10);
    log.flush();
    const std::vector<std::string> expected = {"I\tmsg:3 items", "I\tmsg:two\nlines\n"};
    EXPECT_EQ(log.lines(), expected);
}

TEST(logPrintf, aLongTextIsCutAtTheBufferWithoutOverflow)
{
    testsupport::LogCapture log;
    const std::string longText(5000, 'y');
    EXPECT_EQ(logPrintf("%s", longText.c_str()), 5000);
    log.flush();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "I\tmsg:" + std::string(logPrintfBufferBytes - 1, 'y'));
}
