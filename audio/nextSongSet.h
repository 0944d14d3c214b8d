#pragma once
// What the playlist manager hands the decode thread for one song: the song
// to play now, the songs expected after it (the look-ahead) and the soon
// song, plus the two title helpers the decode thread uses to describe a set
// to the servers.
//
// A plain value: copied to each caller, never shared between threads.

#include <cstdint>
#include <vector>

#include "audio/songFile.h"
#include "foundation/uniString.h"

class nextSongSet {
public:
    // Empties song, look-ahead and soon, and clears the failed pass and
    // the empty list.
    void clear();

    // Appends one look-ahead entry. Throws std::logic_error "addNext look
    // ahead list too large adding <path>" when the look-ahead would then hold
    // more than `limit` entries (the `nextlookahead` option of the caller).
    void addNext(const songFile &entry, int32_t limit);

    // The song to play now; empty when nothing is left to play.
    songFile m_song;
    // The songs expected after it, in playing order; never more than
    // `nextlookahead` entries.
    std::vector<songFile> m_lookAhead;
    // The first look-ahead entry when the look-ahead holds exactly
    // `nextlookahead` entries; empty otherwise.
    songFile m_soon;
    // With an empty song: the main playlist gave no song in a whole pass
    // over its entries (its commands failed or printed nothing), or has no
    // entries (its files are not there yet). It stays and is asked again;
    // the pass counts as one failed song.
    bool m_failedPass = false;
    // With a failed pass: the main playlist has no entries at all.
    bool m_emptyList = false;
};

// The title under which a song is shown: made from the path by the
// `metadatapattern` option when the song has no title tag or `usemetadata`
// is off, else from its artist, album and title tags by the
// `displaymetadatapattern` option. Takes no lock.
uniString::utf8 songDisplayTitle(const songFile &entry);

// The extension XML carried in each song's metadata record:
//   <extension>
//   \t<title seq="1">song</title>
//   \t<title seq="2">first look-ahead</title> ...
//   \t<soon>soon</soon>
//   </extension>
// every line ending in "\n", titles XML-escaped. Loads the tags of the
// song, the look-ahead and soon first (in the set, which is why it is not
// const); the first failure is logged as the warning "Could not load
// metadata because <text>" and ends the loading, so the rest get titles
// made from their file names. Takes no lock.
uniString::utf8 songExtensionXML(nextSongSet &set);
