#include "config/optionRule.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "foundation/textUtils.h"

namespace {

// The number in a decimal text as a whole; false when the text holds
// anything else.
bool readWhole(const std::string &text, long long &number)
{
    if (text.empty())
        return false;
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    number = std::strtoll(begin, &end, 10);
    return end != begin && *end == '\0' && errno == 0;
}

// "8000", "-60", "0.5": the bounds as the option reference writes them.
std::string boundText(double bound)
{
    if (bound == std::floor(bound) && std::fabs(bound) < 1e15)
        return toString(static_cast<long long>(bound));
    return toString(bound);
}

std::string rangeText(const optionRule &rule)
{
    return boundText(rule.low) + " to " + boundText(rule.high);
}

} // namespace

std::string checkOptionValue(const optionRule &rule, uniString::utf8 &value)
{
    const std::string trimmed = stripWhitespace(value).toStdString();
    // The file keeps no white space at either end of a value: such a text or
    // path would come back as another one at the next start, and a number
    // written so is refused as well, rather than read as another value than
    // was sent.
    const char *const untrimmed = "takes no white space at either end, which the configuration file does not keep";
    switch (rule.what) {
    case optionRule::kind::text:
    case optionRule::kind::path:
    case optionRule::kind::readFile:
    case optionRule::kind::writeFolder:
    case optionRule::kind::logFile:
        if (trimmed.size() != value.size())
            return untrimmed;
        return std::string();
    case optionRule::kind::namePart:
        if (trimmed.size() != value.size())
            return untrimmed;
        // A part of a file name never names a folder: "/", "\" or ".."
        // would put the file outside the folder it belongs in.
        if (trimmed.find_first_of("/\\") != std::string::npos || trimmed.find("..") != std::string::npos)
            return "takes no \"/\", \"\\\" or \"..\": it is a part of a file name";
        return std::string();
    case optionRule::kind::encoder:
        if (trimmed == "mp3" || trimmed == "mpeg" || trimmed == "aac" || trimmed == "aacp") {
            value = uniString::utf8(trimmed);
            return std::string();
        }
        return "takes mp3, mpeg, aac or aacp";
    case optionRule::kind::integer: {
        if (trimmed.size() != value.size())
            return untrimmed;
        long long number = 0;
        if (readWhole(trimmed, number) && ((number >= rule.low && number <= rule.high) ||
                                           (rule.zeroForOff && number == 0))) {
            value = uniString::utf8(trimmed);
            return std::string();
        }
        if (rule.low == 0 && rule.high == 1)
            return "takes 0 or 1";
        return std::string(rule.zeroForOff ? "takes 0 or a whole number from " : "takes a whole number from ") +
               rangeText(rule);
    }
    case optionRule::kind::real: {
        if (trimmed.size() != value.size())
            return untrimmed;
        double number = 0;
        if (wholeDecimal(trimmed, number) && number >= rule.low && number <= rule.high) {
            value = uniString::utf8(trimmed);
            return std::string();
        }
        return "takes a decimal number from " + rangeText(rule);
    }
    }
    return std::string();
}

std::size_t keyDistance(const std::string &a, const std::string &b)
{
    // Optimal string alignment: the edit distance with swaps of neighbours.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

uniString::utf8 nearestKey(const uniString::utf8 &typed, const std::vector<uniString::utf8> &keys)
{
    const std::string t = typed.toStdString();
    // Comparing a long line with every key costs its length times theirs.
    if (t.empty() || t.size() > 64)
        return uniString::utf8();
    std::size_t best = 3;
    uniString::utf8 found;
    for (const uniString::utf8 &key : keys) {
        const std::size_t d = keyDistance(t, key.toStdString());
        if (d < best && d * 2 < t.size()) {
            best = d;
            found = key;
        }
    }
    return found;
}
