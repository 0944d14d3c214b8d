/*
 * Builds the global configuration from X-macro option lists. Each main and inherited option
 * becomes a member bound to the shared store lock, plus a table row holding its action, restart
 * flag, section and allowed values. Aliases are entered as copies of the named option's row. The
 * rest serves reloads and restarts: it loads a separate config to check a file, snapshots and
 * restores stored option values, and keeps the file texts a check passed. m_lock guards the tables
 * and bookkeeping lists, and m_storeLock guards the loaded-file list and the loaded flag.
 */
#include "config/config.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "foundation/fileUtils.h"
#include "foundation/serviceMain.h"

// The single global instance the rest of the program reads, as in gConfig.zarndebug().
config gConfig;

// Each option's member is bound to m_storeLock, set to its default converted to its type, and
// marked multi-instance when its list entry says multi.
config::config()
    : m_storeLock()
#define ORVID_X_MAIN(name, key, type, inst, def, sec, rs, act, values, meaning) \
    , m_##name(m_storeLock, type(def), ORVID_IS_MULTI_##inst)
#define ORVID_X_INHERITED(name, key, type, inst, def) \
    , m_##name(m_storeLock, type(def), ORVID_IS_MULTI_##inst)
#define ORVID_IS_MULTI_single false
#define ORVID_IS_MULTI_multi true
      ORVID_MAIN_OPTIONS(ORVID_X_MAIN) ORVID_INHERITED_OPTIONS(ORVID_X_INHERITED)
#undef ORVID_X_INHERITED
#undef ORVID_X_MAIN
{
#define ORVID_X_MAIN(name, key, type, inst, def, sec, rs, act, values, meaning) \
    m_mainTable.emplace(key, optionEntry(m_##name, &(act), (rs) != 0, optionSection::sec, values));
// Copies the named option's row under the alias key. at() throws if that option is absent, so
// aliases are expanded only after every main option is in.
#define ORVID_X_ALIAS(key, name) m_mainTable.emplace(key, m_mainTable.at(#name));
// Inherited options get no change action, no restart flag and the global section, in a table of
// their own.
#define ORVID_X_INHERITED(name, key, type, inst, def) \
    m_inheritedTable.emplace(key, optionEntry(m_##name, &noChangeAction, false, optionSection::global));
    ORVID_MAIN_OPTIONS(ORVID_X_MAIN)
    ORVID_MAIN_ALIASES(ORVID_X_ALIAS)
    ORVID_INHERITED_OPTIONS(ORVID_X_INHERITED)
#undef ORVID_X_INHERITED
#undef ORVID_X_ALIAS
#undef ORVID_X_MAIN
#undef ORVID_IS_MULTI_multi
#undef ORVID_IS_MULTI_single
}

config::~config() = default;

// Searches only the main table, so alias keys are found and inherited keys are not.
const optionEntry *config::findOption(const uniString::utf8 &key) const
{
    const auto it = m_mainTable.find(key);
    return it == m_mainTable.end() ? nullptr : &it->second;
}

void config::setCaptureOn()
{
    m_capture.assign(0, "1");
}

void config::setCaptureOff()
{
    m_capture.assign(0, "0");
}

uniString::utf8 config::mainConfigFile() const
{
    // The loaded-file list is read without the config lock (the writer asks
    // while holding it), so it is guarded by the store's lock.
    std::shared_lock<std::shared_mutex> guard(m_storeLock);
    // The first loaded file is the main one; the result is empty when none was loaded.
    return m_loadedFiles.empty() ? uniString::utf8() : m_loadedFiles.front();
}

bool config::mainFileLoaded() const
{
    std::shared_lock<std::shared_mutex> guard(m_storeLock);
    return m_mainFileLoaded;
}

std::vector<uniString::utf8> config::parseCommandLine(const std::vector<uniString::utf8> &args)
{
    if (args.empty())
        return {};
    // The first argument is taken as the main file; the rest are returned unread.
    loadMainFile(args.front());
    return std::vector<uniString::utf8>(args.begin() + 1, args.end());
}

void config::checkCommandLine(const std::vector<uniString::utf8> &args)
{
    const std::vector<uniString::utf8> leftover = parseCommandLine(args);
    if (leftover.empty())
        return;
    // With arguments {"a.conf", "x", "y"}, the text becomes "Bad cmd line parameters x y " with a
    // trailing space.
    std::string text = "Bad cmd line parameters ";
    for (const uniString::utf8 &arg : leftover)
        text += arg.toStdString() + " ";
    throw std::runtime_error(text);
}

void config::resetAll()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    // Every main row is cleared, along with the messages, refusals, pending values and port lines
    // gathered by the last load.
    for (const auto &row : m_mainTable)
        row.second.clear();
    m_deferredMessages.clear();
    m_refusedSettings.clear();
    m_logFileRefused = false;
    m_logFileSetSinceRefusal = false;
    m_pendingValues.clear();
    m_portLines.clear();
}

std::vector<uniString::utf8> config::startRefusals(std::list<endpointInfo> *endpoints,
                                                   std::unique_ptr<config> *probeOut) const
{
    const uniString::utf8 path = mainConfigFile();
    if (path.empty())
        return {};
    // A whole configuration beside this one: the run goes on with its own
    // values whatever the file holds.
    auto probe = std::make_unique<config>();
    // A failed load is told apart by the probe's first deferred message. A "Could not read" line
    // is passed on as it is, and anything else reports the file as not found.
    if (!probe->loadMainFile(path)) {
        // The loader's line says why a file that is there was not read; one
        // that is not there would be offered the choice of another file.
        const std::vector<uniString::utf8> &said = probe->deferredMessages();
        const uniString::utf8 unread = "[CONFIG] Could not read `";
        if (!said.empty() && said.front().toStdString().compare(0, unread.size(), unread.toStdString()) == 0)
            return {said.front()};
        return {"[CONFIG] Could not find `" + path + "'"};
    }
    // Endpoints and refused settings come from the probe, never from this instance, and the probe
    // is handed out only when its load succeeded.
    if (endpoints != nullptr)
        probe->getEndpointList(*endpoints);
    std::vector<uniString::utf8> refused = probe->refusedSettings();
    if (probeOut != nullptr)
        *probeOut = std::move(probe);
    return refused;
}

uniString::utf8 config::nextStartCalendarFile()
{
    const uniString::utf8 path = mainConfigFile();
    if (path.empty())
        return uniString::utf8();
    fileTexts checked;
    {
        scopedLock<ZEV_namespace::mutex> guard(m_lock);
        // Copied under the lock so the load below runs without holding it.
        checked = m_checkedTexts;
    }
    // As the start loads them (orvidService's main): what a restart's
    // check passed, else the files.
    config probe;
    // Loaded from the checked texts when a check left some, else from the files on disk; a failed
    // load gives an empty name.
    if (!(checked.empty() ? probe.loadMainFile(path) : probe.loadMainFile(path, &checked)))
        return uniString::utf8();
    return probe.calendarfile();
}

std::size_t config::optionLineCount()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return m_optionLines;
}

config::fileTexts config::readTexts()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return m_readTexts;
}

void config::keepCheckedTexts(const fileTexts &texts)
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    m_checkedTexts = texts;
}

config::fileTexts config::takeCheckedTexts()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    fileTexts texts;
    // Swapped out, so a second call returns an empty set until keepCheckedTexts runs again.
    texts.swap(m_checkedTexts);
    return texts;
}

config::optionSnapshot config::snapshotOptions()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    optionSnapshot snapshot;
    for (const auto &row : m_mainTable) {
        // What was never stored stays so: some options read their absence
        // differently from their default.
        if (!row.second.hasStoredValue())
            continue;
        std::vector<uniString::utf8> values;
        // One text per instance in index order, so instance i lands at position i.
        for (std::uint32_t i = 0; i < row.second.count(); ++i)
            values.push_back(row.second.valueAsText(i));
        snapshot.emplace_back(row.first, std::move(values));
    }
    return snapshot;
}

config::optionSnapshot config::ranWithSnapshot(const optionSnapshot &started, const djMap &djs,
                                               const playlistMap &playlists, const playlistNames &fromApi)
{
    static const char *const listKeys[] = {"djlogin",          "djpassword",       "djpriority",
                                           "playlistfilename", "playlistfilepath", "playlistfromapi"};
    // An option counts as replaced when it belongs to the endpoint section or is one of the DJ and
    // playlist lists rebuilt below.
    const auto replaced = [&](const uniString::utf8 &key) {
        const optionEntry *row = findOption(key);
        if (row != nullptr && row->section() == optionSection::endpoint)
            return true;
        for (const char *listKey : listKeys)
            if (key == listKey)
                return true;
        return false;
    };
    optionSnapshot ran;
    // The current stored values, minus the replaced options.
    for (auto &row : snapshotOptions())
        if (!replaced(row.first))
            ran.push_back(std::move(row));
    // Endpoint options are taken from the snapshot made at start instead of the running values.
    for (const auto &row : started)
        if (replaced(row.first) && findOption(row.first)->section() == optionSection::endpoint)
            ran.push_back(row);
    // Instance 0 of these multi-instance options is nobody's: a place only.
    std::vector<uniString::utf8> logins(1), passwords(1), priorities(1);
    // Accounts follow in map order. With two accounts, logins becomes {"", first name, second
    // name}, and priorities holds the numbers as text at the same indexes.
    for (const auto &account : djs) {
        logins.push_back(account.second.name);
        passwords.push_back(account.second.password);
        priorities.push_back(uniString::utf8(std::to_string(account.second.priority)));
    }
    ran.emplace_back("djlogin", std::move(logins));
    ran.emplace_back("djpassword", std::move(passwords));
    ran.emplace_back("djpriority", std::move(priorities));
    std::vector<uniString::utf8> names(1), paths(1), apiFlags(1);
    for (const auto &playlist : playlists) {
        names.push_back(playlist.first);
        paths.push_back(playlist.second);
        // A playlist named in fromApi gets "1" and any other gets "0", at the same index as its
        // name and path.
        apiFlags.push_back(fromApi.count(playlist.first) != 0 ? "1" : "0");
    }
    ran.emplace_back("playlistfilename", std::move(names));
    ran.emplace_back("playlistfilepath", std::move(paths));
    ran.emplace_back("playlistfromapi", std::move(apiFlags));
    return ran;
}

void config::restoreOptions(const optionSnapshot &snapshot)
{
    // Every main option is cleared first, so an option missing from the snapshot ends with no
    // stored value.
    resetAll();
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    for (const auto &saved : snapshot) {
        const auto row = m_mainTable.find(saved.first);
        // Keys with no row in the main table are skipped.
        if (row == m_mainTable.end())
            continue;
        // Instance 0 of a multi-instance option is no endpoint's: it is
        // left out, as the loader never stores it.
        for (std::uint32_t i = row->second.isMulti() ? 1 : 0; i < saved.second.size(); ++i)
            row->second.assign(i, saved.second[i]);
    }
    // The file holds what did not start; a rewrite leaves it to the person.
    m_writeBack.runsOnOther(mainConfigFile().toStdString(), "the settings it came back to");
    std::unique_lock<std::shared_mutex> store(m_storeLock);
    // Set under the exclusive side of the store lock, since readers take it shared.
    m_mainFileLoaded = true;
}

uniString::utf8 config::effectiveLogFile()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    // Empty when logging is off or the log file was refused.
    return log() && !m_logFileRefused ? logfile() : uniString::utf8();
}

bool config::screenLogEnabled()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    // A refused log file turns screen logging on in its place, but never when running as a daemon
    // or with logging off.
    return !runningAsDaemon && (screenlog() || m_logFileRefused) && log();
}

std::vector<uniString::utf8> &config::deferredMessages()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return m_deferredMessages;
}

std::vector<uniString::utf8> &config::refusedSettings()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return m_refusedSettings;
}

bool config::fileExists(const uniString::utf8 &path)
{
    return ::fileExists(path);
}

uniString::utf8 config::programName()
{
    // Built once, on the first call, and returned by value.
    static const uniString::utf8 name("orvid");
    return name;
}

uniString::utf8 config::startupNote()
{
    // Always empty.
    static const uniString::utf8 note;
    return note;
}

