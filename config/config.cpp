#include "config/config.h"

#include <memory>
#include <stdexcept>

#include "foundation/fileUtils.h"
#include "foundation/serviceMain.h"

config gConfig;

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
#define ORVID_X_ALIAS(key, name) m_mainTable.emplace(key, m_mainTable.at(#name));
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
    loadMainFile(args.front());
    return std::vector<uniString::utf8>(args.begin() + 1, args.end());
}

void config::checkCommandLine(const std::vector<uniString::utf8> &args)
{
    const std::vector<uniString::utf8> leftover = parseCommandLine(args);
    if (leftover.empty())
        return;
    std::string text = "Bad cmd line parameters ";
    for (const uniString::utf8 &arg : leftover)
        text += arg.toStdString() + " ";
    throw std::runtime_error(text);
}

void config::resetAll()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    for (const auto &row : m_mainTable)
        row.second.clear();
    m_deferredMessages.clear();
    m_refusedSettings.clear();
    m_logFileRefused = false;
    m_pendingValues.clear();
    m_portLines.clear();
}

std::vector<uniString::utf8> config::startRefusals(std::list<endpointInfo> *endpoints) const
{
    const uniString::utf8 path = mainConfigFile();
    if (path.empty())
        return {};
    // A whole configuration beside this one: the run goes on with its own
    // values whatever the file holds.
    const auto probe = std::make_unique<config>();
    if (!probe->loadMainFile(path)) {
        // The loader's line says why a file that is there was not read; one
        // that is not there would be offered the choice of another file.
        const std::vector<uniString::utf8> &said = probe->deferredMessages();
        const uniString::utf8 unread = "[CONFIG] Could not read `";
        if (!said.empty() && said.front().toStdString().compare(0, unread.size(), unread.toStdString()) == 0)
            return {said.front()};
        return {"[CONFIG] Could not find `" + path + "'"};
    }
    if (endpoints != nullptr)
        probe->getEndpointList(*endpoints);
    return probe->refusedSettings();
}

uniString::utf8 config::effectiveLogFile()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
    return log() && !m_logFileRefused ? logfile() : uniString::utf8();
}

bool config::screenLogEnabled()
{
    scopedLock<ZEV_namespace::mutex> guard(m_lock);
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
    static const uniString::utf8 name("orvid");
    return name;
}

uniString::utf8 config::startupNote()
{
    static const uniString::utf8 note;
    return note;
}

