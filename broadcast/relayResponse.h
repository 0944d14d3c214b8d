#pragma once
// Reading the response head of a relayed server: the status class, the
// target of a redirect, and from the header lines which reader the stream
// needs, its MIME subtype and bit rate.
//
// Pure functions over the head as received ("\r\n\r\n" included); the head
// is outside input, so nothing here trusts it.

#include <cstdint>
#include <string>

// The character that gives the status class of the head's status line: the
// line, after leading blanks, must start with 'H' or 'I' (HTTP and ICY
// status lines), and the class is the first character after the blanks
// that follow its first word. '\0' for a head that has no such character.
char relayStatusClass(const std::string &head);

// The status of the head's status line as the class above reads it: its
// text after the first word and the blanks after it, up to the line end
// ("404 Not Found"); empty for a head without one.
std::string relayStatusText(const std::string &head);

// The value of the first header line whose name is "Location" (any case),
// trimmed; false when the head has none. The value may be a reference
// relative to the URL asked for (relayEvent::resolve reads it).
bool relayRedirectTarget(const std::string &head, std::string &url);

// The head as a log line may show it: in every line that holds
// "location:" (any case, anywhere in the line), the text after it in its log
// form (urlForLog: no login, no query), since a redirect may carry a password.
std::string relayHeadForLog(const std::string &head);

// What the header lines of an accepted response say about the stream.
struct relayStreamInfo {
    bool framed = false;       // Zarnoph frames (content type "misc/zarnoph"), else ICY
    std::string mime;          // the MIME subtype the decoder is chosen by, e.g. "mpeg"
    int32_t bitRate = 0;       // as announced
    int32_t metaInterval = -1; // ICY: audio bytes between title blocks; -1: no title blocks
    int32_t maxMsg = 0;        // framed: the announced largest message
    bool chunked = false;      // ICY: the body comes in chunks (Transfer-Encoding: chunked)
};

// Reads the header lines after the status line: keys lower-cased, a later
// duplicate replacing an earlier one, numbers read as atoi does (so missing
// or non-numeric values are 0).
//
// "misc/zarnoph": bit rate from "zarnoph-avg-bitrate" (else
// "zarnoph-bitrate"), maxMsg from "zarnoph-max-msg", the subtype from
// "zarnoph-class-type" in hex (7000 "mpeg", 8001 and 8003 "aacp", 8004
// "ogg", else the content type's subtype); throws std::runtime_error "No
// mime-type specified" when that leaves it empty. Any other content type
// must hold a "/" (else throws "Unknown protocol " + the content type); its
// type word is read as liveStreamSubtype reads it ("audio/mpeg;
// charset=utf-8" gives "mpeg"); a "transfer-encoding" of "chunked" sets
// chunked, "identity" is the plain body and any other coding throws; the
// bit rate is "icy-br" and the title interval "icy-metaint". An
// "icy-metaint" that is not a positive number means no title blocks, with
// the warning "[SOURCERELAY] Ignoring icy-metaint <value>".
relayStreamInfo parseRelayHeaders(const std::string &head);
