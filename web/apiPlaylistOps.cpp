#include "web/apiPlaylistOps.h"

#include "config/config.h"
#include "foundation/fileUtils.h"
#include "foundation/textUtils.h"
#include "sources/playlistManager.h"
#include "web/apiXml.h"

#include <stdexcept>

namespace {

playlistManager &playlists()
{
    playlistManager *manager = processPlaylistManager.load();
    if (manager == nullptr)
        throw std::runtime_error("The playlist manager is not running");
    return *manager;
}

bool hasControlCharacter(const uniString::utf8 &text)
{
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Whether the file's real path lies inside the archive folder's.
bool inArchiveFolder(const uniString::utf8 &file)
{
    const std::string folder = realPath(gConfig.archive().toStdString());
    const std::string path = realPath(file.toStdString());
    return !folder.empty() && !path.empty() && path.compare(0, folder.size() + 1, folder + folderSeparator) == 0;
}

// A playlist file named through the API: a regular file with a playlist
// extension, inside the station's own folders, so that no other readable
// file can be loaded, logged or listed as a playlist.
void checkPlaylistFile(const uniString::utf8 &filename)
{
    const std::string path = filename.toStdString();
    const std::string extension = toLower(fileExtension(filename)).toStdString();
    if (extension != "lst" && extension != "m3u" && extension != "pls")
        throw std::runtime_error("Playlist file " + path + " must end in .lst, .m3u or .pls");
    if (!isRegularFile(filename))
        throw std::runtime_error("Playlist file " + path + " is not a regular file");
    if (!playlists().inStationFolders(path))
        throw std::runtime_error("Playlist file " + path + " lies outside the station's folders");
}

} // namespace

void API_listplaylists(apiCall &call)
{
    call.answer(apiGuarded([] {
        playlistManager::registryMap registry;
        uniString::utf8 current, master;
        playlists().getPlaylists(registry, current, master);
        std::string body = "<data>\n" + xmlTextLine("currentplaylist", current) +
                           xmlTextLine("masterplaylist", master) + "<playlists>\n";
        for (const auto &playlist : registry)
            body += "<playlist>\n\t" + xmlTextLine("name", playlist.first) + "\t" +
                    xmlTextLine("path", playlist.second) + "</playlist>\n";
        return body + "</playlists>\n</data>\n";
    }));
}

void API_playlistdata(apiCall &call)
{
    const uniString::utf8 name = call.form["name"], max = call.form["max"], page = call.form["page"];
    std::string body;
    try {
        requiredField(call.form, "name", "Name parameter can not be empty");
        if (max.empty() != page.empty())
            throw std::runtime_error("Both max and page parameters must be provided");
        const songList entries = playlists().loadPlaylistEntries(name);
        const uint32_t total = static_cast<uint32_t>(entries.size());
        uint32_t first = 0, end = total;
        if (!max.empty()) {
            // Unsigned 32-bit arithmetic: a negative max or page wraps around.
            const uint32_t perPage = static_cast<uint32_t>(apiIntPrefix(max.toStdString()));
            const uint32_t pageNumber = static_cast<uint32_t>(apiIntPrefix(page.toStdString()));
            first = pageNumber * perPage;
            const uint32_t last = first + perPage;
            end = first >= total ? first : (last < total ? last : total);
        }
        body = "<data><playlist total=\"" + std::to_string(total) + "\">\n";
        for (uint32_t i = first; i < end; ++i)
            body += xmlTextLine("entry", entries[i].path);
        body += "</playlist></data>\n";
    } catch (const std::exception &e) {
        body = "<error>" + apiEscapePlain("(" + name.toStdString() + ") " + e.what()) + "</error>\n";
    }
    call.answer(body);
}

void API_addplaylist(apiCall &call)
{
    call.answer(apiGuarded([&] {
        const uniString::utf8 name = requiredField(call.form, "name");
        if (hasControlCharacter(name))
            throw std::runtime_error("Invalid playlist name " + name.toStdString());
        // What /writeconfig could not write as lines the next start reads
        // whole (at the highest instance the loader takes) is refused here,
        // not left out of the file later.
        if (!config::fitsOnOneLine("playlistfilename_1000", name))
            throw std::runtime_error("The playlist name is too long for the configuration file");
        const uniString::utf8 format = call.form["format"];
        const bool replayGain = call.form["calcrg"] == "1";
        if (format == "file") {
            const uniString::utf8 filename = requiredField(call.form, "filename", "Missing filename");
            if (!config::isSingleLineValue(filename))
                throw std::runtime_error("Invalid filename " + filename.toStdString());
            if (!config::fitsOnOneLine("playlistfilepath_1000", filename))
                throw std::runtime_error("The playlist's filename is too long for the configuration file");
            checkPlaylistFile(filename);
            // The log's rotation would move the file away and write the log
            // into its name; the next start would refuse the pair.
            const std::string clash = gConfig.playlistFileClash(filename);
            if (!clash.empty())
                throw std::runtime_error("Invalid filename " + filename.toStdString() + ": " + clash);
            // Lists that come through the API never run commands: a file
            // with command entries is refused, and should it get some later
            // they are skipped when it plays.
            std::size_t commands = 0;
            (void)playlists().loadPlaylist(filename).withoutCommands(commands);
            if (commands > 0)
                throw std::runtime_error("Playlist file " + filename.toStdString() +
                                         " holds entries starting with #!, which are not accepted");
            playlists().registerPlaylist(name, filename, replayGain, true);
        } else if (format == "list") {
            std::vector<uniString::utf8> entries;
            for (;;) {
                const uniString::utf8 text = formValueOrEmpty(call.form, "entry" + std::to_string(entries.size()));
                if (text.empty())
                    break;
                entries.push_back(text);
            }
            if (entries.empty())
                throw std::runtime_error("Entry list is empty");
            // Refuses a list holding what the reader takes as a command (#!).
            playlists().createPlaylistFile(name, entries, replayGain);
        } else {
            throw std::runtime_error("Unknown format type " + format.toStdString());
        }
        return std::string();
    }));
}

void API_deleteplaylist(apiCall &call)
{
    call.answer(apiGuarded([&] {
        const uniString::utf8 name = requiredField(call.form, "name");
        const bool deleteFile = call.form["deletefile"] == "1";
        playlistManager &manager = playlists();
        if (deleteFile) {
            playlistManager::registryMap registry;
            uniString::utf8 current, master;
            manager.getPlaylists(registry, current, master);
            const auto it = registry.find(name);
            // The manager refuses the master and unknown names itself.
            if (name != master && it != registry.end() && !inArchiveFolder(it->second))
                throw std::runtime_error("Only files in the archive folder can be deleted: " +
                                         it->second.toStdString());
        }
        manager.deletePlaylist(name, deleteFile);
        return std::string();
    }));
}
