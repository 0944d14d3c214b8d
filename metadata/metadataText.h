#pragma once
// Text helpers for tag and title texts.

#include "foundation/uniString.h"

#include <string>

// Re-encodes Latin-1 bytes as UTF-8: bytes 0x80 and up become their two-byte
// form, TAB, LF, CR and 0x20-0x7F are copied, other control bytes dropped.
// Never fails.
uniString::utf8 latin1ToUtf8(const std::string &latin1);

// A text sent in UTF-8 or in Latin-1, as UTF-8: well-formed UTF-8 is kept
// character for character, without the control bytes latin1ToUtf8 drops;
// any other text is read as Latin-1 (latin1ToUtf8). Never fails.
uniString::utf8 utf8OrLatin1ToUtf8(const std::string &text);

// Removes control bytes other than TAB, LF and CR from a text (whole XML
// bodies before they are sent). A text without such bytes comes back byte
// for byte, valid UTF-8 or not. Otherwise the remaining text is narrowed to
// Latin-1 (uniString::utf8::toAnsi(true)) and re-encoded with latin1ToUtf8,
// so characters above U+00FF keep only their low eight bits.
uniString::utf8 cleanMetadataText(const uniString::utf8 &text);
