#pragma once
// The configuration of the process: the option store, the two option tables,
// the configuration file loader and the command line.
//
// Every option of config/optionList.h has
//   - a typed accessor that bears its name: `bool log() const` for a
//     single option, `int32_t bitrate(uint32_t instance) const` for a
//     multi-instance one; it returns the stored value, or the default when
//     nothing is stored at that instance (`public` gives `public_`);
//   - a row in the main table (an optionEntry keyed by its key), through
//     which the loader, the writer and the admin interface reach it.
// Every endpoint option also has a typed setter `set_<name>(instance, value)`
// that fills the missing slots below the instance with the default and stores
// the value without text conversion. The keys of a streaming server's own
// configuration file have the accessors portbase(), inheritedPassword(),
// inheritedStreamid(instance), streampassword(instance), zarncipherkey(),
// srcip() and yp2().
//
// Locking: the option store has a reader/writer lock of its own, so accessors
// and row operations are safe from any thread. The config lock (a separate
// mutex) is held by whole-configuration operations (loading, the reset, the
// log switch queries) for their whole duration; it always comes before the
// store's lock and before the control queue's lock.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <shared_mutex>
#include <vector>

#include "config/optionEntry.h"
#include "config/optionList.h"
#include "config/optionSlots.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"

// The value types of the option list.
typedef bool optFlag;
typedef std::int32_t optInt;
typedef std::int16_t optPort;
typedef std::uint32_t optUInt;
typedef double optReal;
typedef outProtocol optProto;
typedef uniString::utf8 optText;

class config {
public:
    typedef std::map<uniString::utf8, optionEntry> optionTable;

    // Where the chooser's lines go: a type letter ('E' error, 'I'
    // information) and the text.
    typedef std::function<void(char type, const uniString::utf8 &text)> logSink;

    // The most instances one option can have in a configuration file (and in
    // a streaming server's file); larger instance numbers are refused, so no
    // line can make the store allocate without bound.
    static constexpr std::uint32_t maxInstance = 1000;

    // The deepest chain of `include` lines that is followed.
    static constexpr int maxIncludeDepth = 16;

    // Builds both tables; every option reads its default.
    config();
    ~config();
    config(const config &) = delete;
    config &operator=(const config &) = delete;

    // Typed accessors (see the top of this file).
#define ORVID_ACCESSOR_single(name, type) \
    type name() const { return m_##name.valueAt(0); }
#define ORVID_ACCESSOR_multi(name, type) \
    type name(std::uint32_t instance) const { return m_##name.valueAt(instance); }
#define ORVID_SETTER_global(name, type)
#define ORVID_SETTER_source(name, type)
#define ORVID_SETTER_endpoint(name, type) \
    void set_##name(std::uint32_t instance, const type &value) { m_##name.setAt(instance, value); }
#define ORVID_X_MAIN(name, key, type, inst, def, sec, rs, act) \
    ORVID_ACCESSOR_##inst(name, type) ORVID_SETTER_##sec(name, type)
#define ORVID_X_INHERITED(name, key, type, inst, def) ORVID_ACCESSOR_##inst(name, type)
    ORVID_MAIN_OPTIONS(ORVID_X_MAIN)
    ORVID_INHERITED_OPTIONS(ORVID_X_INHERITED)
#undef ORVID_X_INHERITED
#undef ORVID_X_MAIN
#undef ORVID_SETTER_endpoint
#undef ORVID_SETTER_source
#undef ORVID_SETTER_global
#undef ORVID_ACCESSOR_multi
#undef ORVID_ACCESSOR_single

    // The main table (key order) and the inherited table. Rows never change
    // after construction.
    const optionTable &mainTable() const { return m_mainTable; }
    const optionTable &inheritedTable() const { return m_inheritedTable; }
    // The main-table row of a key, or null.
    const optionEntry *findOption(const uniString::utf8 &key) const;

    // assign(0, "1") / assign(0, "0") on `capture`, without the config lock.
    void setCaptureOn();
    void setCaptureOff();

    // The first loaded configuration file, or empty text.
    uniString::utf8 mainConfigFile() const;

    // Loads the first argument as the main file (when there is one) and
    // returns the arguments after it, which nobody uses.
    std::vector<uniString::utf8> parseCommandLine(const std::vector<uniString::utf8> &args);

    // parseCommandLine, then throws std::runtime_error "Bad cmd line
    // parameters " followed by every leftover argument and a blank when any
    // are left over.
    void checkCommandLine(const std::vector<uniString::utf8> &args);

    // Under the config lock: sets the loaded-file list to the path alone,
    // loads it (with its includes), reads the streaming server's file named by
    // `inheritconfig` and imports its streams as endpoints, and applies the
    // log switch. True when the main file was read.
    bool loadMainFile(const uniString::utf8 &path);

    // Lists the "*.conf" files of the working folder through say (at most
    // 10, numbered from 0), reads the choice as blank-delimited words from in
    // and loads the chosen file. False at once in daemon mode, when no file is
    // found, on "x" and at the end of the input.
    bool chooseConfigFile(std::istream &in, const logSink &say);
    // The same with standard input and the process logger.
    bool chooseConfigFile();

    // Under the config lock: every main-table option back to its default,
    // the deferred messages and pending values dropped. The inherited table
    // and the loaded-file list stay.
    void resetAll();

    // Under the config lock: `logfile` when `log` is on, else empty text.
    uniString::utf8 effectiveLogFile();
    // Under the config lock: not a daemon, and `screenlog` and `log` both on.
    bool screenLogEnabled();

    // The loader's messages, logged as warnings when the run starts. Takes
    // and releases the config lock; use the list on the main thread only.
    std::vector<uniString::utf8> &deferredMessages();

    // True when the path opens for reading.
    static bool fileExists(const uniString::utf8 &path);
    // "orvid", the name of the log elements.
    static uniString::utf8 programName();
    // Logged after "<***> " at the start of every run (empty).
    static uniString::utf8 startupNote();

private:
    // Reads one configuration file into the main table. Caller holds m_lock.
    // includeChain holds the files being read (outermost first).
    bool load(const uniString::utf8 &path, bool prompt, std::vector<uniString::utf8> &includeChain);
    // Reads a streaming server's file into the inherited table. Caller holds m_lock.
    bool loadInheritedConfig(const uniString::utf8 &path);
    // Makes endpoints of the streams of the server file just read. Caller holds m_lock.
    void importInheritedStreams();
    // Names every endpoint whose name is empty "endpoint<N>". Caller holds m_lock.
    void nameUnnamedEndpoints();
    // Turns file logging off for a "none" log file. Caller holds m_lock.
    void applyLogSwitch();

    mutable std::shared_mutex m_storeLock; // guards every slot sequence below

#define ORVID_X_MAIN(name, key, type, inst, def, sec, rs, act) optionSlots<type> m_##name;
#define ORVID_X_INHERITED(name, key, type, inst, def) optionSlots<type> m_##name;
    ORVID_MAIN_OPTIONS(ORVID_X_MAIN)
    ORVID_INHERITED_OPTIONS(ORVID_X_INHERITED)
#undef ORVID_X_INHERITED
#undef ORVID_X_MAIN

    optionTable m_mainTable;      // filled by the constructor, then read-only
    optionTable m_inheritedTable; // filled by the constructor, then read-only

    ZEV_namespace::mutex m_lock; // the config lock: guards the members below
    std::vector<uniString::utf8> m_deferredMessages;
    std::map<uniString::utf8, uniString::utf8> m_pendingValues;
    std::vector<uniString::utf8> m_loadedFiles;
};

// The configuration of the process, built by static initialisation.
extern config gConfig;

// The program's version text, "2.0.0.54".
uniString::utf8 getVersionString();
