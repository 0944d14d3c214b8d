/*
 * Implements the API's XML helpers. validSequence checks one UTF-8 sequence; cleanText uses it to
 * replace bad bytes with U+FFFD and to drop the control bytes XML 1.0 forbids, and both the plain
 * escape and the HTML escape build on cleanText. The strict escape only drops those control bytes
 * before escapeXMLString. The element builders wrap an escaped value in tags, picking the rule by
 * the value's type.
 */
#include "web/apiXml.h"

#include "foundation/textUtils.h"

const std::string apiXmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

namespace {

bool forbiddenInXml(unsigned char c)
{
    // Tab, line feed and carriage return are the only bytes below 0x20 that XML 1.0 allows.
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// The length of the well-formed UTF-8 sequence at text[i] of a character XML
// may carry, or 0.
std::size_t validSequence(const unsigned char *text, std::size_t size, std::size_t i)
{
    const unsigned char c = text[i];
    if (c < 0x80)
        return 1;
    std::size_t length;
    uint32_t code;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and up would pass U+10FFFF,
    // so such lead bytes are refused at once.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text counts as invalid.
    if (size - i < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((text[i + k] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (text[i + k] & 0x3F);
    }
    // Overlong forms are refused by the least code each length may carry: E0 80 80 decodes to 0,
    // below 0x800, so 0 is returned; surrogates, U+FFFE and U+FFFF are refused too.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
        code == 0xFFFF)
        return 0;
    return length;
}

} // namespace

namespace {

// Invalid UTF-8 as U+FFFD, without the bytes XML 1.0 cannot carry.
uniString::utf8 cleanText(const uniString::utf8 &text)
{
    uniString::utf8 clean;
    clean.reserve(text.size());
    const unsigned char *bytes = text.data();
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = validSequence(bytes, text.size(), i);
        // A bad byte gives one U+FFFD and moves on by a single byte, so each stray continuation
        // byte after it gets its own U+FFFD.
        if (n == 0) {
            clean.append(u8"\uFFFD");
            ++i;
        } else {
            // Only single-byte characters can be forbidden controls, and those are dropped without
            // any replacement.
            if (n > 1 || !forbiddenInXml(bytes[i]))
                clean.append(bytes + i, n);
            i += n;
        }
    }
    return clean;
}

} // namespace

std::string apiEscapePlain(const uniString::utf8 &text)
{
    return cleanText(text).escapeXML().toStdString();
}

std::string htmlEscapeText(const uniString::utf8 &text)
{
    const uniString::utf8 clean = cleanText(text);
    std::string out;
    out.reserve(clean.size());
    for (const unsigned char c : clean) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += static_cast<char>(c);
    }
    return out;
}

std::string apiEscapeStrict(const std::string &text)
{
    std::string clean;
    clean.reserve(text.size());
    // Only control bytes are removed here; bytes from 128 up are left to escapeXMLString under the
    // strict rule.
    for (const char c : text)
        if (!forbiddenInXml(static_cast<unsigned char>(c)))
            clean += c;
    return escapeXMLString(clean);
}

const char *boolText(bool value)
{
    return value ? "1" : "0";
}

namespace {

std::string element(const std::string &name, const std::string &value)
{
    return "<" + name + ">" + value + "</" + name + ">";
}

} // namespace

std::string xmlBoolElement(const std::string &name, bool value)
{
    return element(name, boolText(value));
}

std::string xmlIntElement(const std::string &name, int value)
{
    return element(name, std::to_string(value));
}

std::string xmlTextElement(const std::string &name, const uniString::utf8 &value)
{
    return element(name, apiEscapePlain(value));
}

std::string xmlTextElement(const std::string &name, const std::string &value)
{
    return element(name, apiEscapeStrict(value));
}

std::string xmlTextElement(const std::string &name, const char *value)
{
    // A null pointer gives an empty element.
    return element(name, apiEscapeStrict(value == nullptr ? std::string() : std::string(value)));
}

std::string xmlIntLine(const std::string &name, int value)
{
    return xmlIntElement(name, value) + "\n";
}

std::string xmlTextLine(const std::string &name, const uniString::utf8 &value)
{
    return xmlTextElement(name, value) + "\n";
}
