// Writing the configuration back into the main configuration file.

#include <algorithm>
#include <exception>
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
                if (i < endpointSlots && !endpointUses(key, outprotocol(i), encoder(i)))
                    continue;
                const uniString::utf8 value = row.valueAsText(i);
                const bool lastEndpoint = key == "outprotocol" && i + 1 == count;
                if (!(shortForm && value == defaultText && !lastEndpoint))
                    writeLine(out, keyText + "_" + toString(i), value);
            }
            continue;
        }
        const uniString::utf8 value = row.valueAsText(0);
        const bool keepsLogOff = key == "logfile" && logWrittenOff;
        if (!(shortForm && value == defaultText && !keepsLogOff))
            writeLine(out, keyText, value);
    }

    int k = 0;
    for (const auto &playlist : playlists) {
        const std::string n = toString(k + 1);
        if (!groupWritable("playlist", {{"playlistfilename_" + n, &playlist.first},
                                        {"playlistfilepath_" + n, &playlist.second}}))
            continue;
        ++k;
        appendLine(out, "playlistfilename_" + n, playlist.first);
        appendLine(out, "playlistfilepath_" + n, playlist.second);
        // Marked, so the next run still skips its command entries.
        if (fromApi.count(playlist.first) != 0)
            appendLine(out, "playlistfromapi_" + n, "1");
    }

    k = 0;
    for (const auto &dj : djs) {
        const std::string n = toString(k + 1);
        if (!groupWritable("DJ account", {{"djlogin_" + n, &dj.first}, {"djpassword_" + n, &dj.second.password}}))
            continue;
        ++k;
        appendLine(out, "djlogin_" + n, dj.first);
        appendLine(out, "djpassword_" + n, dj.second.password);
        appendLine(out, "djpriority_" + n, uniString::utf8(toString(dj.second.priority)));
    }
    return out;
}

bool config::rewrite(const playlistMap &playlists, const djMap &djs, const playlistNames &fromApi)
{
    try {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        const uniString::utf8 path = mainConfigFile();
        if (path.empty()) {
            logError("[CONFIG] Could not write the configuration file: no configuration file was loaded");
            return false;
        }
        try {
            // A person's edit since the file was loaded or last written
            // stays; the writer logs what it did not write.
            const writeBackWords words{
                "[CONFIG]", "configuration file",
                "the configuration as the station has it, its changes through the admin API included,"};
            return writeBack(m_writeBack, path.toStdString(), configFileText(playlists, djs, fromApi), 0600,
                             maxFileBytes, words);
        } catch (const std::exception &e) {
            logError(uniString::utf8("[CONFIG] Could not write the configuration file: ") + e.what());
            return false;
        }
    } catch (...) {
        // Only an allocation failure can get here; the old file is untouched.
        logError("[CONFIG] Could not write the configuration file: out of memory");
        return false;
    }
}

bool config::rewrite()
{
    playlistMap playlists;
    playlistNames fromApi;
    djMap djs;
    try {
        // Copies taken under the managers' own locks, before the config lock
        // is taken, so no lock is ever held while another is taken here.
        playlists = rewriteSources::registeredPlaylists(*this, fromApi);
        djs = rewriteSources::djAccounts(*this);
    } catch (const std::exception &e) {
        logError(uniString::utf8("[CONFIG] Could not write the configuration file: ") + e.what());
        return false;
    }
    return rewrite(playlists, djs, fromApi);
}
