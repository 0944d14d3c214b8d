/*
 * Turns one raw line into a configLine: it trims line ends and leading blanks, skips blank and
 * comment lines, splits key from value at the first "=", drops a leading byte-order mark, and
 * splits "name_N" into a name and a wide instance number.
 */
#include "config/configLine.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/textUtils.h"

namespace {

const char byteOrderMark[] = "\xEF\xBB\xBF";

// atoi's reading of a number, without its wrap at 32 bits: strtoll saturates,
// so a huge number stays huge.
std::int64_t readInstance(const uniString::utf8 &piece)
{
    const std::string text = stripWhitespace(piece).toStdString();
    // Only leading digits count: " 7x " reads as 7, and text without digits reads as 0.
    return std::strtoll(text.c_str(), nullptr, 10);
}

} // namespace

configLine parseConfigLine(const char *raw)
{
    configLine line;
    std::size_t end = std::strlen(raw);
    while (end > 0 && (raw[end - 1] == '\r' || raw[end - 1] == '\n'))
        --end;
    std::size_t start = 0;
    while (start < end && (raw[start] == ' ' || raw[start] == '\t'))
        ++start;
    if (start == end || raw[start] == '#' || raw[start] == ';' || raw[start] == '[')
        return line;

    std::size_t separator = start;
    while (separator < end && raw[separator] != '=' && raw[separator] != '\r')
        ++separator;
    if (separator == end) {
        line.what = configLine::kind::noSeparator;
        return line;
    }
    line.what = configLine::kind::statement;

    uniString::utf8 keyText(raw + start, separator - start);
    // A size above 2 means at least three bytes, so the three-byte compare stays inside the key.
    if (keyText.size() > 2 && keyText.compare(0, 3, uniString::utf8(byteOrderMark)) == 0)
        keyText.erase(0, 3);
    line.keyAsWritten = keyText;

    if (keyText.find('_') == uniString::utf8::npos) {
        line.nameAsWritten = keyText;
    } else {
        const std::vector<uniString::utf8> pieces = tokenize(keyText, static_cast<unsigned char>('_'));
        line.hasInstance = true;
        line.nameAsWritten = pieces.empty() ? uniString::utf8() : pieces[0];
        // Example: "djlogin_3" gives name "djlogin" and instance 3; with no piece after the
        // underscore the instance is 0.
        line.instance = pieces.size() > 1 ? readInstance(pieces[1]) : 0;
    }
    line.key = toLower(stripWhitespace(line.nameAsWritten));
    // The separator lies before end here, so the value's length never goes below zero.
    line.value = stripWhitespace(uniString::utf8(raw + separator + 1, end - separator - 1));
    return line;
}
