// Writing the configuration back into the main configuration file.

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "config/config.h"
#include "config/configRewriteSources.h"
#include "foundation/fileReplacer.h"
#include "foundation/logger.h"
#include "foundation/textUtils.h"
#include "foundation/writeBack.h"

namespace {

#ifdef _WIN32
const char lineEnd[] = "\r\n";
#else
const char lineEnd[] = "\n";
#endif

// Keys the option walk leaves out: `include` is followed by the loader, the
// aliases would write their storage twice, and the playlist and DJ groups are
// written from the managers, which hold the run's current lists.
bool skippedByOptionWalk(const uniString::utf8 &key)
{
    static const char *const keys[] = {"include",          "zarnauth", "zarnstreamid", "playlistfilename",
                                       "playlistfilepath", "playlistfromapi", "djlogin", "djpassword", "djpriority"};
    for (const char *k : keys)
        if (key == k)
            return true;
    return false;
}

// Whether an endpoint uses an endpoint option: the Zarnoph fields only a
// Zarnoph endpoint, the MP3 encoder's settings only an MP3 one; the others
// every endpoint.
bool endpointUses(const uniString::utf8 &key, outProtocol protocol, const uniString::utf8 &encoderType)
{
    static const char *const zarnophKeys[] = {"streamid", "zarnuserid", "zarnradiometadata", "zarnnewmetadata"};
    static const char *const mp3Keys[] = {"mp3quality", "mp3mode"};
    for (const char *k : zarnophKeys)
        if (key == k)
            return protocol == outProtocol::zarnoph20 || protocol == outProtocol::zarnoph21;
    for (const char *k : mp3Keys)
        if (key == k)
            return encoderType == "mp3" || encoderType == "mpeg";
    return true;
}

void appendLine(std::string &out, const std::string &key, const uniString::utf8 &value)
{
    out += key;
    out += '=';
    out += value.toStdString();
    out += lineEnd;
}

// Appends "key=value" unless the line would not read back as itself, which
// is logged instead (by key only: the value may be a secret).
void writeLine(std::string &out, const std::string &key, const uniString::utf8 &value)
{
    if (!config::isSingleLineValue(value)) {
        logWarning("[CONFIG] Not writing " + uniString::utf8(key) +
                   " to the configuration file: its value holds a line break or NUL character");
        return;
    }
    if (!config::fitsOnOneLine(key, value)) {
        logWarning("[CONFIG] Not writing " + uniString::utf8(key) +
                   " to the configuration file: its line would be longer than " + toString(config::maxLineBytes) +
                   " bytes");
        return;
    }
    appendLine(out, key, value);
}

// True when every line of a group (key and value) can be written; logs
// otherwise, so a group is written whole or not at all.
typedef std::pair<std::string, const uniString::utf8 *> groupLine;
bool groupWritable(const char *what, const std::initializer_list<groupLine> &lines)
{
    for (const auto &line : lines)
        if (!config::fitsOnOneLine(line.first, *line.second)) {
            logWarning(uniString::utf8("[CONFIG] Not writing a ") + what +
                       " to the configuration file: a value holds a line break or NUL character or is too long");
            return false;
        }
    return true;
}

// Hands out the instances of a group's entries in their order: each the
// lowest above the one before it and above its own floor that no included
// file uses; 0 when none is left below the loader's limit. An entry that is
// not written takes none. what names an entry in the warning for an entry
// left without one ("a playlist").
class groupInstances {
public:
    groupInstances(const std::set<std::uint32_t> &taken, const char *what) : m_taken(taken), m_what(what) {}
    std::uint32_t candidate(std::uint32_t floor) const
    {
        std::uint32_t n = std::max(m_next, floor + 1);
        while (m_taken.count(n) != 0)
            ++n;
        if (n <= config::maxInstance)
            return n;
        logWarning("[CONFIG] Not writing " + uniString::utf8(m_what) +
                   " to the configuration file: no instance up to " + uniString::utf8(toString(config::maxInstance)) +
                   " is left beside those of the included files");
        return 0;
    }
    void use(std::uint32_t n) { m_next = n + 1; }

private:
    const std::set<std::uint32_t> &m_taken;
    const char *const m_what;
    std::uint32_t m_next = 1;
};

} // namespace

bool config::fitsOnOneLine(const std::string &key, const uniString::utf8 &value)
{
    return isSingleLineValue(value) && key.size() + 1 + value.size() + (sizeof lineEnd - 1) <= maxLineBytes;
}

std::string config::configFileText(const playlistMap &playlists, const djMap &djs,
                                   const playlistNames &fromApi) const
{
    const bool shortForm = configrewrite() == 2;
    optionValues pending = m_pendingValues;
    std::string out;

    // The short form leaves out values equal to their defaults, but the
    // loader reads two absences differently from a default value: the
    // endpoints exist only up to the highest `outprotocol` instance in the
    // file, and without a `logfile` line it turns the file log back on. So
    // the last `outprotocol` instance is always written, and so is `logfile`
    // while `log` is written as off.
    const auto pendingLog = pending.find("log");
    const bool logWrittenOff =
        (pendingLog != pending.end() ? pendingLog->second : m_log.valueAsText(0)) == "0";

    // The main file's own line for an option instance, given its value now:
    // a value still as an included file or the streaming server's file gave
    // it stays in that file (the main file's own value goes back where the
    // server's file took its place); any other value is written.
    const auto ownValue = [&](const uniString::utf8 &key, std::uint32_t i, const uniString::utf8 &now,
                              uniString::utf8 &written) {
        const auto slot = std::make_pair(key, i);
        const auto inherited = m_inheritedValues.find(slot);
        if (inherited != m_inheritedValues.end() && inherited->second == now) {
            const auto own = m_mainOwnValues.find(slot);
            if (m_includedValues.count(slot) != 0 || own == m_mainOwnValues.end())
                return false;
            written = own->second;
            return true;
        }
        const auto included = m_includedValues.find(slot);
        if (included != m_includedValues.end() && included->second == now)
            return false;
        written = now;
        return true;
    };
    // An endpoint that only the streaming server's file made gets no line
    // of its own but what the main file gave it or the run changed.
    const auto inheritedEndpoint = [&](std::uint32_t i) {
        const auto slot = std::make_pair(uniString::utf8("outprotocol"), i);
        const auto inherited = m_inheritedValues.find(slot);
        return inherited != m_inheritedValues.end() && inherited->second == m_outprotocol.valueAsText(i) &&
               m_mainOwnValues.count(slot) == 0 && m_includedValues.count(slot) == 0;
    };

    // An endpoint that none of the files made and the run did not change
    // (every value its default), numbered below only the endpoints of the
    // streaming server's file, exists only because those are numbered
    // higher: it goes with them and gets no line either, so an endpoint
    // removed from the server's file leaves no empty output behind.
    const auto untouchedEndpoint = [&](std::uint32_t i) {
        for (const auto &entry : m_mainTable) {
            if (entry.second.section() != optionSection::endpoint)
                continue;
            const auto slot = std::make_pair(entry.first, i);
            if (m_mainOwnValues.count(slot) != 0 || m_includedValues.count(slot) != 0 ||
                entry.second.valueAsText(i) != entry.second.defaultAsText())
                return false;
        }
        return true;
    };
    std::uint32_t lastOwnEndpoint = 0;
    for (std::uint32_t i = 1; i < m_outprotocol.count(); ++i)
        if (!inheritedEndpoint(i) && !untouchedEndpoint(i))
            lastOwnEndpoint = i;
    const auto numberingEndpoint = [&](std::uint32_t i) { return i > lastOwnEndpoint && !inheritedEndpoint(i); };

    // The `include` lines come first, so what the main file sets itself
    // still follows what the included files give; before them only the main
    // file's values that an included file set again after them.
    for (const auto &included : m_includedValues) {
        const auto own = m_mainOwnValues.find(included.first);
        const auto row = m_mainTable.find(included.first.first);
        if (own == m_mainOwnValues.end() || row == m_mainTable.end() || pending.count(included.first.first) != 0 ||
            row->second.valueAsText(included.first.second) != included.second)
            continue;
        const std::string keyText = included.first.first.toStdString();
        writeLine(out, row->second.isMulti() ? keyText + "_" + toString(included.first.second) : keyText,
                  own->second);
    }
    for (const uniString::utf8 &file : m_mainIncludes)
        writeLine(out, "include", file);

    for (const auto &entry : m_mainTable) {
        const uniString::utf8 &key = entry.first;
        const optionEntry &row = entry.second;
        if (skippedByOptionWalk(key))
            continue;
        const std::string keyText = key.toStdString();
        const uniString::utf8 defaultText = row.defaultAsText();

        const auto held = pending.find(key);
        if (held != pending.end()) {
            if (!(shortForm && held->second == defaultText))
                writeLine(out, keyText, held->second);
            pending.erase(held);
            continue;
        }
        if (row.isMulti()) {
            // Every endpoint (an instance of `outprotocol`) gets each option
            // it uses, whether or not its instance was ever stored (it reads
            // the default then), and no line of an option it does not use.
            // Instances past the last endpoint are written as they are.
            const bool perEndpoint = row.section() == optionSection::endpoint;
            const std::uint32_t endpointSlots = perEndpoint ? m_outprotocol.count() : 0;
            const std::uint32_t count = std::max(row.count(), endpointSlots);
            for (std::uint32_t i = 1; i < count; ++i) {
                if (i < endpointSlots &&
                    (!endpointUses(key, outprotocol(i), encoder(i)) || numberingEndpoint(i)))
                    continue;
                uniString::utf8 value;
                if (!ownValue(key, i, row.valueAsText(i), value))
                    continue;
                if (i < endpointSlots && inheritedEndpoint(i) && value == defaultText &&
                    m_mainOwnValues.count(std::make_pair(key, i)) == 0)
                    continue;
                const bool lastEndpoint = key == "outprotocol" && i + 1 == count;
                if (!(shortForm && value == defaultText && !lastEndpoint))
                    writeLine(out, keyText + "_" + toString(i), value);
            }
            continue;
        }
        uniString::utf8 value;
        if (!ownValue(key, 0, row.valueAsText(0), value))
            continue;
        const bool keepsLogOff = key == "logfile" && logWrittenOff;
        if (!(shortForm && value == defaultText && !keepsLogOff))
            writeLine(out, keyText, value);
    }

    // The playlists and DJ accounts an included file gave stay in it, as
    // long as the run has them as they were loaded. The main file gets its
    // own and what the run added or changed: on instances no included file
    // uses, numbered from 1 in name order, and a changed entry of an
    // included file after them, above that file's instance of it, so that
    // it replaces that entry when read.
    const auto ordered = [](const std::map<uniString::utf8, includedListEntry> &fromIncludes,
                            const std::vector<std::pair<uniString::utf8, std::vector<uniString::utf8>>> &entries,
                            std::vector<std::size_t> &order, std::vector<std::uint32_t> &floors) {
        for (const bool changedIncluded : {false, true})
            for (std::size_t e = 0; e < entries.size(); ++e) {
                const auto given = fromIncludes.find(entries[e].first);
                if (given != fromIncludes.end() && given->second.values == entries[e].second)
                    continue;
                if ((given != fromIncludes.end()) != changedIncluded)
                    continue;
                order.push_back(e);
                floors.push_back(changedIncluded ? given->second.instance : 0);
            }
    };

    std::vector<std::pair<uniString::utf8, std::vector<uniString::utf8>>> playlistEntries;
    for (const auto &playlist : playlists)
        playlistEntries.push_back(
            {playlist.first, {playlist.second, uniString::utf8(fromApi.count(playlist.first) != 0 ? "1" : "0")}});
    std::vector<std::size_t> order;
    std::vector<std::uint32_t> floors;
    ordered(m_includedPlaylists, playlistEntries, order, floors);
    groupInstances playlistInstances(m_includedPlaylistSlots, "a playlist");
    for (std::size_t e = 0; e < order.size(); ++e) {
        const auto &playlist = playlistEntries[order[e]];
        const std::uint32_t instance = playlistInstances.candidate(floors[e]);
        const std::string n = toString(instance);
        if (instance == 0)
            continue;
        if (!groupWritable("playlist", {{"playlistfilename_" + n, &playlist.first},
                                        {"playlistfilepath_" + n, &playlist.second[0]}}))
            continue;
        playlistInstances.use(instance);
        appendLine(out, "playlistfilename_" + n, playlist.first);
        appendLine(out, "playlistfilepath_" + n, playlist.second[0]);
        // Marked, so the next run still skips its command entries.
        if (playlist.second[1] == "1")
            appendLine(out, "playlistfromapi_" + n, "1");
    }

    std::vector<std::pair<uniString::utf8, std::vector<uniString::utf8>>> djEntries;
    for (const auto &dj : djs)
        djEntries.push_back({dj.first, {dj.second.password, uniString::utf8(toString(dj.second.priority))}});
    order.clear();
    floors.clear();
    ordered(m_includedDJs, djEntries, order, floors);
    groupInstances djInstances(m_includedDJSlots, "a DJ account");
    for (std::size_t e = 0; e < order.size(); ++e) {
        const auto &dj = djEntries[order[e]];
        const std::uint32_t instance = djInstances.candidate(floors[e]);
        const std::string n = toString(instance);
        if (instance == 0)
            continue;
        if (!groupWritable("DJ account", {{"djlogin_" + n, &dj.first}, {"djpassword_" + n, &dj.second[0]}}))
            continue;
        djInstances.use(instance);
        appendLine(out, "djlogin_" + n, dj.first);
        appendLine(out, "djpassword_" + n, dj.second[0]);
        appendLine(out, "djpriority_" + n, dj.second[1]);
    }
    return out;
}

bool config::otherReadFilesUnedited(const std::string &mainPath, const std::string &text, const writeBackWords &words,
                                    std::string &said)
{
    const std::string server = inheritconfig().toStdString();
    for (const auto &read : m_readTexts) {
        const std::string path = read.first.toStdString();
        if (path == mainPath)
            continue;
        writeBackGuard other;
        other.read(path, read.second);
        const std::string edited = other.editedSince(path, maxFileBytes);
        if (edited.empty())
            continue;
        // The main file written without the edit would run the next start
        // on settings nobody holds; it is left as it is, with the edit.
        const std::string head = words.tag + " Not writing the " + words.file + " " +
                                 ZEV_logger::cleanLogText(mainPath) + ": " +
                                 (path == server ? "the streaming server's file " : "the included file ") +
                                 ZEV_logger::cleanLogText(path) + " " + edited +
                                 ", and what the files hold is kept for the next start to load; ";
        refuseWriteBack(m_writeBack, mainPath, text, head, words, said);
        return false;
    }
    return true;
}

bool config::rewrite(const playlistMap &playlists, const djMap &djs, const playlistNames &fromApi,
                     writeOutcome *outcome)
{
    writeOutcome result;
    const auto failed = [&](const std::string &line) {
        logError("[CONFIG] " + uniString::utf8(line));
        result.said = line;
        result.failed = true;
    };
    bool written = false;
    try {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        const uniString::utf8 path = mainConfigFile();
        if (path.empty()) {
            failed("Could not write the configuration file: no configuration file was loaded");
        } else {
            try {
                // A person's edit since the file was loaded or last written
                // stays; the writer logs what it did not write.
                const writeBackWords words{
                    "[CONFIG]", "configuration file",
                    "the configuration as the station has it, its changes through the admin API included,"};
                const std::string text = configFileText(playlists, djs, fromApi);
                if ((!m_writeBack.editedSince(path.toStdString(), maxFileBytes).empty() ||
                     otherReadFilesUnedited(path.toStdString(), text, words, result.said)) &&
                    writeBack(m_writeBack, path.toStdString(), text, 0600, maxFileBytes, words, result.said)) {
                    m_textAsInFile = text;
                    written = true;
                }
                const std::string deletions = includedDeletionsLine(playlists, djs);
                if (!deletions.empty())
                    logWarning("[CONFIG] " + deletions);
            } catch (const std::exception &e) {
                failed(std::string("Could not write the configuration file: ") + e.what());
            }
        }
    } catch (...) {
        // Only an allocation failure can get here; the old file is untouched.
        failed("Could not write the configuration file: out of memory");
    }
    if (outcome != nullptr && !written)
        *outcome = std::move(result);
    return written;
}

namespace {

// The run's playlists and DJ accounts: copies taken under the managers' own
// locks, before the config lock is taken, so no lock is ever held while
// another is taken. Empty when taken, else why not.
std::string takeRunningLists(config &cfg, config::playlistMap &playlists, config::playlistNames &fromApi,
                             config::djMap &djs)
{
    try {
        playlists = rewriteSources::registeredPlaylists(cfg, fromApi);
        djs = rewriteSources::djAccounts(cfg);
    } catch (const std::exception &e) {
        return e.what();
    }
    return std::string();
}

} // namespace

bool config::rewrite(writeOutcome *outcome)
{
    playlistMap playlists;
    playlistNames fromApi;
    djMap djs;
    const std::string failed = takeRunningLists(*this, playlists, fromApi, djs);
    if (!failed.empty()) {
        const std::string line = "Could not write the configuration file: " + failed;
        logError("[CONFIG] " + uniString::utf8(line));
        if (outcome != nullptr)
            *outcome = writeOutcome{line, true};
        return false;
    }
    return rewrite(playlists, djs, fromApi, outcome);
}

namespace {

// How the line of changes a restart drops names a key of the file: a
// playlist or DJ group by what it is (its numbers shift with every name
// added), any other key as it is written.
std::string changedSettingName(const std::string &line)
{
    std::string key = line.substr(0, line.find('='));
    while (!key.empty() && (key.back() == '\r' || key.back() == '\n'))
        key.pop_back();
    for (const char *group : {"playlistfilename_", "playlistfilepath_", "playlistfromapi_"})
        if (key.compare(0, std::strlen(group), group) == 0)
            return "named playlists";
    for (const char *group : {"djlogin_", "djpassword_", "djpriority_"})
        if (key.compare(0, std::strlen(group), group) == 0)
            return "DJ accounts";
    return key;
}

std::vector<std::string> textLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

} // namespace

std::string config::restartDropsLine(const playlistMap &playlists, const djMap &djs, const playlistNames &fromApi)
{
    // A line of one text that the other lacks names a change: set,
    // changed back or taken away.
    std::vector<std::string> now = textLines(configFileText(playlists, djs, fromApi));
    std::vector<std::string> before = textLines(m_textAsInFile);
    std::sort(now.begin(), now.end());
    std::sort(before.begin(), before.end());
    std::vector<std::string> differing;
    std::set_symmetric_difference(now.begin(), now.end(), before.begin(), before.end(),
                                  std::back_inserter(differing));
    std::set<std::string> names;
    for (const std::string &line : differing)
        names.insert(changedSettingName(line));
    const std::string deletions = includedDeletionsLine(playlists, djs);
    if (names.empty())
        return deletions.empty() ? std::string() : "[CONFIG] " + deletions;
    std::string list;
    for (const std::string &name : names)
        list += (list.empty() ? "" : ", ") + name;
    return "[CONFIG] The restart drops the changes made since the configuration file was read (" +
           ZEV_logger::cleanLogText(list) +
           "): with configrewrite=0 nothing is written back, and the next start reads the file as it is. "
           "To keep such changes, write them with /writeconfig before restarting" +
           (deletions.empty() ? std::string() : ". " + deletions);
}

std::string config::includedDeletionsLine(const playlistMap &playlists, const djMap &djs) const
{
    // By file: the entries deleted from it, in name order.
    std::map<std::string, std::vector<std::string>> byFile;
    for (const auto &dj : m_includedDJs)
        if (djs.find(dj.first) == djs.end())
            byFile[dj.second.file.toStdString()].push_back("the DJ account " + dj.first.toStdString());
    for (const auto &list : m_includedPlaylists)
        if (playlists.find(list.first) == playlists.end())
            byFile[list.second.file.toStdString()].push_back("the playlist " + list.first.toStdString());
    if (byFile.empty())
        return std::string();
    std::string said;
    for (const auto &file : byFile) {
        std::string names;
        for (const std::string &name : file.second)
            names += (names.empty() ? "" : ", ") + name;
        said += (said.empty() ? "" : "; ") + names + " (in the included file " + file.first + ")";
    }
    return ZEV_logger::cleanLogText("The deletion through the admin API of " + said +
                                    " is not written: the station does not write included files, so the next "
                                    "start has them again. Remove them from that file to delete them for good");
}

void config::logChangesARestartDrops(const playlistMap &playlists, const djMap &djs, const playlistNames &fromApi)
{
    try {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        const std::string line = restartDropsLine(playlists, djs, fromApi);
        if (!line.empty())
            logWarning(line);
    } catch (...) {
        // Only an allocation failure can get here; the restart goes on.
    }
}

void config::logChangesARestartDrops()
{
    playlistMap playlists;
    playlistNames fromApi;
    djMap djs;
    if (takeRunningLists(*this, playlists, fromApi, djs).empty())
        logChangesARestartDrops(playlists, djs, fromApi);
}

std::string config::changesARestartDrops()
{
    playlistMap playlists;
    playlistNames fromApi;
    djMap djs;
    if (!takeRunningLists(*this, playlists, fromApi, djs).empty())
        return std::string();
    try {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        const std::string line = restartDropsLine(playlists, djs, fromApi);
        const std::string tag = "[CONFIG] ";
        return line.compare(0, tag.size(), tag) == 0 ? line.substr(tag.size()) : line;
    } catch (...) {
        return std::string();
    }
}
