#pragma once
// Text helpers for tag and title texts.

// Reading a text sent in UTF-8 or in Latin-1 (latin1ToUtf8,
// utf8OrLatin1ToUtf8) is in foundation/textUtils.h, for every text that
// enters the program.

#include "foundation/textUtils.h"
#include "foundation/uniString.h"

// Removes control bytes other than TAB, LF and CR from a text (whole XML
// bodies before they are sent). A text without such bytes comes back byte
// for byte, valid UTF-8 or not. Otherwise the remaining text is narrowed to
// Latin-1 (uniString::utf8::toAnsi(true)) and re-encoded with latin1ToUtf8,
// so characters above U+00FF keep only their low eight bits.
uniString::utf8 cleanMetadataText(const uniString::utf8 &text);
