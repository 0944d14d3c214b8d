// Loading the main configuration file, its includes and a streaming server's
// file whose streams become endpoints.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>

#include "config/config.h"
#include "config/configLine.h"
#include "config/optionValue.h"
#include "config/settingChecks.h"
#include "foundation/fileUtils.h"
#include "foundation/textUtils.h"

#ifdef _WIN32
#include "foundation/win32/wideText.h"
#endif

namespace {

// What identifies a file in the chain of includes: its canonical path when
// it has one, so "a.conf" and "./a.conf" are the same file.
uniString::utf8 fileIdentity(const uniString::utf8 &path)
{
#ifdef _WIN32
    // Through the wide call: the narrow one reads the UTF-8 text in the
    // system's code page and turns letters outside it into "?", so that two
    // different names could read as the same file.
    wchar_t resolved[_MAX_PATH];
    if (::_wfullpath(resolved, wideOrBytes(path.toStdString()).c_str(), _MAX_PATH)) {
        const std::string full = utf8OfWide(resolved);
        if (!full.empty())
            return uniString::utf8(full);
    }
#else
    char resolved[PATH_MAX];
    if (::realpath(path.toStdString().c_str(), resolved))
        return uniString::utf8(resolved);
#endif
    return path;
}

// The next line of text from at, through the next "\n" (or the end of the
// text), and its whole length in bytes. A line longer than
// config::maxLineBytes is one line all the same: line then holds only its
// first config::maxLineBytes bytes (enough to tell a comment and to name its
// key), and the caller refuses it. False at the end of the text.
bool nextLine(const std::string &text, std::size_t &at, std::string &line, std::size_t &length)
{
    if (at >= text.size())
        return false;
    const std::size_t end = text.find('\n', at);
    length = end == std::string::npos ? text.size() - at : end + 1 - at;
    line.assign(text, at, std::min<std::size_t>(length, config::maxLineBytes));
    at += length;
    return true;
}

// The key of an over-long line as its refusal names it (" -> key"): a short
// key as written, a long one cut, none for a line without a key (it may be
// megabytes without any "=").
uniString::utf8 keyForRefusal(const configLine &line)
{
    if (line.what != configLine::kind::statement || line.keyAsWritten.empty())
        return uniString::utf8();
    const std::string key = line.keyAsWritten.toStdString();
    return uniString::utf8(" -> " + (key.size() <= 64 ? key : key.substr(0, 64) + "..."));
}

uniString::utf8 lineText(int lineNumber)
{
    return uniString::utf8(toString(lineNumber));
}

// One stream of a streaming server's file.
struct inheritedStreamInfo {
    std::int32_t streamid = 1;
    std::int32_t port = 8000;
    uniString::utf8 password;
    outProtocol protocol = outProtocol::ranzel1;
    uniString::utf8 ip;
};

} // namespace

regularFileRead config::readConfigFile(const uniString::utf8 &path)
{
    regularFileRead read;
    if (m_textSource == nullptr) {
        read = readRegularFile(path, maxFileBytes);
    } else {
        const auto text = m_textSource->find(path);
        if (text == m_textSource->end()) {
            read.why = "does not exist";
        } else {
            read.result = regularFileRead::outcome::read;
            read.bytes = text->second;
        }
    }
    if (read.ok())
        m_readTexts[path] = read.bytes;
    return read;
}

bool config::loadMainFile(const uniString::utf8 &path, const fileTexts *texts)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    {
        std::unique_lock<std::shared_mutex> store(m_storeLock);
        m_loadedFiles.assign(1, path);
    }
    m_readTexts.clear();
    m_mainIncludes.clear();
    m_mainOwnValues.clear();
    m_includedValues.clear();
    m_includedFiles.clear();
    m_inheritedValues.clear();
    m_includedDJs.clear();
    m_includedPlaylists.clear();
    m_includedDJSlots.clear();
    m_includedPlaylistSlots.clear();
    m_textSource = texts;
    std::vector<uniString::utf8> includeChain;
    m_portLines.clear();
    m_serverPortLines.clear();
    m_optionLines = 0;
    const bool loaded = load(path, true, includeChain);
    {
        std::unique_lock<std::shared_mutex> store(m_storeLock);
        m_mainFileLoaded = loaded;
    }
    refuseOverlappingPorts();
    refuseEndpointPorts();
    const uniString::utf8 serverFile = inheritconfig();
    if (!serverFile.empty() && loadInheritedConfig(serverFile))
        importInheritedStreams();
    if (loaded) {
        // The log's archiving at the start would move such a file away and
        // the log would take its name, or the station would play the log:
        // the start refuses it.
        const logClash clash =
            logFileClash(logfile(), filesTheStationReads(calendarfile(), playlists(), archive(), {}));
        if (!clash.empty()) {
            m_refusedSettings.push_back("[CONFIG] Invalid value of `" + path + "' -> logfile=" + logfile() +
                                        ": logfile " + clash.ofLog);
            m_logFileRefused = true;
        }
        applyLogSwitch();
        noteIncludedLists();
        // What a rewrite would write now: a later rewrite that writes
        // something else has changes of the run's own to keep.
        m_textAsInFile = configFileText(configuredPlaylists(), configuredDJs(), configuredApiPlaylists());
        m_writeBack.ownTextNow(m_textAsInFile);
    }
    m_textSource = nullptr;
    return loaded;
}

bool config::load(const uniString::utf8 &path, bool prompt, std::vector<uniString::utf8> &includeChain)
{
    // A device or pipe would be read for ever (or block the open) before
    // the logger even starts: only regular files within the bound are read.
    const regularFileRead read = readConfigFile(path);
    if (read.result == regularFileRead::outcome::refused || read.result == regularFileRead::outcome::failed) {
        m_deferredMessages.push_back("[CONFIG] Could not read `" + path + "' - the file " + read.why + "; " +
                                     (prompt ? "no configuration is read from it" : "the include is skipped"));
        nameUnnamedEndpoints();
        return false;
    }
    if (!read.ok()) {
        if (!prompt)
            m_deferredMessages.push_back("[CONFIG] Could not find `" + path + "'");
        else if (canAskForConfigFile())
            m_deferredMessages.push_back("[CONFIG] Could not find `" + path +
                                         "' - will now prompt for a config file to load");
        else
            m_deferredMessages.push_back("[CONFIG] Could not find `" + path +
                                         "' - and there is no terminal to choose another config file on");
        nameUnnamedEndpoints();
        return false;
    }
    // A file with a NUL byte is no configuration (a disk that filled up or
    // a failed save leaves one), and its lines would be read only up to the
    // NUL: nothing of it is read.
    const std::size_t nul = read.bytes.find('\0');
    if (nul != std::string::npos) {
        m_deferredMessages.push_back("[CONFIG] Could not read `" + path + "' - the file holds a NUL byte (at byte " +
                                     toString(nul) + "), which no configuration file has; " +
                                     (prompt ? "no configuration is read from it" : "the include is skipped"));
        nameUnnamedEndpoints();
        return false;
    }
    if (prompt)
        m_writeBack.read(path.toStdString(), read.bytes);
    includeChain.push_back(fileIdentity(path));

    std::string text;
    std::size_t at = 0;
    std::size_t length = 0;
    int lineNumber = 0;
    while (nextLine(read.bytes, at, text, length)) {
        ++lineNumber;
        const configLine line = parseConfigLine(text.c_str());
        if (line.what == configLine::kind::ignored)
            continue;
        // Its value cannot be read whole, and a part of it must never pass
        // for a line of its own: the start refuses it, as any value its
        // option does not take.
        if (length > maxLineBytes) {
            m_refusedSettings.push_back("[CONFIG] Invalid line " + lineText(lineNumber) + " of `" + path + "'" +
                                        keyForRefusal(line) + ": the line is " + toString(length) +
                                        " bytes long, and a line may have at most " + toString(maxLineBytes));
            continue;
        }
        if (line.what == configLine::kind::noSeparator) {
            m_deferredMessages.push_back("[CONFIG] Invalid statement on line " + lineText(lineNumber));
            continue;
        }
        if (line.instance < 1) {
            m_deferredMessages.push_back("[CONFIG] Deprecated statement found on line " + lineText(lineNumber) +
                                         " -> " + line.keyAsWritten + " (use " + line.nameAsWritten +
                                         "_1 and higher.");
            continue;
        }
        const uniString::utf8 where = "on line " + lineText(lineNumber) + " of `" + path + "' -> ";
        const optionEntry *row = findOption(line.key);
        if (!row) {
            std::vector<uniString::utf8> keys;
            for (const auto &known : m_mainTable)
                keys.push_back(known.first);
            const uniString::utf8 near = nearestKey(line.key, keys);
            m_deferredMessages.push_back("[CONFIG] Invalid item " + where + line.keyAsWritten +
                                         (near.empty() ? uniString::utf8(": no such option")
                                                       : ": did you mean " + near + "?"));
            continue;
        }
        ++m_optionLines;
        if (line.instance > static_cast<std::int64_t>(maxInstance)) {
            m_deferredMessages.push_back("[CONFIG] Invalid item " + where + line.keyAsWritten +
                                         ": instances go up to " + lineText(static_cast<int>(maxInstance)));
            continue;
        }
        uniString::utf8 value = line.value;
        // Stored as its conversion reads it, a value its option does not take
        // would run the station on something else than was meant (a bit rate
        // of 0, an endpoint that never starts), and a path the run could not
        // read or write would fail later: the run refuses to start. The path
        // check is the live option change's too.
        std::string refusal = checkOptionValue(row->rule(), value);
        if (refusal.empty()) {
            toStoredForm(line.key, value);
            // Read as Latin-1, a value may have grown past what a line holds:
            // it could not be written back (the live change refuses it too).
            const std::string writtenKey =
                row->isMulti() ? line.key.toStdString() + "_" + toString(line.instance) : line.key.toStdString();
            if (!fitsOnOneLine(writtenKey, value))
                refusal = "is too long for the configuration file once read as UTF-8 (a line may have at most " +
                          toString(maxLineBytes) + " bytes)";
        }
        if (refusal.empty())
            refusal = checkPathUse(row->rule(), value);
        if (!refusal.empty()) {
            // A secret is never repeated, not even one refused.
            const uniString::utf8 shown = isSecretOption(line.key) ? uniString::utf8() : "=" + value;
            m_refusedSettings.push_back("[CONFIG] Invalid value " + where + line.keyAsWritten + shown + ": " +
                                        line.key + " " + refusal);
            m_logFileRefused = m_logFileRefused || line.key == "logfile";
            continue;
        }
        if (isListenerPortKey(line.key))
            m_portLines[line.key] = portLine{where + line.keyAsWritten + "=" + value, ++m_portLineCount};
        if (line.key == "serverport")
            m_serverPortLines[static_cast<std::uint32_t>(line.instance)] = where + line.keyAsWritten + "=" + value;

        if (line.key == "include") {
            // Written back as it stands: what the included file holds stays there.
            if (prompt)
                m_mainIncludes.push_back(value);
            // A file already being read, or a chain deeper than the limit,
            // would never end: such an include is refused.
            const uniString::utf8 identity = fileIdentity(value);
            bool loop = false;
            for (const uniString::utf8 &open : includeChain)
                loop = loop || open == identity;
            if (loop)
                m_deferredMessages.push_back("[CONFIG] Could not include `" + value + "' - include loop");
            else if (includeChain.size() > static_cast<std::size_t>(maxIncludeDepth))
                m_deferredMessages.push_back("[CONFIG] Could not include `" + value + "' - include depth");
            else
                load(value, false, includeChain);
            continue;
        }
        row->assign(static_cast<std::uint32_t>(line.instance), value);
        const std::uint32_t instance = row->isMulti() ? static_cast<std::uint32_t>(line.instance) : 0;
        const auto slot = std::make_pair(line.key, instance);
        if (prompt) {
            m_mainOwnValues[slot] = row->valueAsText(instance);
            m_includedValues.erase(slot);
        } else {
            m_includedValues[slot] = row->valueAsText(instance);
            m_includedFiles[slot] = path;
        }
    }
    includeChain.pop_back();
    nameUnnamedEndpoints();
    return true;
}

void config::noteIncludedLists()
{
    const auto included = [&](const char *key, std::uint32_t i) {
        return m_includedValues.count(std::make_pair(uniString::utf8(key), i)) != 0;
    };
    // As configuredDJs reads them: a later instance of a name replaces an
    // earlier one, so the account is the included file's when the last
    // login of its name is.
    for (std::uint32_t i = 1; i < m_djlogin.count(); ++i) {
        const uniString::utf8 name = djlogin(i);
        if (included("djlogin", i))
            m_includedDJs[name] = {{djpassword(i), uniString::utf8(toString(djpriority(i)))}, i,
                                   m_includedFiles[std::make_pair(uniString::utf8("djlogin"), i)]};
        else
            m_includedDJs.erase(name);
    }
    for (const auto &row : m_includedValues) {
        const uniString::utf8 &key = row.first.first;
        if (key == "djlogin" || key == "djpassword" || key == "djpriority")
            m_includedDJSlots.insert(row.first.second);
        if (key == "playlistfilename" || key == "playlistfilepath" || key == "playlistfromapi")
            m_includedPlaylistSlots.insert(row.first.second);
    }
    eachPlaylist([&](std::uint32_t i, const uniString::utf8 &name, const uniString::utf8 &path) {
        if (included("playlistfilename", i))
            m_includedPlaylists[name] = {{path, uniString::utf8(playlistfromapi(i) == 1 ? "1" : "0")}, i,
                                         m_includedFiles[std::make_pair(uniString::utf8("playlistfilename"), i)]};
        else
            m_includedPlaylists.erase(name);
    });
}

void config::refuseOverlappingPorts()
{
    // Each overlap is laid on the later of its two lines: the port of an
    // option set on a later line does not count yet.
    for (const auto &mine : m_portLines) {
        const portLookup portOf = [&](const std::string &key) -> std::int64_t {
            const auto line = m_portLines.find(key);
            if (line != m_portLines.end() && line->second.order > mine.second.order)
                return 0;
            return optionValue<std::int32_t>::fromText(findOption(key)->valueAsText(0));
        };
        const std::string overlap = checkPortOverlap(mine.first, portOf);
        if (!overlap.empty())
            m_refusedSettings.push_back("[CONFIG] Invalid value " + mine.second.text + ": " + mine.first + " " +
                                        overlap);
    }
}

void config::refuseEndpointPorts()
{
    // Checked once the whole file is read, as the protocol may be set on a
    // later line than the port.
    for (const auto &line : m_serverPortLines) {
        const std::uint32_t i = line.first;
        const std::string refusal =
            checkEndpointPort(outprotocol(i), static_cast<std::uint16_t>(serverport(i)));
        if (!refusal.empty())
            m_refusedSettings.push_back("[CONFIG] Invalid value " + line.second + ": serverport " + refusal);
    }
}

void config::nameUnnamedEndpoints()
{
    const std::uint32_t count = m_outprotocol.count();
    for (std::uint32_t i = 1; i < count; ++i)
        if (endpointname(i).empty())
            set_endpointname(i, "endpoint" + uniString::utf8(toString(i)));
}

bool config::loadInheritedConfig(const uniString::utf8 &path)
{
    // A device or pipe would be read for ever (or block the open) before
    // the logger even starts: only regular files within the bound are read.
    const regularFileRead read = readConfigFile(path);
    if (read.result == regularFileRead::outcome::refused || read.result == regularFileRead::outcome::failed) {
        m_deferredMessages.push_back("[CONFIG] Could not read `" + path + "' - the file " + read.why +
                                     "; no streams are taken from it");
        nameUnnamedEndpoints();
        return false;
    }
    if (!read.ok()) {
        m_deferredMessages.push_back("[CONFIG] Could not find `" + path + "' - loading will be aborted");
        return false;
    }
    // Start from the defaults, so streams of an earlier read (before a
    // restart) do not come back as endpoints.
    for (const auto &row : m_inheritedTable)
        row.second.clear();

    std::string text;
    std::size_t at = 0;
    std::size_t length = 0;
    int lineNumber = 0;
    while (nextLine(read.bytes, at, text, length)) {
        ++lineNumber;
        const configLine line = parseConfigLine(text.c_str());
        if (line.what != configLine::kind::statement)
            continue;
        // Only part of it was read: no stream is taken from a cut value.
        if (length > maxLineBytes) {
            m_deferredMessages.push_back("[CONFIG] Line " + lineText(lineNumber) + " of `" + path + "' is " +
                                         toString(length) + " bytes long, more than the " + toString(maxLineBytes) +
                                         " a line may have; it is skipped");
            continue;
        }
        const auto row = m_inheritedTable.find(line.key);
        if (row == m_inheritedTable.end())
            continue;
        if (line.instance < 0 || line.instance > static_cast<std::int64_t>(maxInstance))
            continue;
        row->second.assign(static_cast<std::uint32_t>(line.instance), line.value);
    }
    return true;
}

void config::importInheritedStreams()
{
    uniString::utf8 ip = toLower(stripWhitespace(srcip()));
    if (ip == "any")
        ip.clear();
    const std::int32_t port = portbase();

    std::map<std::int32_t, inheritedStreamInfo> streams;
    const std::uint32_t slots = m_inheritedStreamid.count();
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        const std::uint32_t v = static_cast<std::uint32_t>(inheritedStreamid(slot));
        inheritedStreamInfo info;
        info.streamid = inheritedStreamid(v);
        // The stream id becomes an endpoint instance; ids outside the range
        // of instances would make the store allocate without bound.
        if (info.streamid < 1 || info.streamid > static_cast<std::int32_t>(maxInstance))
            continue;
        info.password = streampassword(v);
        if (info.password.empty())
            info.password = inheritedPassword();
        info.port = port;
        info.protocol = yp2() ? outProtocol::zarnoph21 : outProtocol::ranzel1;
        info.ip = ip;
        streams[info.streamid] = info;
    }
    if (streams.empty()) {
        inheritedStreamInfo info;
        info.streamid = 1;
        info.port = port;
        info.password = inheritedPassword();
        info.protocol = outProtocol::ranzel1;
        info.ip = ip;
        streams[1] = info;
    }

    for (const auto &entry : streams) {
        const std::uint32_t instance = static_cast<std::uint32_t>(entry.first);
        const inheritedStreamInfo &info = entry.second;
        // An endpoint the configuration file could not hold whole once
        // written back is not made.
        const std::string n = toString(instance);
        if (!fitsOnOneLine("password_" + n, info.password) || !fitsOnOneLine("serverip_" + n, info.ip)) {
            m_deferredMessages.push_back("[CONFIG] Stream " + uniString::utf8(n) +
                                         " of the streaming server's file is not taken: its password or address "
                                         "is too long for a line of the configuration file");
            continue;
        }
        set_streamid(instance, info.streamid);
        set_password(instance, info.password);
        set_serverport(instance, static_cast<std::int16_t>(static_cast<std::uint16_t>(info.port)));
        set_outprotocol(instance, info.protocol);
        set_serverip(instance, info.ip);
        for (const char *key : {"streamid", "password", "serverport", "outprotocol", "serverip"})
            m_inheritedValues[std::make_pair(uniString::utf8(key), instance)] =
                findOption(key)->valueAsText(instance);
    }

    const uniString::utf8 cipher = zarncipherkey();
    if (!cipher.empty()) {
        m_djcipher.assign(0, cipher);
        m_inheritedValues[std::make_pair(uniString::utf8("djcipher"), 0u)] = m_djcipher.valueAsText(0);
    }
}

void config::applyLogSwitch()
{
    if (!m_logfile.hasStoredValue()) {
        m_log.assign(0, "1");
        return;
    }
    const uniString::utf8 file = logfile();
    if (file.empty() || equalsIgnoreCase(file, "none") || equalsIgnoreCase(file, "/dev/null"))
        m_log.assign(0, "0");
}
