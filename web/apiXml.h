#pragma once
// The XML texts of the admin API's replies: the declaration, the element
// builders and the two escaping rules.
//
// Both rules first drop the bytes XML 1.0 cannot carry (0x00-0x08, 0x0B,
// 0x0C, 0x0E-0x1F), so every reply is well-formed whatever a request or a
// file held:
//   - plain rule (uniString::utf8 values): invalid UTF-8 becomes U+FFFD, then
//     '&', '<', '>', '\'' and '"' become entities; other text passes as is;
//   - strict rule (std::string values): the five entities, and every byte
//     from 128 up becomes "&#NNN;".
// These rules belong to the API; the metadata writers keep
// uniString::utf8::escapeXML and escapeXMLString as they are.

#include <string>

#include "foundation/uniString.h"

// "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
extern const std::string apiXmlHeader;

std::string apiEscapePlain(const uniString::utf8 &text);
// The plain rule's cleaning, then only '&', '<' and '>' as entities: text
// in an HTML page's body, where quotes need none and a client that shows
// the page as text (a terminal) shows them as they are.
std::string htmlEscapeText(const uniString::utf8 &text);
std::string apiEscapeStrict(const std::string &text);

// "1" or "0".
const char *boolText(bool value);

// "<name>value</name>", no line end after it.
std::string xmlBoolElement(const std::string &name, bool value);
std::string xmlIntElement(const std::string &name, int value);
// Plain rule.
std::string xmlTextElement(const std::string &name, const uniString::utf8 &value);
// Strict rule.
std::string xmlTextElement(const std::string &name, const std::string &value);
std::string xmlTextElement(const std::string &name, const char *value);

// The element and a line end: the listings' one-element lines.
std::string xmlIntLine(const std::string &name, int value);
std::string xmlTextLine(const std::string &name, const uniString::utf8 &value);
