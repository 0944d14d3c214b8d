/*
 * Builds a song's display title by walking the configured pattern one byte at a time with three
 * flags. `percent` marks a pending %. `skipping` drops the contents of a bracket whose preceding
 * field was empty. `lastEmpty` records whether the field written most recently was empty.
 */
#include "metadata/displayTitle.h"

#include "config/config.h"

uniString::utf8 formatDisplayTitle(const uniString::utf8 &artist, const uniString::utf8 &album,
                                   const uniString::utf8 &name, const uniString::utf8 &year,
                                   const uniString::utf8 &genre)
{
    const uniString::utf8 pattern = gConfig.displaymetadatapattern();
    uniString::utf8 out;
    bool percent = false;
    bool skipping = false;
    bool lastEmpty = true;

    for (unsigned char c : pattern) {
        // While skipping, every byte up to the next ']' is dropped, fields and percent signs
        // included. For example, "%R[ - ]%N" with an empty artist and name "Song" gives "Song";
        // with artist "X" it gives "X - Song".
        if (skipping && c != ']') {
            continue;
        }
        const uniString::utf8 *field = nullptr;
        uniString::utf8 option;
        if (percent) {
            switch (c) {
            case 'R': field = &artist; break;
            case 'A': field = &album; break;
            case 'N': field = &name; break;
            case 'Y': field = &year; break;
            case 'G': field = &genre; break;
            case 't': option = gConfig.streamtitle(); field = &option; break;
            case 'u': option = gConfig.streamurl(); field = &option; break;
            case 'g': option = gConfig.genre(); field = &option; break;
            default: break;
            }
        }
        if (field) {
            out += *field;
            lastEmpty = field->empty();
            percent = false;
        } else if (c == '%') {
            if (percent) {
                out += '%';
            }
            percent = !percent;
        } else if (c == '[') {
            if (lastEmpty) {
                skipping = true;
            }
        } else if (c == ']') {
            skipping = false;
        } else {
            percent = false;
            out += static_cast<char>(c);
        }
    }
    return out;
}
