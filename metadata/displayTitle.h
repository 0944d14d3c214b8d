#pragma once
// The display title of a song, built by the `displaymetadatapattern` option
// (default "%R[ - ]%N"). Used by the playlist manager for its song titles
// and by the title senders of the servers.

#include "foundation/uniString.h"

// Expands the pattern byte by byte:
//   %R artist, %A album, %N name, %Y year, %G genre;
//   %t, %u, %g the options streamtitle, streamurl and genre;
//   %% a percent sign; a percent before any other byte is dropped;
//   "[...]" is left out when the field written last was empty (none written
//   yet counts as empty); brackets are never written.
// Safe from any thread (reads the option store only).
uniString::utf8 formatDisplayTitle(const uniString::utf8 &artist, const uniString::utf8 &album,
                                   const uniString::utf8 &name, const uniString::utf8 &year,
                                   const uniString::utf8 &genre);
