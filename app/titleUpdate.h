#pragma once
// DJ title updates: the "/admin.cgi" page of the DJ web server, through
// which the DJ on air sets the broadcast's title with a GET carrying its
// login ("pass=user:password"), a mode ("mode=updinfo") and the title
// ("song=..."), or, from a client that sends them apart, the artist and the
// title ("artist=...&title=...", joined as "artist - title" when no song is
// given).
//
// Runs on the DJ web server's thread; keeps no state between calls.

#include "foundation/uniString.h"

#include <cstddef>
#include <string>

// The title a song field (its text as sent, still URL-encoded) stands for.
// At most its first 256 bytes as sent count: a longer field is cut before
// that, never inside an escape or a UTF-8 character, and usedBytes tells how
// many bytes were used (the field's length when it was not cut). The bytes
// are decoded leniently ("+" stays "+"); well-formed UTF-8 is kept whole,
// anything else is read as Latin-1 (a client that sends Latin-1), so "Caf%E9"
// and "Caf%C3%A9" both give "Café". Control bytes other than TAB, LF and CR
// are dropped.
uniString::utf8 djTitleFromSongField(const std::string &field, std::size_t &usedBytes);

// The reply of an accepted update.
extern const char *const titleUpdatedReply;

// Checks the update against the DJ on air and hands the title to the source
// and endpoint manager. query is the text after "?" (null when absent); on
// true the reply (titleUpdatedReply) is in reply and replyLength its length.
// Refusals are logged as warnings ("[TITLEUPDATE] No DJ connected", "... DJ
// password has bad format", "... Invalid DJ login or password", "...
// Invalid metadata command") and give false; loginRefused (when given) is set
// to whether the refusal was the login's (bad format, wrong name or password),
// loginRight (when given) to whether the request gave the DJ on air's name
// and password. The built-in DJ password counts as right only from a
// loopback peerAddress (sources/djBuiltInPassword.h; an empty address is
// none): from elsewhere it is refused as a wrong one, with the line "...
// DJ login refused from <address>: the built-in DJ password is taken only
// from a loopback address".
bool handleTitleUpdate(const char *query, char *reply, std::size_t &replyLength, bool *loginRefused = nullptr,
                       bool *loginRight = nullptr, const std::string &peerAddress = std::string());

// handleTitleUpdate in the embedded web server's callback form with the
// client's address (web/tamrin.h): tamrinAnsweredLoggedIn when accepted,
// tamrinLoginRefused when the login was refused, tamrinRefusedLoggedIn for a
// refusal after a right login, tamrinNotFound for the other refusals. So the
// DJ login limit counts a right password as the DJ ports do.
int titleUpdatePage(const char *query, const char *peerAddress, char *reply, std::size_t *replyLength,
                    void *userArgument);
