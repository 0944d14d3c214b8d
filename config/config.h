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
// At run time the admin interface lists and changes the global options by key
// (getOptions, setOptions), lists, changes and removes endpoints
// (getEndpointList, setEndpoint, deleteEndpoint), and the run reads the DJ
// accounts and named playlists (getDJs, getPlaylists) and writes the file back
// (rewrite).
//
// Secrets (the keys for which isSecretOption holds) are listed as
// secretMask(); setting the mask back leaves the value as it was. No value
// holding a carriage return, a line feed or a NUL is accepted from outside or
// written to the file, so no value can add a line to the configuration file.
//
// Locking: the option store has a reader/writer lock of its own, so accessors
// and row operations are safe from any thread. The config lock (a separate
// mutex) is held by whole-configuration operations (loading, the reset, the
// log switch queries, option listing and changing, the endpoint, DJ and
// playlist operations, the rewrite) for their whole duration; it always comes
// before the store's lock, the control queue's lock and the locks of the
// playlist and DJ managers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/endpointInfo.h"
#include "config/optionEntry.h"
#include "config/optionList.h"
#include "config/optionSlots.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"
#include "foundation/writeBack.h"
#include "config/djInfo.h"

struct regularFileRead;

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

    // Builds the listing text of one option from its row (key and entry) and
    // its value text (see getOptions).
    typedef std::function<uniString::utf8(const optionTable::value_type &row, const uniString::utf8 &value)>
        optionFormatter;
    // Option key to value text, in key order (see setOptions).
    typedef std::map<uniString::utf8, uniString::utf8> optionValues;
    // Named playlists: playlist name to playlist file path, in name order.
    typedef std::map<uniString::utf8, uniString::utf8> playlistMap;
    // Names of the named playlists that came through the admin API, whose
    // command entries (#!) never run.
    typedef std::set<uniString::utf8> playlistNames;
    // DJ accounts: DJ name to account, in name order.
    typedef std::map<uniString::utf8, djInfo> djMap;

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
#define ORVID_X_MAIN(name, key, type, inst, def, sec, rs, act, values, meaning) \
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
    // True when the last loadMainFile read its file.
    bool mainFileLoaded() const;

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
    // log switch. True when the main file was read. Each of these files is
    // read only when it is a regular file of at most maxFileBytes; another
    // is refused with a deferred message ("[CONFIG] Could not read `<path>'
    // - the file is larger than 4194304 bytes; the include is skipped").
    //
    // With texts, no file is read: each file (the main file, an include, the
    // streaming server's file) is taken from texts by the path it is named
    // by, and one that texts does not hold is one that is not there.
    bool loadMainFile(const uniString::utf8 &path, const std::map<uniString::utf8, std::string> *texts = nullptr);
    // The largest configuration file read (the main file, an included file,
    // the streaming server's file): 4 MiB.
    static constexpr std::uint64_t maxFileBytes = 4u << 20;

    // Lists the "*.conf" files of the working folder through say (at most
    // 10, numbered from 0), reads the choice as blank-delimited words from in
    // and loads the chosen file. False at once in daemon mode, when no file is
    // found, on "x" and at the end of the input.
    bool chooseConfigFile(std::istream &in, const logSink &say);
    // The same with standard input and the process logger; a stop asked for
    // from outside (serviceStopEvent) ends the wait for an answer at once
    // (POSIX), and false is returned.
    bool chooseConfigFile();
    // False when there is nothing to ask for a file on: in daemon mode, or
    // when standard input is closed or a device that is no terminal
    // (/dev/null). A pipe or a file of answers counts as something to ask on.
    static bool canAskForConfigFile();

    // Under the config lock: every main-table option back to its default,
    // the deferred messages, refused settings and pending values dropped. The inherited table
    // and the loaded-file list stay.
    void resetAll();

    // Under the config lock: `logfile` when `log` is on, else empty text;
    // empty too when a `logfile` line was refused (refusedSettings): the run
    // then never writes a file the configuration did not name (the default
    // one), and its start ends with that line.
    uniString::utf8 effectiveLogFile();
    // How many numbered archives the log file's rotation keeps (the log's
    // name with "_1" to "_5" before its extension, see
    // ZEV_logger::fileLogger_element::archiveName); the oldest is deleted.
    static constexpr int logArchivesKept = 5;
    // Under the config lock: not a daemon, `log` on, and `screenlog` on or a
    // `logfile` line refused (the console then shows why the start ends, as
    // there is no log file to say it in).
    bool screenLogEnabled();

    // The loader's messages, logged as warnings when the run starts. Takes
    // and releases the config lock; use the list on the main thread only.
    std::vector<uniString::utf8> &deferredMessages();
    // The loader's lines for values outside what their options take (file,
    // line, key and value), with the checks of config/settingChecks.h among
    // them: a path the run could not use (not stored) and a listener port
    // that overlaps another (stored). The run refuses to start while any is
    // listed. Same locking as deferredMessages.
    std::vector<uniString::utf8> &refusedSettings();

    // What would stop a start on the main configuration file as it is on
    // disk now: the file read, with its includes and the streaming server's
    // file, into a configuration of its own (this one is not changed), by
    // the loader and its checks that the start applies. The refused
    // settings, each naming its file and line (as refusedSettings), or one
    // line when the file cannot be read; empty when a start would take it,
    // and when no file was loaded. With endpoints, that list is filled with
    // the file's endpoints (getEndpointList) when it was read. With probe,
    // it gets the configuration read from the file (null when the file
    // could not be read), for a look at its options.
    std::vector<uniString::utf8> startRefusals(std::list<endpointInfo> *endpoints = nullptr,
                                               std::unique_ptr<config> *probe = nullptr) const;
    // The lines of the files last loaded (the main file and its includes)
    // that name an option of the main table, whatever their values.
    std::size_t optionLineCount();

    // Path to the exact bytes read: every file the last loadMainFile read
    // (the main file, its includes, the streaming server's file), as it
    // read them; loadMainFile with such texts reads the same configuration
    // again, whatever the files hold by then.
    typedef std::map<uniString::utf8, std::string> fileTexts;
    fileTexts readTexts();
    // The texts a restart's check passed (readTexts of the configuration it
    // checked), kept for the start after the restart, which loads them
    // instead of the files (takeCheckedTexts empties them). resetAll keeps
    // them; empty when no check passed since they were last taken.
    void keepCheckedTexts(const fileTexts &texts);
    fileTexts takeCheckedTexts();

    // Every option of the main table as it is now, instance by instance, as
    // the settings a run ran with; restoreOptions puts them back (every
    // other option to its default) and marks the main file as loaded, so a
    // run can start on them again without reading the file. Pending values
    // are not part of it.
    typedef std::vector<std::pair<uniString::utf8, std::vector<uniString::utf8>>> optionSnapshot;
    optionSnapshot snapshotOptions();
    void restoreOptions(const optionSnapshot &snapshot);
    // The settings a run ran with, for a come-back: the options as they are
    // now (changed through the admin API included, pending values not), the
    // endpoints as in started (the snapshot taken as the run started:
    // endpoint changes wait for a restart), and the DJ accounts and named
    // playlists given (the running managers' lists) in place of those of
    // the options, numbered from 1 in name order as the rewrite numbers
    // them.
    optionSnapshot ranWithSnapshot(const optionSnapshot &started, const djMap &djs, const playlistMap &playlists,
                                   const playlistNames &fromApi);

    // ------------------------------------------------ option listing and changing

    // Under the config lock: formatter(row, value) for every key in order,
    // concatenated. The value is the key's pending value when one is held,
    // else its valueAsText(0); a secret is given as secretMask(). Keys are
    // compared byte for byte (no lower-casing). Throws std::runtime_error
    // "Unknown option <key>" for a key not in the main table and "The option
    // <key> is not a standard option" for a key outside the global section;
    // nothing is returned then.
    uniString::utf8 getOptions(const std::vector<uniString::utf8> &keys, const optionFormatter &formatter);

    // Under the config lock, for each pair in key order: a value equal to the
    // option's current text (or the mask given for a secret) changes nothing;
    // a changed option that needs a restart is held pending (replacing an
    // earlier pending value) and raises restartNeededFlag (config/runState.h);
    // any other changed option is assigned at once. After the last pair the change actions of
    // the assigned options run once each, in their fixed order, posting their
    // control messages. Throws std::runtime_error:
    //   - before anything is changed, when a value holds CR, LF or NUL, or
    //     would make its line too long to be read back (fitsOnOneLine);
    //   - "The value of option <key> holds a control character" before
    //     anything is changed, for any other control character (C0 with TAB,
    //     DEL, or U+0080 to U+009F, also as a Latin-1 byte), which the stored
    //     text would lose or carry raw into the file;
    //   - "Unknown option <key>" / "The option <key> is not a standard
    //     option" / "Invalid value <value> for option <key>: <key> takes ..."
    //     (a value outside what the option takes, see checkOptionValue), also
    //     before anything is changed;
    //   - "Invalid value <value> for option <key>: <key> overlaps ..." or
    //     "... <key> takes ..." for what the loader refuses beyond the value's
    //     text (config/settingChecks.h): a listener port that the values the
    //     request would leave give another listener too, a path the run could
    //     not use. Also before anything is changed (a folder to write into
    //     may have been made);
    //   - "Invalid value <value> for option <key>: <key> names ..." (or
    //     another text of logFileClash) when the log file and the files and
    //     folders the station reads that the request would leave clash
    //     (logFileClash), whichever side the request changes (logfile,
    //     calendarfile, playlists, archive); the run's named playlists count
    //     too. When the request leaves the log file as it is, only the sides
    //     it changes are checked, and the one that clashes is refused.
    // A value equal to the current one drops the key's pending value.
    void setOptions(const optionValues &pairs);
    // Why a playlist file at path cannot be a named playlist of the run: it
    // is the file the log is written to (the log of the next start: a
    // pending logfile, else the running one), which the log's rotation would
    // move away, or one of the log's archive names, which the rotation
    // would write over (logFileClash). Empty when it is not.
    std::string playlistFileClash(const uniString::utf8 &path);

    // "********": how a secret is listed.
    static const uniString::utf8 &secretMask();
    // True for the keys whose values are passwords or cipher keys.
    static bool isSecretOption(const uniString::utf8 &key);
    // True when the text holds no carriage return, line feed or NUL.
    static bool isSingleLineValue(const uniString::utf8 &text);
    // True when the text has no white space at either end: the loader trims
    // every value it reads, so only such a value comes back as written.
    static bool keepsItsEnds(const uniString::utf8 &text);

    // The loader reads a configuration file in pieces of at most this many
    // bytes, so a longer line would come back as two lines.
    static constexpr std::size_t maxLineBytes = 4095;
    // True when the line "key=value" with its line end is read back by the
    // loader as that one line: the value is single-line and the whole line
    // takes at most maxLineBytes.
    static bool fitsOnOneLine(const std::string &key, const uniString::utf8 &value);

    // ---------------------------------------------- endpoint, DJ and playlist records

    // Under the config lock: the slot count of outprotocol, or 1 when it has
    // none; the endpoints are the instances 1 to this value minus 1.
    std::int32_t endpointCount();
    // Under the config lock: the container emptied, then the records of
    // instances 1 to endpointCount() - 1 in order (real passwords included).
    void getEndpointList(std::list<endpointInfo> &endpoints);
    void getEndpointVector(std::vector<endpointInfo> &endpoints);
    // Under the config lock: stores the record over the first endpoint whose
    // stored endpointname equals its name byte for byte, or as a new endpoint
    // after the last one; raises restartNeededFlag. A password equal to the
    // mask keeps the stored password (the default for a new endpoint). Throws
    // std::runtime_error, before anything is stored, when a text field holds
    // CR, LF or NUL, has white space at either end (keepsItsEnds) or would
    // make its line too long to be read back (fitsOnOneLine), and when the
    // record would be a new endpoint past maxInstance, which the loader would
    // skip. Running endpoints are not touched.
    void setEndpoint(const endpointInfo &record);
    // Under the config lock: removes the first endpoint listed under the name
    // (its endpointname, or "endpoint<i>" when that is empty), copying it into
    // removed; later endpoints move down by one instance; raises
    // restartNeededFlag. False, changing nothing, when no endpoint matches.
    bool deleteEndpoint(const uniString::utf8 &name, endpointInfo &removed);
    // Under the config lock: one account per instance of djlogin (priority,
    // name and password from the same instance, defaults where a group has
    // no slot), keyed by name; a later instance replaces an earlier one of
    // the same name.
    djMap getDJs();
    // Under the config lock: playlistfilename_i to playlistfilepath_i for
    // i = 1, 2, ..., stopping at the first instance with an empty name or
    // path; a later instance replaces an earlier one of the same name.
    playlistMap getPlaylists();
    // Under the config lock: the names among getPlaylists() whose instance
    // has playlistfromapi_i set.
    playlistNames getApiPlaylists();

    // -------------------------------------------------------- configuration rewrite

    // Writes the configuration back into mainConfigFile(), with the playlists
    // of the run's playlist manager and the DJ accounts of its DJ manager
    // (config/configRewriteSources.h). See the overload below. True when the
    // file was written. Never throws. Call it without holding the config lock.
    // What a rewrite that did not write the file logged, for an answer:
    // the line without its tag, and whether it failed (an error) rather
    // than left a person's file as it is.
    struct writeOutcome {
        std::string said;
        bool failed = false;
    };
    bool rewrite(writeOutcome *outcome = nullptr);
    // Under the config lock: writes the main table in key order (the short
    // form, only values that differ from their defaults, when configrewrite
    // is 2; it still writes the last outprotocol instance, so the endpoints
    // come back, and logfile while log is off, so the file log stays off),
    // pending values in place of the values they replace, then the
    // playlists and DJ accounts given, numbered from 1 in name order, with
    // playlistfromapi_i=1 after each playlist named in fromApi. The file
    // is written to a new temporary file in the same folder, flushed to disk
    // and renamed over the old one, keeping its mode (0600 for a new file).
    // A line that would not read back as itself (fitsOnOneLine) is left out
    // with a warning. A file changed on disk since it was loaded or last
    // written here (compared byte for byte), and the file a come-back run
    // did not load, is not written over: one warning names it, and the text
    // is kept in a new file beside it when it differs from what the
    // configuration was when it was loaded or written (foundation/writeBack.h);
    // false is returned. On failure
    // the old file stays as it was, an error is logged and false is returned.
    // Never throws.
    // outcome, when given, gets the line logged when the file is not written.
    bool rewrite(const playlistMap &playlists, const djMap &djs, const playlistNames &fromApi = playlistNames(),
                 writeOutcome *outcome = nullptr);

    // For a restart that writes nothing back (configrewrite=0): logs one
    // line naming the settings changed since the main file was loaded or
    // last written (by name: never a value), which the next start, reading
    // the file, does not get, and how to keep them; nothing when there are
    // none. The overload takes the lists from the running managers, as
    // rewrite() does; call it without holding the config lock.
    void logChangesARestartDrops();
    void logChangesARestartDrops(const playlistMap &playlists, const djMap &djs,
                                 const playlistNames &fromApi = playlistNames());
    // That line without its tag, not logged; empty when there are no such
    // changes.
    std::string changesARestartDrops();
    // The calendar file the next start reads: the calendarfile the
    // configuration files give it, loaded into a configuration beside this
    // one (the texts a restart's check passed, when it kept them, else the
    // files as they are now). Empty when they cannot be loaded. Call it
    // without holding the config lock.
    uniString::utf8 nextStartCalendarFile();

    // True when the path names something that is there (its status can be
    // read; it is not opened, since a pipe would block the open).
    static bool fileExists(const uniString::utf8 &path);
    // "orvid", the name of the log elements.
    static uniString::utf8 programName();
    // Logged after "<***> " at the start of every run (empty).
    static uniString::utf8 startupNote();

private:
    // Calls visit(i, name, path) for playlistfilename_i / playlistfilepath_i,
    // i = 1, 2, ..., up to the first instance with an empty name or path.
    // Caller holds m_lock.
    void eachPlaylist(
        const std::function<void(std::uint32_t, const uniString::utf8 &, const uniString::utf8 &)> &visit);
    // The file at path, from m_textSource when a load takes its texts from
    // there, else from disk; a file read is kept in m_readTexts. Caller
    // holds m_lock.
    regularFileRead readConfigFile(const uniString::utf8 &path);
    // chooseConfigFile with the words from nextWord (false: no more).
    bool chooseConfigFile(const std::function<bool(std::string &word)> &nextWord, const logSink &say);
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
    // Adds a refused setting for each listener port of the loaded files that
    // overlaps the port of another listener (config/settingChecks.h).
    // Caller holds m_lock.
    void refuseOverlappingPorts();
    // Refuses (into m_refusedSettings) each endpoint port loaded that its
    // protocol cannot use (checkEndpointPort).
    void refuseEndpointPorts();

    // Fills the record from instance i of the endpoint options; always true.
    // Caller holds m_lock.
    bool getEndpoint(std::uint32_t instance, endpointInfo &record) const;
    // Stores the record at instance i with the typed setters. Caller holds m_lock.
    void setEndpointAt(const endpointInfo &record, std::uint32_t instance);
    // True when no file the last load read besides the main one (an
    // included file, the streaming server's file) changed since; otherwise
    // logs one line naming it, keeps text beside the main file when it
    // holds changes of the run's own, and returns false. Caller holds m_lock.
    bool otherReadFilesUnedited(const std::string &mainPath, const std::string &text, const writeBackWords &words,
                                std::string &said);
    // The line saying which DJ accounts and named playlists of included
    // files the run deleted (they are not in djs or playlists), which a
    // write-back of the main file cannot delete, and the files they live in:
    // names only. Empty when there are none. Caller holds m_lock.
    std::string includedDeletionsLine(const playlistMap &playlists, const djMap &djs) const;
    // The line of changes a restart drops (see logChangesARestartDrops),
    // with its tag; empty when there are none. Caller holds m_lock.
    std::string restartDropsLine(const playlistMap &playlists, const djMap &djs, const playlistNames &fromApi);
    // A file the station reads, or a folder whose files it reads or into
    // which it moves files, what it is to the station ("the calendar file",
    // "the priority folder") and the option that names it ("calendarfile";
    // empty for the configuration files and the playlists).
    struct readFile {
        std::string what;
        std::string path;
        std::string key;
        bool folder = false;
    };
    // The files and folders of the run a log file must stay out of: the
    // configuration files the last load read, the calendar file calendar,
    // the main playlist file and the configured named playlists' files,
    // then morePlaylists, and the priority folder priority and the archive
    // folder archive, and the intro, backup and policy files the station
    // sends (each left out when empty; left, when given, gives the value a
    // change leaves for a setting's key and running value). Under m_lock.
    using settingLeft = std::function<uniString::utf8(const char *key, const uniString::utf8 &running)>;
    std::vector<readFile> filesTheStationReads(const uniString::utf8 &calendar, const uniString::utf8 &priority,
                                               const uniString::utf8 &archive,
                                               const std::vector<uniString::utf8> &morePlaylists,
                                               const settingLeft &left = {}) const;
    // Why a log file and a file the station reads cannot go together, told
    // from either side. ofLog follows the log file's option ("names the
    // calendar file <path>, which the log's rotation would move away");
    // ofOther follows the other file's option, or "the file" ("is the log
    // file <log> (logfile), whose rotation would move it away"). Both
    // empty when they go together.
    struct logClash {
        std::string ofLog;
        std::string ofOther;
        bool empty() const { return ofLog.empty(); }
    };
    // The clash of a log file at path with the files (however either name
    // is spelled): the log is one of them (its rotation would move that file
    // away and the log write into its name); one of the log's archive names
    // (logArchivesKept of them, beside the log and, for a log that is a
    // symbolic link, beside the file it names) is one of them (the rotation
    // would write over it and in the end delete it); or the log lies in one
    // of the folders (the folder the resolved log file lies in, or for a
    // name with no file yet its resolved parent folder: the station would
    // play the log as a priority playlist, or move and write it among the
    // archived ones). The first clash found; empty when there is none (also
    // for no log file). The one check of the pair, whichever side changes:
    // the start, setOptions and playlistFileClash.
    static logClash logFileClash(const uniString::utf8 &path, const std::vector<readFile> &files);
    // The log file the next start writes as this run knows it now: a
    // pending logfile, else the one set (through setOptions too); empty
    // when the start refused it and none was set since. Under m_lock.
    uniString::utf8 nextLogFile() const;
    // Fills m_includedDJs, m_includedPlaylists and their slots from what
    // the last load read. Caller holds m_lock.
    void noteIncludedLists();
    // The text of the configuration file. Caller holds m_lock.
    std::string configFileText(const playlistMap &playlists, const djMap &djs, const playlistNames &fromApi) const;
    // getDJs, getPlaylists and getApiPlaylists. Caller holds m_lock.
    djMap configuredDJs();
    playlistMap configuredPlaylists();
    playlistNames configuredApiPlaylists();

    mutable std::shared_mutex m_storeLock; // guards every slot sequence below

#define ORVID_X_MAIN(name, key, type, inst, def, sec, rs, act, values, meaning) optionSlots<type> m_##name;
#define ORVID_X_INHERITED(name, key, type, inst, def) optionSlots<type> m_##name;
    ORVID_MAIN_OPTIONS(ORVID_X_MAIN)
    ORVID_INHERITED_OPTIONS(ORVID_X_INHERITED)
#undef ORVID_X_INHERITED
#undef ORVID_X_MAIN

    optionTable m_mainTable;      // filled by the constructor, then read-only
    optionTable m_inheritedTable; // filled by the constructor, then read-only

    ZEV_namespace::mutex m_lock; // the config lock: guards the members below
    std::vector<uniString::utf8> m_deferredMessages;
    std::vector<uniString::utf8> m_refusedSettings;
    bool m_logFileRefused = false;  // a `logfile` line is among m_refusedSettings
    // `logfile` was set through setOptions since the start refused it: the
    // run still writes no log file, but the next start writes that one.
    bool m_logFileSetSinceRefusal = false;
    // The line that last set each listener port while loading: "on line N
    // of `file' -> key=value", and its place among such lines (1, 2, ...).
    struct portLine {
        uniString::utf8 text;
        int order;
    };
    std::map<uniString::utf8, portLine> m_portLines;
    int m_portLineCount = 0;
    // The lines loaded that named an option (optionLineCount).
    std::size_t m_optionLines = 0;
    // The line that last set each endpoint's serverport while loading, by
    // instance: "on line N of `file' -> key=value".
    std::map<std::uint32_t, uniString::utf8> m_serverPortLines;
    std::map<uniString::utf8, uniString::utf8> m_pendingValues;
    // What the main file held when it was loaded or last written, so that a
    // rewrite never goes over a person's edit. Kept across resetAll.
    writeBackGuard m_writeBack;
    std::vector<uniString::utf8> m_loadedFiles;
    // Where the values of the last loadMainFile came from, so that a rewrite
    // writes the main file's own settings and leaves what came from other
    // files in them: the main file's `include` values in order; by option
    // and instance (0 for a one-instance option), the value the main file
    // last gave, the value an included file gave that the main file did not
    // set again after it, and the value the streaming server's file gave.
    // The text a rewrite would have written when the main file was loaded
    // or last written: what the file gives a next start.
    std::string m_textAsInFile;
    typedef std::map<std::pair<uniString::utf8, std::uint32_t>, uniString::utf8> valuesBySlot;
    std::vector<uniString::utf8> m_mainIncludes;
    valuesBySlot m_mainOwnValues;
    valuesBySlot m_includedValues;
    valuesBySlot m_inheritedValues;
    // The DJ accounts and named playlists the included files gave (their
    // login or name last set by an included file), by name: the values of
    // the group as loaded (password and priority; path and the admin API
    // flag) and the instance; and every instance of each group that an
    // included file set. A rewrite leaves them in those files.
    struct includedListEntry {
        std::vector<uniString::utf8> values;
        std::uint32_t instance = 0;
        uniString::utf8 file;  // the included file that gave its login or name
    };
    // The included file that last set each slot of m_includedValues.
    valuesBySlot m_includedFiles;
    std::map<uniString::utf8, includedListEntry> m_includedDJs;
    std::map<uniString::utf8, includedListEntry> m_includedPlaylists;
    std::set<std::uint32_t> m_includedDJSlots;
    std::set<std::uint32_t> m_includedPlaylistSlots;
    fileTexts m_readTexts;                   // what the last loadMainFile read
    const fileTexts *m_textSource = nullptr; // set during a loadMainFile from texts
    fileTexts m_checkedTexts;                // keepCheckedTexts
    bool m_mainFileLoaded = false;  // guarded by m_storeLock, as m_loadedFiles
};

// The configuration of the process, built by static initialisation.
extern config gConfig;

// The program's version text, "2.0.0.54".
uniString::utf8 getVersionString();
