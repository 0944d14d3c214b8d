#pragma once
// Percent-encoding for outgoing HTTP queries and the decoders for what
// arrives over HTTP. Everything works on bytes: UTF-8 text is escaped and
// unescaped byte by byte and never validated here. Free of state; safe on
// any thread.

#include "foundation/uniString.h"

#include <string>
#include <utility>
#include <vector>

// Query parameters in order of appearance; names may repeat, nothing is merged.
typedef std::vector<std::pair<uniString::utf8, uniString::utf8>> queryParameterList;

// The value of a hex digit (either case), or -1.
int hexValue(char c);

// Every byte of the RFC 3986 unreserved set (A-Z a-z 0-9 - _ . ~) copied,
// every other byte as "%" and two upper-case hex digits (space gives %20).
std::string escapeRFC3986(const uniString::utf8 &text);

// escapeRFC3986 of the longest start of text whose escaped form holds at most
// maxBytes bytes and that ends on a whole UTF-8 character (a byte that starts
// no well-formed character counts as one of its own), so that the result
// never ends inside an escape or a character. usedBytes gets how many bytes
// of text the start holds (text.size() when nothing was cut).
std::string escapeRFC3986Start(const uniString::utf8 &text, std::size_t maxBytes, std::size_t &usedBytes);

// Strict decoding of a form field: "+" becomes a space, "%" and two hex
// digits (either case) become that byte. Throws std::runtime_error
// "Bad data encoding. Expected hex digit at position <n>" or
// "Bad data encoding. Incomplete escape sequence at position <length>"
// (decimal, 0-based) and returns nothing partial.
std::string urlDecode(const std::string &text);

// Lenient decoding: "%" and two hex digits become that byte; everything else,
// "+" and broken escapes included, is copied. Never throws on content.
uniString::utf8 urlDecodeLenient(const std::string &text);

// urlDecodeLenient of the longest start of text that holds at most maxBytes
// bytes and cuts no escape in two, so that it decodes to a start of what the
// whole text decodes to. ends gets, for each decoded byte, how many bytes of
// text were read up to and including it (its last element is the length of
// the start taken).
uniString::utf8 urlDecodeLenientStart(const std::string &text, std::size_t maxBytes, std::vector<std::size_t> &ends);

// Splits one "name=value" item at its first "=" and decodes both sides
// leniently; an item without "=" is all name.
std::pair<uniString::utf8, uniString::utf8> parseQueryPair(const std::string &item);

// Clears params, then appends one pair per "&"-separated item. Splitting comes
// before decoding, so %26 and %3D never split. An empty text gives nothing, a
// trailing "&" adds no item, "a&&b" gives an empty pair between a and b.
void parseQueryString(const std::string &query, queryParameterList &params);

// A URL or request target as a log line may show it: without its query and
// fragment and without a login ("name:password@"), wherever the text puts
// one, in any encoding; when in doubt it shows less. First, on the whole
// text: a ":" or "%3A" (either case, not a scheme's, which "//" follows) in
// an authority (what follows any "//", or the start unless it is "/", up to
// the next "/") that any "@" or "%40" follows means a login, and everything
// from the authority's start (after the first "scheme://" or leading "//"
// when that stands before the ":", else the text's start) through the last
// "@" or "%40" goes; when a "?" or "#" stood inside it, all that followed
// goes too (it may be the query's). Then
// the query and fragment (from the first "?" or "#" left) go, so nothing of
// them is ever shown. Then, for as long as the rest holds a login,
// everything up to and including its end goes, except a leading "scheme://"
// or "//": a login also ends at the last "@" that follows a ":", "%3A" or
// "//" (a password may hold "/" or "@"), or at the last "%40" of the
// authority. Last, a port that is not a number, or that an "@" or "%40"
// follows, goes with its ":" and all after it.
// "http://u:pw@h/m" and "u:pw@h:8000/m" give "http://h/m" and "h:8000/m";
// "u%3Apw%40h/m" gives "h/m", "/x?pass=u:pw@y" gives "/x", "http://u:p?w@h/m"
// gives "http://", "http://dj:1234/a%40h/m" gives "http://h/m"; "/a/b:pw@c"
// gives "c". An "@" after neither stays ("/live@night"), as does a "%40" in
// a path whose authority holds no ":" ("http://h/a%40b"). The result holds
// no "?" or "#", no "@" after a ":", "%3A" or "//", no "%40" in its
// authority and no port that is not a number.
std::string urlForLog(const std::string &url);
