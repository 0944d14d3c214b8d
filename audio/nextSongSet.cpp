/*
 * Resets a song set, limits the size of its look-ahead list, and writes a set out as the extension
 * XML of display titles. Before writing, it loads the tags of each entry in playing order. Once
 * one load fails, every later entry keeps its unloaded tags and gets a title made from its file
 * name.
 */
#include "audio/nextSongSet.h"

#include <stdexcept>

#include "metadata/displayTitle.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "metadata/metadata.h"
#include "metadata/metadataXmlText.h"

void nextSongSet::clear()
{
    m_song.clear();
    m_lookAhead.clear();
    m_soon.clear();
    m_failedPass = false;
    m_emptyList = false;
}

void nextSongSet::addNext(const songFile &entry, int32_t limit)
{
    // The sizes are compared as int64_t, so size()+1 cannot wrap. With limit 2 and two entries
    // already held, 3 > 2 throws, and the list is left as it was.
    if (static_cast<int64_t>(m_lookAhead.size()) + 1 > static_cast<int64_t>(limit)) {
        throw std::logic_error("addNext look ahead list too large adding " + entry.path.toStdString());
    }
    m_lookAhead.push_back(entry);
}

uniString::utf8 songDisplayTitle(const songFile &entry)
{
    if (entry.metadata.titleMissing() || !gConfig.usemetadata()) {
        return metadata::titleFromFilename(entry.path, gConfig.metadatapattern());
    }
    return formatDisplayTitle(entry.metadata.getText("TPE1"), entry.metadata.getText("TALB"),
                              entry.metadata.getText("TIT2"), uniString::utf8(), uniString::utf8());
}

namespace {

// Loads one entry's tags unless an earlier load failed; returns whether
// loading may go on.
bool loadTags(songFile &entry, bool ok)
{
    // An earlier failure is passed on without touching this entry. An empty path is skipped and
    // does not count as a failure.
    if (!ok || entry.path.empty()) {
        return ok;
    }
    try {
        entry.load(nullptr);
        return true;
    } catch (const std::exception &e) {
        logWarning("Could not load metadata because " + ZEV_logger::cleanLogText(e.what()));
    } catch (...) {
        logWarning("Could not load metadata because of an unknown exception");
    }
    return false;
}

uniString::utf8 titleLine(int seq, const songFile &entry)
{
    uniString::utf8 line("\t<title seq=\"");
    line += std::to_string(seq);
    line += "\">";
    line += metadataXml::escapedText(songDisplayTitle(entry));
    line += "</title>\n";
    return line;
}

} // namespace

uniString::utf8 songExtensionXML(nextSongSet &set)
{
    // ok carries through the song, the look-ahead and soon in that order, so one failed load stops
    // loading for everything after it.
    bool ok = loadTags(set.m_song, true);
    for (songFile &entry : set.m_lookAhead) {
        ok = loadTags(entry, ok);
    }
    loadTags(set.m_soon, ok);

    uniString::utf8 xml("<extension>\n");
    xml += titleLine(1, set.m_song);
    // seq grows only for entries that have a path, so a look-ahead of A, an empty entry and then B
    // numbers them 2 and 3.
    if (gConfig.nextlookahead() >= 1) {
        int seq = 2;
        for (const songFile &entry : set.m_lookAhead) {
            if (!entry.path.empty()) {
                xml += titleLine(seq++, entry);
            }
        }
        if (!set.m_soon.path.empty()) {
            xml += "\t<soon>";
            xml += metadataXml::escapedText(songDisplayTitle(set.m_soon));
            xml += "</soon>\n";
        }
    }
    xml += "</extension>\n";
    return xml;
}
