#pragma once
// Text pieces shared by the builders of the song and frame XML forms.

#include "foundation/uniString.h"

#include <string>

namespace metadataXml {

constexpr const char *declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";

// The text followed by the line end.
uniString::utf8 line(const uniString::utf8 &text);
// A text as it goes into the content or an attribute of an element sent to
// a server: control characters and bytes that are not UTF-8 removed
// (cleanTitleText, the rule of the Ranzel titles too), then XML-escaped.
uniString::utf8 escapedText(const uniString::utf8 &text);
// "<name>" + escapedText(text) + "</name>"
uniString::utf8 element(const std::string &name, const uniString::utf8 &text);
// "<metadata>", "\t<length>0</length>", "\t<song>", one per line.
uniString::utf8 songFormHead();
// "\t</song>", "</metadata>", one per line.
uniString::utf8 songFormTail();
// The declaration and "<metadata>", one per line.
uniString::utf8 frameFormHead();

} // namespace metadataXml
