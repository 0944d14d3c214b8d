// Reading playlist files and writing list files for the playlist manager.

#include "sources/playlistManager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <unistd.h>

#include "config/config.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/serviceMain.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"

namespace {

// Reads a file line by line: a line ends at "\n" and loses every trailing
// "\r" and "\n"; a UTF-8 byte-order mark at the very start is skipped. A line
// longer than the limit is consumed whole and reported as too long, so it is
// never cut into pieces that read as lines of their own. No more than
// maxBytes bytes are taken from the file: past them the file ends, and
// overrun() tells.
class lineReader {
public:
    lineReader(std::FILE *file, std::size_t limit, std::uint64_t maxBytes)
        : m_file(file), m_limit(limit), m_maxBytes(maxBytes)
    {
    }

    // False at the end of the file or on a read error.
    bool next(std::string &line, bool &tooLong)
    {
        line.clear();
        tooLong = false;
        int c = get();
        if (c == EOF) {
            return false;
        }
        // Room for the limit plus a carriage return, which is not counted.
        bool overflow = false;
        while (c != EOF && c != '\n') {
            if (line.size() <= m_limit) {
                line += static_cast<char>(c);
            } else {
                overflow = true;
            }
            c = get();
        }
        if (m_first) {
            m_first = false;
            if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
                line.erase(0, 3);
            }
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        tooLong = overflow || line.size() > m_limit;
        ++m_number;
        return true;
    }

    int number() const { return m_number; }
    // True when the file held more than maxBytes bytes (it grew after its
    // size was checked).
    bool overrun() const { return m_overrun; }

private:
    int get()
    {
        const int c = std::getc(m_file);
        if (c != EOF && ++m_taken > m_maxBytes) {
            m_overrun = true;
            return EOF;
        }
        return c;
    }

    std::FILE *m_file;
    const std::size_t m_limit;
    const std::uint64_t m_maxBytes;
    std::uint64_t m_taken = 0;
    bool m_overrun = false;
    bool m_first = true;
    int m_number = 0;
};

// The PLS entry of a line ("File<index>=<value>"): false when the line has
// no "File" before its first "=".
bool plsEntry(const std::string &line, int64_t &index, std::string &value)
{
    const std::string::size_type file = line.find("File");
    const std::string::size_type equals = line.find('=');
    if (file == std::string::npos || equals == std::string::npos || equals < file) {
        return false;
    }
    std::string::size_type i = file + 4;
    while (i < equals && isSpaceASCII(static_cast<unsigned char>(line[i]))) {
        ++i;
    }
    index = 0;
    while (i < equals && line[i] >= '0' && line[i] <= '9' && index < 1000000000) {
        index = index * 10 + (line[i] - '0');
        ++i;
    }
    value = line.substr(equals + 1);
    return true;
}

// The extension of an entry's file name, lower-cased: one of these or none.
bool supportedExtension(const std::string &entry)
{
    const std::string::size_type slash = entry.find_last_of(playlistFolderSeparators);
    const std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos) {
        return true;
    }
    const std::string extension = toLower(name.substr(dot + 1));
    static const char *const allowed[] = {"", "mp3", "mpeg", "wav", "flac", "ogg", "*"};
    for (const char *ok : allowed) {
        if (extension == ok) {
            return true;
        }
    }
    return false;
}

// The files an entry names. An entry that names an existing file is that
// file even when its name holds pattern characters ("Song [Live].mp3" would
// otherwise match "Song L.mp3" and miss itself); any other entry is expanded
// as a pattern.
std::vector<std::string> entryFiles(const std::string &entry)
{
#ifdef _WIN32
    // Only "*" and "?" are wildcards there, and a name cannot hold them.
    return expandFilePattern(entry, std::string());
#else
    static const char patternCharacters[] = "*?[]\\";
    struct stat st;
    if (entry.find_first_of(patternCharacters) != std::string::npos && stat(entry.c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode)) {
        std::string literal;
        for (const char c : entry) {
            if (std::strchr(patternCharacters, c) != nullptr) {
                literal += '\\';
            }
            literal += c;
        }
        return expandFilePattern(literal, std::string());
    }
    return expandFilePattern(entry, std::string());
#endif
}

// Why a file an entry names cannot be played (empty when it can): it is a
// folder, a pipe or a device, a link to nothing, or a file that cannot be
// read. Such a file is never handed out, so that it is not refused anew at
// every pass; the decode thread still checks each file as it opens it.
std::string unplayableReason(const std::string &path)
{
#ifdef _WIN32
    return isRegularFile(uniString::utf8(path)) ? std::string() : std::string("is no file that can be read");
#else
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? "is a link to nothing" : "cannot be read (" + std::string(std::strerror(errno)) + ")";
    }
    if (S_ISDIR(st.st_mode)) {
        return "is a folder, not a file";
    }
    if (!S_ISREG(st.st_mode)) {
        return "is not a regular file";
    }
    if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
        return "cannot be read (" + std::string(std::strerror(errno)) + ")";
    }
    return std::string();
#endif
}

// The files an entry names that can be played, in order; unplayable counts
// the others and why tells the reason of the first of them.
std::vector<std::string> playableEntryFiles(const std::string &entry, std::size_t &unplayable, std::string &why)
{
    std::vector<std::string> playable;
    unplayable = 0;
    for (std::string &match : entryFiles(entry)) {
        std::string reason = unplayableReason(match);
        if (reason.empty()) {
            playable.push_back(std::move(match));
        } else if (unplayable++ == 0) {
            why = std::move(reason);
        }
    }
    return playable;
}

#ifdef _WIN32
bool isAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A file entry with its folders separated by backslashes, made whole: a
// drive path ("C:\...") or a network path ("\\server\...") stands as it
// is, a path from the root of a drive ("\...") takes the drive of the
// playlist's folder (when that has one), and any other entry is put behind
// that folder.
std::string windowsEntryPath(std::string entry, const std::string &root, bool debug)
{
    for (char &c : entry) {
        if (c == '/') {
            c = '\\';
        }
    }
    if (entry.size() > 3 && isAsciiLetter(entry[0]) && entry[1] == ':' && entry[2] == '\\') {
        if (debug) {
            logDebug("[PLAYLISTMGR] Win32 fully qualified path");
        }
    } else if (entry.compare(0, 2, "\\\\") == 0) {
        if (debug) {
            logDebug("[PLAYLISTMGR] Win32 network path");
        }
    } else if (entry[0] == '\\') {
        if (root.size() >= 2 && isAsciiLetter(root[0]) && root[1] == ':') {
            entry = root.substr(0, 2) + entry;
        }
        if (debug) {
            logDebug("[PLAYLISTMGR] Win32 mostly qualified path expanded to " + ZEV_logger::cleanLogText(entry));
        }
    } else {
        entry = root + entry;
        if (debug) {
            logDebug("[PLAYLISTMGR] Win32 unqualified path expanded to " + ZEV_logger::cleanLogText(entry));
        }
    }
    return entry;
}
#endif

// Whether the run is to stop: the stop flag, or a stop asked for from
// outside that the main thread has not turned into the flag yet because it
// is reading a list itself (at the start, for a calendar event).
bool stopAsked()
{
    return stopFlag() || WaitForSingleObject(&serviceStopEvent, 0) == 1;
}

// Lines read between two looks at the stop: a look takes a lock, a line
// costs about a microsecond or the look-up of its file.
constexpr int linesPerStopCheck = 1024;

} // namespace

songList playlistManager::loadPlaylist(const uniString::utf8 &path)
{
    return readPlaylist(path, std::string(), false);
}

songList playlistManager::readPlaylist(const uniString::utf8 &pathText, const std::string &entryFolder, bool quiet)
{
    const std::string path = pathText.toStdString();
    const bool debug = gConfig.playlistdebug();
    const auto info = [quiet](const std::string &text) {
        if (!quiet) {
            logInfo(text);
        }
    };
    const auto warning = [quiet](const std::string &text) {
        if (!quiet) {
            logWarning(text);
        }
    };
    // The path and the entries are outside text in the log: list files are
    // named by folders and admin requests, and hold any bytes.
    const std::string shownPath = ZEV_logger::cleanLogText(path);
    info("[PLAYLISTMGR] Playlist load from file " + shownPath);
    const std::string::size_type slash = path.find_last_of(playlistFolderSeparators);
    const std::string root = !entryFolder.empty()         ? entryFolder
                             : slash == std::string::npos ? std::string()
                                                          : path.substr(0, slash + 1);
    if (debug) {
        logDebug("[PLAYLISTMGR] Root path is " + ZEV_logger::cleanLogText(root));
    }

    // m_mainPath is set once by setup(), before any other thread reads lists.
    const bool isMain = !m_mainPath.empty() && pathText == m_mainPath;
    uint64_t generation = 0;
    if (isMain) {
        scopedLock<ZEV_namespace::mutex> sl(m_cacheLock);
        if (m_mainCacheValid) {
            info("[PLAYLISTMGR] Loading playlist from cache");
            return m_mainCache;
        }
        generation = m_mainCacheGeneration;
    }
    // The lines of a file outside the station's folders are never quoted
    // in the log: such a file may be anything readable.
    const bool quote = inStationFolders(path);
    const bool debugEntries = debug && quote;
    const auto shown = [&](const std::string &entry) {
        return quote ? ZEV_logger::cleanLogText(entry)
                     : "<not shown: " + shownPath + " lies outside the station's folders>";
    };

    // A pipe or device is never read (it could block or never end), nor a
    // file larger than the bound; the descriptor is closed on exec, so
    // remote commands never see it.
    regularFileRead opened = openRegularFile(pathText, maxListFileBytes);
    if (opened.result == regularFileRead::outcome::missing) {
        throw std::runtime_error("no playlist file found " + path);
    }
    const auto skipped = [&path](const std::string &why) {
        return std::runtime_error("the playlist file " + path + " " + why + "; the list is skipped");
    };
    if (!opened.ok()) {
        throw skipped(opened.why);
    }
    filePtr file = std::move(opened.file);
    songList result;
    missingEntries missing;
    if (!quote) {
        missing.hidden = shown(std::string());
    }
    bool pls = false;
    int64_t expected = 1;
    lineReader reader(file.get(), maxLineBytes, maxListFileBytes);
    std::string line;
    bool tooLong = false;
    while (reader.next(line, tooLong)) {
        // A list of millions of entries takes seconds to read: a stop does
        // not wait for it, and nothing of it is used.
        if (reader.number() % linesPerStopCheck == 1 && stopAsked()) {
            throw playlistLoadStopped("the load of the playlist file " + path + " was stopped after " +
                                      std::to_string(reader.number() - 1) + " lines");
        }
        if (tooLong) {
            warning("[PLAYLISTMGR] Line " + std::to_string(reader.number()) + " of " + shownPath +
                       " is longer than " + std::to_string(maxLineBytes) + " bytes and was skipped");
            continue;
        }
        if (line.empty()) {
            continue;
        }
        if (line == "###!EOF") {
            break;
        }
        if (line[0] == '#' && (line.size() == 1 || line[1] != '!')) {
            continue;
        }
        if (line == "[playlist]") {
            pls = true;
            if (debug) {
                logDebug("[PLAYLISTMGR] List is in PLS format");
            }
            continue;
        }
        std::string entry = line;
        if (pls) {
            int64_t index = 0;
            if (!plsEntry(line, index, entry)) {
                continue;
            }
            if (index != expected) {
                warning("[PLAYLISTMGR] Inconsistency parsing playlist file. Expected file index " +
                           std::to_string(expected) + " but found " + std::to_string(index));
            }
            expected = index + 1;
            if (debugEntries) {
                logDebug("[PLAYLISTMGR] Playlist file extracted path is " + shown(entry));
            }
            if (entry.empty()) {
                continue;
            }
        }
        if (entry.compare(0, 2, "#!") == 0) {
            if (debugEntries) {
                logDebug("[PLAYLISTMGR] Remote application entry");
                logDebug("[PLAYLISTMGR] " + shown(entry));
            }
            result.add(entry);
            continue;
        }
#ifdef _WIN32
        if (!supportedExtension(entry)) {
            if (!quiet) {
                logError("[PLAYLISTMGR] Playlist entry [" + shown(entry) + "] is not supported.");
            }
            continue;
        }
        entry = windowsEntryPath(entry, root, debugEntries);
        if (debugEntries) {
            logDebug("[PLAYLISTMGR] Expanding " + shown(entry));
        }
#else
        for (char &c : entry) {
            if (c == '\\') {
                c = '/';
            }
        }
        if (!supportedExtension(entry)) {
            if (!quiet) {
                logError("[PLAYLISTMGR] Playlist entry [" + shown(entry) + "] is not supported.");
            }
            continue;
        }
        if (entry[0] != '/') {
            entry.insert(0, root);
            if (debugEntries) {
                logDebug("[PLAYLISTMGR] Relative path expanded to " + shown(entry));
            }
        }
#endif
        // Folders and files that cannot be read are left out, like files
        // that are not there: said here, once, rather than refused at every
        // pass; the main list's entry is looked at again after each pass.
        std::size_t unplayable = 0;
        std::string why;
        const std::vector<std::string> matches = playableEntryFiles(entry, unplayable, why);
        if (matches.empty()) {
            warning("[PLAYLISTMGR] The playlist entry " + shown(entry) + " generated no entries" +
                    (unplayable == 0   ? std::string()
                     : unplayable == 1 ? ": what it names " + why
                                       : ": the " + std::to_string(unplayable) +
                                             " files it names cannot be played (the first " + why + ")"));
            if (isMain) {
                missing.entries.add(entry);
                missing.places.push_back(result.size());
            }
        } else if (unplayable > 0) {
            warning("[PLAYLISTMGR] The playlist entry " + shown(entry) + " generated " +
                    std::to_string(matches.size()) + (matches.size() == 1 ? " entry; " : " entries; ") +
                    std::to_string(unplayable) + (unplayable == 1 ? " file" : " files") +
                    " it names cannot be played and " + (unplayable == 1 ? "is" : "are") +
                    " left out (the first " + why + ")");
        }
        for (const std::string &match : matches) {
            if (debugEntries) {
                logDebug("[PLAYLISTMGR] New entry " + shown(match));
            }
            result.add(match);
        }
    }
    if (reader.overrun()) {
        throw skipped("is larger than " + std::to_string(maxListFileBytes) + " bytes");
    }
    file.reset();
    result.shrinkToFit();

    if (isMain) {
        scopedLock<ZEV_namespace::mutex> sl(m_cacheLock);
        // Left alone when another read filled it meanwhile, or a reload
        // asked for the file anew after this read began.
        if (!m_mainCacheValid && generation == m_mainCacheGeneration) {
            info("[PLAYLISTMGR] Caching playlist " + shownPath);
            m_mainCache = result;
            missing.entries.shrinkToFit();
            m_mainMissing =
                missing.places.empty() ? nullptr : std::make_shared<const missingEntries>(std::move(missing));
            m_mainCacheValid = true;
        }
    }
    info("[PLAYLISTMGR] Load complete");
    return result;
}

bool playlistManager::placeArrivedFiles(songList &list, const missingEntries &missing, missingEntries &still)
{
    songList grown;
    std::size_t taken = 0;  // entries of list copied into grown
    std::size_t added = 0;  // files put in so far
    still.hidden = missing.hidden;
    for (std::size_t i = 0; i < missing.places.size(); ++i) {
        const std::string entry = missing.entries.path(i).toStdString();
        std::size_t unplayable = 0;
        std::string why;
        const std::vector<std::string> matches = playableEntryFiles(entry, unplayable, why);
        if (matches.empty()) {
            still.entries.add(entry);
            still.places.push_back(missing.places[i] + added);
            continue;
        }
        const std::string shown = missing.hidden.empty() ? ZEV_logger::cleanLogText(entry) : missing.hidden;
        logInfo("[PLAYLISTMGR] The playlist entry " + shown + " generated " + std::to_string(matches.size()) +
                (matches.size() == 1 ? " entry" : " entries") + " now");
        for (; taken < missing.places[i] && taken < list.size(); ++taken) {
            grown.add(list.path(taken).toStdString());
        }
        for (const std::string &match : matches) {
            grown.add(match);
        }
        added += matches.size();
    }
    if (added == 0) {
        return false;
    }
    for (; taken < list.size(); ++taken) {
        grown.add(list.path(taken).toStdString());
    }
    grown.shrinkToFit();
    still.entries.shrinkToFit();
    list = grown;
    return true;
}

void playlistManager::createPlaylistFile(const uniString::utf8 &name, const std::vector<uniString::utf8> &entries,
                                         bool replayGain)
{
    const std::string nameText = name.toStdString();
    if (nameText.empty() || nameText.find('/') != std::string::npos || nameText.find('\\') != std::string::npos ||
        nameText.find("..") != std::string::npos || nameText.find('\0') != std::string::npos) {
        throw std::runtime_error("Invalid playlist name " + nameText);
    }
    std::string body;
    for (const uniString::utf8 &entry : entries) {
        const std::string text = entry.toStdString();
        if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            throw std::runtime_error("Invalid playlist entry");
        }
        body += text + "\r\n";
    }

    std::string path;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        {
            scopedLock<ZEV_namespace::mutex> sl(m_lock);
            path = m_archiveDir.toStdString() + nameText + "_" + std::to_string(std::rand()) + ".lst";
        }
        fd = createNewFile(path);
        if (fd < 0 && (errno != EEXIST || attempt >= 1000)) {
            throw std::runtime_error("could not open file " + path + " for writing");
        }
    }
    const char *data = body.data();
    std::size_t left = body.size();
    bool ok = true;
    while (ok && left > 0) {
        const ssize_t done = write(fd, data, left);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        ok = done > 0;
        if (ok) {
            data += done;
            left -= static_cast<std::size_t>(done);
        }
    }
    ok = (close(fd) == 0) && ok;
    if (!ok) {
        unlink(path.c_str());
        throw std::runtime_error("error writing to file " + path);
    }
    try {
        // Read back as it will play, so an entry the reader takes as a
        // command however it was written (after a byte order mark, in the
        // form of a PLS list) is refused too.
        std::size_t commands = 0;
        (void)loadPlaylist(uniString::utf8(path)).withoutCommands(commands);
        if (commands > 0) {
            throw std::runtime_error("Entries starting with #! are not accepted");
        }
        registerPlaylist(name, path, replayGain, true);
    } catch (...) {
        unlink(path.c_str());
        throw;
    }
}
