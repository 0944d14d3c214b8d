// Listing and changing the global options of the running program by key.

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "config/config.h"
#include "config/configRewriteSources.h"
#include "config/optionValue.h"
#include "config/runState.h"
#include "config/settingChecks.h"
#include "foundation/fileLogger.h"
#include "foundation/fileUtils.h"
#include "foundation/textUtils.h"

namespace {

// The change actions in the order in which they run after a change, so the
// main loop receives their control messages in this order whatever the keys
// of the request were.
const optionChangeAction actionOrder[] = {
    &serverIntroFileChanged, &serverBackupFileChanged, &captureSettingsChanged, &captureReplayGainChanged,
    &djReplayGainChanged,    &vuImageSettingsChanged,  &djPortChanged,          &adminPortChanged,
    &flashPolicyPortChanged, &flashPolicyFileChanged,
};

// The row of a key that may be listed or changed here; throws for any other key.
const optionEntry &globalRow(const config &cfg, const uniString::utf8 &key)
{
    const optionEntry *row = cfg.findOption(key);
    if (!row)
        throw std::runtime_error("Unknown option " + key.toStdString());
    if (row->section() != optionSection::global)
        throw std::runtime_error("The option " + key.toStdString() + " is not a standard option");
    return *row;
}

// True when the text holds a control character (C0, TAB included, DEL or
// U+0080 to U+009F), read as UTF-8 where it is well-formed and as Latin-1
// otherwise, as the value is then stored.
bool holdsControlChar(const std::string &text)
{
    const bool utf8 = isWellFormedUtf8(text);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8 ? utf8CharLength(text, i) : 1;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (utf8 ? isControlChar(text, i, length) : (c < 0x20 || (c >= 0x7F && c < 0xA0)))
            return true;
        i += length;
    }
    return false;
}

} // namespace

const uniString::utf8 &config::secretMask()
{
    static const uniString::utf8 mask("********");
    return mask;
}

bool config::isSecretOption(const uniString::utf8 &key)
{
    static const char *const secrets[] = {"adminpassword", "djcipher", "password", "zarnauth", "djpassword"};
    for (const char *secret : secrets)
        if (key == secret)
            return true;
    return false;
}

bool config::isSingleLineValue(const uniString::utf8 &text)
{
    for (const unsigned char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

bool config::keepsItsEnds(const uniString::utf8 &text)
{
    return stripWhitespace(text).size() == text.size();
}

uniString::utf8 config::getOptions(const std::vector<uniString::utf8> &keys, const optionFormatter &formatter)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    uniString::utf8 result;
    for (const uniString::utf8 &key : keys) {
        const optionEntry &row = globalRow(*this, key);
        const auto pending = m_pendingValues.find(key);
        uniString::utf8 value = pending != m_pendingValues.end() ? pending->second : row.valueAsText(0);
        if (isSecretOption(key))
            value = secretMask();
        result += formatter(*m_mainTable.find(key), value);
    }
    return result;
}

void config::setOptions(const optionValues &requested)
{
    // The run's named playlists (those of the admin API too), taken under
    // the playlist manager's lock before the config lock: a log file must
    // not be one of their files either.
    std::vector<uniString::utf8> runPlaylists;
    if (requested.count("logfile") != 0) {
        playlistNames fromApi;
        for (const auto &playlist : rewriteSources::registeredPlaylists(*this, fromApi))
            runPlaylists.push_back(playlist.second);
    }
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    optionValues pairs = requested;

    // Refused before anything changes: such a value would split its line
    // when the file is written back, or come back as two lines when read.
    for (const auto &pair : pairs) {
        if (!isSingleLineValue(pair.second))
            throw std::runtime_error("The value of option " + pair.first.toStdString() +
                                     " holds a line break or NUL character");
        if (!fitsOnOneLine(pair.first.toStdString(), pair.second))
            throw std::runtime_error("The value of option " + pair.first.toStdString() +
                                     " is too long for the configuration file");
    }

    // Every key is checked before anything changes, so a refused request
    // leaves every option as it was.
    // The same check of each value as the configuration file's, and the value
    // then in the form the file's loader stores it (a path's separators), so
    // that the value checked and stored here is the one the next start reads.
    // A secret refused is not repeated in the answer.
    const auto refuse = [](const std::pair<const uniString::utf8, uniString::utf8> &pair, const std::string &why) {
        const std::string value = isSecretOption(pair.first) ? std::string() : pair.second.toStdString() + " ";
        throw std::runtime_error("Invalid value " + value + "for option " + pair.first.toStdString() + ": " +
                                 pair.first.toStdString() + " " + why);
    };
    for (auto &pair : pairs) {
        const optionEntry &row = globalRow(*this, pair.first);
        if (isSecretOption(pair.first) && pair.second == secretMask())
            continue;
        const std::string refusal = checkOptionValue(row.rule(), pair.second);
        if (!refusal.empty())
            refuse(pair, refusal);
        // Any other control character would be lost by the stored text or
        // written raw into the file, and no output sends it.
        if (holdsControlChar(pair.second.toStdString()))
            throw std::runtime_error("The value of option " + pair.first.toStdString() +
                                     " holds a control character");
        toStoredForm(pair.first, pair.second);
        // Read as Latin-1, a value may have grown past what a line holds.
        if (!fitsOnOneLine(pair.first.toStdString(), pair.second))
            throw std::runtime_error("The value of option " + pair.first.toStdString() +
                                     " is too long for the configuration file");
    }

    // The checks the start makes beyond each value's text, on the values the
    // request would leave (its own, else the pending ones, else the running
    // ones), so that nothing taken here stops the next start: the ports of
    // the listeners and the paths on the file system. The checks make
    // nothing: a refused request leaves no trace.
    const portLookup portOf = [&](const std::string &key) -> std::int64_t {
        const auto inRequest = pairs.find(key);
        if (inRequest != pairs.end())
            return optionValue<std::int32_t>::fromText(inRequest->second);
        const auto pending = m_pendingValues.find(key);
        if (pending != m_pendingValues.end())
            return optionValue<std::int32_t>::fromText(pending->second);
        return optionValue<std::int32_t>::fromText(globalRow(*this, key).valueAsText(0));
    };
    for (const auto &pair : pairs)
        if (isListenerPortKey(pair.first)) {
            const std::string overlap = checkPortOverlap(pair.first, portOf);
            if (!overlap.empty())
                refuse(pair, overlap);
        }
    for (const auto &pair : pairs) {
        const std::string refusal = checkPathUse(globalRow(*this, pair.first).rule(), pair.second);
        if (!refusal.empty())
            refuse(pair, refusal);
    }

    // A log file that is a file the station reads, whose archive names name
    // one, or that lies in a folder it takes playlists from would have its
    // rotation move that file away or write over it, or would be played:
    // checked on what the request would leave, whichever side it changes. A request that leaves
    // the log file as it is is checked on the sides it changes alone, and
    // the side that clashes is refused.
    static const char *const readKeys[] = {"calendarfile",    "playlists",        "archive",
                                           "serverintrofile", "serverbackupfile", "flashpolicyfile"};
    const auto logKey = pairs.find("logfile");
    bool sideChanges = logKey != pairs.end();
    for (const char *key : readKeys)
        sideChanges = sideChanges || pairs.count(key) != 0;
    if (sideChanges) {
        const auto leftBy = [&](const char *key, const uniString::utf8 &running) {
            const auto inRequest = pairs.find(key);
            if (inRequest != pairs.end())
                return inRequest->second;
            const auto pending = m_pendingValues.find(key);
            return pending != m_pendingValues.end() ? pending->second : running;
        };
        const uniString::utf8 log = logKey != pairs.end() ? logKey->second : nextLogFile();
        const std::vector<readFile> files =
            filesTheStationReads(leftBy("calendarfile", calendarfile()), leftBy("playlists", playlists()),
                                 leftBy("archive", archive()), runPlaylists, leftBy);

        if (logKey != pairs.end()) {
            const logClash clash = logFileClash(log, files);
            if (!clash.empty())
                refuse(*logKey, clash.ofLog);
        } else {
            for (const readFile &file : files) {
                const auto side = file.key.empty() ? pairs.end() : pairs.find(file.key);
                if (side == pairs.end())
                    continue;
                const logClash clash = logFileClash(log, {file});
                if (!clash.empty())
                    refuse(*side, clash.ofOther);
            }
        }
    }

    std::vector<optionChangeAction> noted;
    for (const auto &pair : pairs) {
        const uniString::utf8 &key = pair.first;
        const uniString::utf8 &value = pair.second;
        const optionEntry &row = globalRow(*this, key);
        if (value == row.valueAsText(0)) {
            // Set back to the running value: a pending change is taken back.
            m_pendingValues.erase(key);
            continue;
        }
        if (isSecretOption(key) && value == secretMask())
            continue; // the listing's mask sent back: the secret stays
        if (row.restartNeeded()) {
            restartNeededFlag = true;
            m_pendingValues[key] = value;
            continue;
        }
        row.assign(0, value);
        m_logFileSetSinceRefusal = m_logFileSetSinceRefusal || key == "logfile";
        noted.push_back(row.changeAction());
    }

    for (const optionChangeAction action : actionOrder)
        for (const optionChangeAction changed : noted)
            if (changed == action) {
                action();
                break;
            }
}

std::vector<config::readFile> config::filesTheStationReads(const uniString::utf8 &calendar,
                                                           const uniString::utf8 &priority,
                                                           const uniString::utf8 &archive,
                                                           const std::vector<uniString::utf8> &morePlaylists,
                                                           const settingLeft &left) const
{
    std::vector<readFile> files;
    for (const auto &read : m_readTexts)
        files.push_back({"the configuration file", read.first.toStdString(), std::string()});
    if (!calendar.empty())
        files.push_back({"the calendar file", calendar.toStdString(), "calendarfile"});
    // The main playlist whether or not named playlists follow it.
    if (!playlistfile().empty())
        files.push_back({"the playlist file", playlistfile().toStdString(), std::string()});
    const optionEntry &paths = m_mainTable.at("playlistfilepath");
    for (std::uint32_t i = 1; i < paths.count(); ++i)
        if (!paths.valueAsText(i).empty())
            files.push_back({"the playlist file", paths.valueAsText(i).toStdString(), std::string()});
    for (const uniString::utf8 &list : morePlaylists)
        if (!list.empty())
            files.push_back({"the playlist file", list.toStdString(), std::string()});
    // The files the outputs and the policy server send: a log that took one's
    // name would replace it at the first rotation.
    const struct {
        const char *what;
        const char *key;
        uniString::utf8 path;
    } sent[] = {{"the intro file", "serverintrofile", serverintrofile()},
                {"the backup file", "serverbackupfile", serverbackupfile()},
                {"the policy file", "flashpolicyfile", flashpolicyfile()}};
    for (const auto &file : sent) {
        const uniString::utf8 path = left ? left(file.key, file.path) : file.path;
        if (!path.empty())
            files.push_back({file.what, path.toStdString(), file.key});
    }
    if (!priority.empty())
        files.push_back({"the priority folder", priority.toStdString(), "playlists", true});
    if (!archive.empty())
        files.push_back({"the archive folder", archive.toStdString(), "archive", true});
    return files;
}

namespace {

// The folder a file lies in: that of the file a name resolves to (every
// link followed), else, for a name with no file yet, the name's own parent
// folder ("." for a bare name).
std::string folderOfFile(const std::string &path)
{
    const std::string real = realPath(path);
    const std::string file = real.empty() ? path : real;
    const std::string name = fileNameOfPath(uniString::utf8(file)).toStdString();
    const std::string folder = file.substr(0, file.size() - name.size());
    return folder.empty() ? std::string(".") : folder;
}

// The path without the separators at its end (but for the root), so that
// two spellings of a folder with no file yet compare alike.
std::string withoutEndSeparators(std::string path)
{
    while (path.size() > 1 && (path.back() == '/' || path.back() == folderSeparator))
        path.pop_back();
    return path;
}

} // namespace

config::logClash config::logFileClash(const uniString::utf8 &path, const std::vector<readFile> &files)
{
    if (path.empty() || equalsIgnoreCase(path, "none") || equalsIgnoreCase(path, "/dev/null"))
        return logClash();
    const std::string log = path.toStdString();
    const std::string ofLogFile = "the log file " + log + " (logfile)";
    // The rotation names the archives after the log's name; a log that is a
    // symbolic link has them beside the file it names.
    std::vector<std::string> bases{log};
    const std::string real = realPath(log);
    if (!real.empty() && real != log)
        bases.push_back(real);
    std::vector<std::string> archives;
    for (const std::string &base : bases)
        for (int n = 1; n <= logArchivesKept; ++n)
            archives.push_back(ZEV_logger::fileLogger_element::archiveName(uniString::utf8(base), n).toStdString());
    const std::string logFolder = withoutEndSeparators(folderOfFile(log));
    for (const readFile &file : files) {
        if (file.folder) {
            if (sameFile(logFolder, withoutEndSeparators(file.path)))
                return {"lies in " + file.what + " " + file.path + ", whose files the station takes for playlists",
                        "holds " + ofLogFile + ", which the station would take for a playlist"};
            continue;
        }
        if (sameFile(log, file.path))
            return {"names " + file.what + " " + file.path + ", which the log's rotation would move away",
                    "is " + ofLogFile + ", whose rotation would move it away"};
        for (const std::string &archive : archives) {
            if (!sameFile(archive, file.path))
                continue;
            std::string logSide = "would keep its archive ";
            logSide.append(archive).append(" in ").append(file.what).append(" ").append(file.path);
            logSide.append(", which the log's rotation would write over");
            std::string otherSide = "is the archive ";
            otherSide.append(archive).append(" of ").append(ofLogFile).append(", whose rotation would write over it");
            return {logSide, otherSide};
        }
    }
    return logClash();
}

uniString::utf8 config::nextLogFile() const
{
    const auto pending = m_pendingValues.find("logfile");
    if (pending != m_pendingValues.end())
        return pending->second;
    return m_logFileRefused && !m_logFileSetSinceRefusal ? uniString::utf8() : logfile();
}

std::string config::playlistFileClash(const uniString::utf8 &path)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    const logClash clash = logFileClash(nextLogFile(), {{"the playlist file", path.toStdString(), std::string()}});
    return clash.empty() ? std::string() : "the file " + clash.ofOther;
}
