/*
 * Each list is an X-macro: it takes a macro X and calls it once per option, in list order, so code
 * that defines X to emit a field, an accessor, a setter or a table row and then expands the list
 * gets one of them for every option. Each main row passes ten arguments to X, each alias row two
 * and each inherited row five, so an X written for one list breaks the preprocessor if handed to
 * another. The path-like defaults come from the ORVID_DEFAULT_* macros picked by _WIN32 before the
 * lists, so both builds share one list and differ only in those texts. The name column must be a
 * C++ identifier, and public is a keyword, so that option is named public_. The inherited list
 * keeps its own storage, and two of its names (inheritedPassword, inheritedStreamid) differ from
 * the keys they read.
 */
#pragma once
// The one list of every configuration option. The config class generates its
// storage, its typed accessors, its endpoint setters and the rows of its two
// option tables from these lists, so each option is written down once.
//
// Columns of ORVID_MAIN_OPTIONS: X(name, key, type, inst, default, section,
// restart, action, values, meaning)
//   name     the accessor (and storage) name; it is the key except `public_`
//   key      the configuration key, lower case
//   type     optFlag (bool), optInt (32-bit signed), optPort (16-bit signed),
//            optUInt (32-bit unsigned), optReal (double), optProto
//            (outProtocol), optText (uniString::utf8)
//   inst     single (slot 0 only) or multi (instance N in slot N)
//   default  what an accessor returns when nothing is stored
//   section  global, endpoint or source
//   restart  1 when a live change only takes effect after a restart
//   action   the change action run after a live change (control messages
//            posted to the main loop; noChangeAction does nothing)
//   values   the values the option takes (config/optionRule.h): a value
//            outside them is refused by the file loader and by the live
//            option change alike
//   meaning  one line for the option reference (scripts/option-reference.py
//            makes OPTIONS.md from this list)
//
// `include` is stored by nobody (the loader follows it itself) and
// `shuffledebug` is read by nobody; both still have their storage and
// accessor like every other option.

#include "config/changeActions.h"

// Defaults that differ between the POSIX and the Windows build.
#ifdef _WIN32
#define ORVID_DEFAULT_LOGFILE "%temp%\\orvid.log"
#define ORVID_DEFAULT_DJBROADCASTS "recorded\\"
// Default of playlists, the folder watched for priority playlists. That option has restart 1, so a
// live change of it only takes effect after a restart. The archive default on the next line is a
// folder inside this one, but only as text: the two literals are separate, so editing this one
// leaves the archive default pointing at the old place.
#define ORVID_DEFAULT_PLAYLISTS "priority\\"
// Default of archive: "priority", a backslash, "archived", a backslash, eighteen characters. With
// both defaults in force, playlists that finish are moved into a subfolder of the folder that is
// watched for new ones. Like playlists, archive has restart 1 and no change action, and its rule
// is pathText, not writeFolderPath as for djbroadcasts and replaygaintmpdir.
#define ORVID_DEFAULT_ARCHIVE "priority\\archived\\"
// Default of vuimagedirectory. Of the options that take these platform defaults it is the only one
// with a change action: vuImageSettingsChanged, shared with vuimagesuffix and vuimagemimetype, so
// a live change of any of the three runs the same action. Its restart flag is 0, so unlike
// playlists and archive its new value is meant to apply without a restart.
#define ORVID_DEFAULT_VUIMAGEDIRECTORY "vuimages\\"
// Default of metadatapattern, used for titles when usemetadata is off. Only the path separator in
// it is platform-specific; the rest of the pattern is the same text on both builds. Its rule is
// anyText, so neither the file loader nor a live change refuses any pattern. The pattern shown to
// listeners, displaymetadatapattern, has one default for both builds because it contains no
// separator.
#define ORVID_DEFAULT_METADATAPATTERN "*\\%N.*"
// Default of replaygaintmpdir. It is the one platform default where the builds differ in more than
// the separator: the Windows build's default is empty, the POSIX build's an absolute folder. The
// option has restart 1 and a writeFolderPath rule, and according to its meaning the replay-gain
// tag writer and the special-file converter both put their temporary files there.
#define ORVID_DEFAULT_REPLAYGAINTMPDIR ""
#else
// POSIX branch. Default of logfile, an absolute path, unlike the Windows default. It is none of
// the three texts that switch the file log off (empty, "none", "/dev/null"), and log defaults to
// true, so with neither line in the file the file log is on. The logfile option has restart 0 and
// noChangeAction, while log itself has restart 1.
#define ORVID_DEFAULT_LOGFILE "/tmp/orvid.log"
// POSIX counterpart of the Windows djbroadcasts default, again nine characters, with a forward
// slash at the end. Whether a value came from here or from the file is not visible through the
// accessor: both return text, and only the row's hasStoredValue tells whether anything was stored.
#define ORVID_DEFAULT_DJBROADCASTS "recorded/"
// Every ORVID_DEFAULT_* name is defined in both branches. A name defined in only one of them still
// compiles on that build, but on the other the list's expansion meets an unknown identifier, so
// the error only shows when that platform is built.
#define ORVID_DEFAULT_PLAYLISTS "priority/"
// The defaults also decide what configrewrite 2 writes back: only options that differ from their
// defaults. An archive setting equal to this text is left out of the written file, and editing
// this default changes both which lines are written back and what a configuration file without an
// archive line gets.
#define ORVID_DEFAULT_ARCHIVE "priority/archived/"
// Folder defaults end with a separator on both builds (djbroadcasts, playlists, archive,
// vuimagedirectory, and replaygaintmpdir on this build), while the log file default and the
// metadata pattern do not. Keeping that pattern keeps the two branches alike for the code that
// reads these folders.
#define ORVID_DEFAULT_VUIMAGEDIRECTORY "vuimages/"
// The metadata pattern takes its fields from a file's path, so its separator is the one this
// build's paths use; the Windows pattern has a backslash in the same place. Six characters either
// way.
#define ORVID_DEFAULT_METADATAPATTERN "*/%N.*"
// Absolute folder with a trailing slash, the same folder as the POSIX log file default, so with
// all defaults in force the log file and the temporary files of the replay-gain tag writer and the
// special-file converter share it. A live change only takes effect after a restart (restart 1).
#define ORVID_DEFAULT_REPLAYGAINTMPDIR "/tmp/"
#endif

// The main table: the keys of the program's own configuration file.
#define ORVID_MAIN_OPTIONS(X)                                                                           \
    /* global options */                                                                                \
    X(inheritconfig, "inheritconfig", optText, single, "", global, 0, noChangeAction,                   \
      pathText(),                                                                                       \
      "a streaming server's configuration file whose streams become endpoints")                         \
    X(include, "include", optText, single, "", global, 0, noChangeAction,                               \
      pathText(),                                                                                       \
      "another configuration file, read where its line stands (later lines win)")                       \
    X(serverintrofile, "serverintrofile", optText, single, "", global, 0, serverIntroFileChanged,       \
      readFilePath(),                                                                                   \
      "audio file converted and uploaded to every Zarnoph 2.1 endpoint as its intro")                   \
    X(serverbackupfile, "serverbackupfile", optText, single, "", global, 0, serverBackupFileChanged,    \
      readFilePath(),                                                                                   \
      "audio file converted and uploaded to every Zarnoph 2.1 endpoint as its backup")                  \
    X(configrewrite, "configrewrite", optInt, single, 0, global, 0, noChangeAction,                     \
      intIn(0, 2),                                                                                      \
      "not 0: write the configuration file back at a normal end of a run, unless someone changed it "   \
      "since it was read or written; 2: only options that differ from their defaults")                  \
    X(calendarfile, "calendarfile", optText, single, "calendar.xml", global, 0, noChangeAction,         \
      readFilePath(),                                                                                   \
      "the calendar file (events), read at start-up")                                                   \
    X(calendarrewrite, "calendarrewrite", optFlag, single, true, global, 0, noChangeAction,             \
      flagValue(),                                                                                      \
      "write the calendar file back at a normal end of a run, unless someone changed it since it was "  \
      "read or written")                                                                                \
    X(vuimagedirectory, "vuimagedirectory", optText, single, ORVID_DEFAULT_VUIMAGEDIRECTORY, global, 0, \
      vuImageSettingsChanged, pathText(),                                                               \
      "folder of the VU-meter images")                                                                  \
    X(vuimagesuffix, "vuimagesuffix", optText, single, "png", global, 0, vuImageSettingsChanged,        \
      anyText(),                                                                                        \
      "file suffix of the VU-meter images")                                                             \
    X(vuimagemimetype, "vuimagemimetype", optText, single, "image/png", global, 0,                      \
      vuImageSettingsChanged, anyText(),                                                                \
      "MIME type of the VU-meter images")                                                               \
    X(adminport, "adminport", optInt, single, 0, global, 0, adminPortChanged,                           \
      offOrIn(1, 65535),                                                                                \
      "port of the admin HTTP server and its API; 0: a free port the system picks (logged at start)")   \
    X(adminpassword, "adminpassword", optText, single, "tembro", global, 0, noChangeAction,             \
      anyText(),                                                                                        \
      "password of the admin interface (HTTP Basic authentication)")                                    \
    X(adminuser, "adminuser", optText, single, "admin", global, 0, noChangeAction,                      \
      anyText(),                                                                                        \
      "user name of the admin interface; when it and `adminpassword` are both empty every request "     \
      "passes")                                                                                         \
    X(applyreplaygain, "applyreplaygain", optFlag, single, false, global, 0, noChangeAction,            \
      flagValue(),                                                                                      \
      "apply the replay gain found in the tags of the file being played (with `enhancereplaygain` "     \
      "added), or measured for it in this run; a gain that would drive a song past full scale is "     \
      "limited by its peak")                                                                            \
    X(defaultreplaygain, "defaultreplaygain", optReal, single, 0.0, global, 0, noChangeAction,          \
      realIn(-60, 60),                                                                                  \
      "gain in dB for files whose replay gain is not applied; 0 leaves them unchanged")                 \
    X(djreplaygain, "djreplaygain", optReal, single, 0.0, global, 0, djReplayGainChanged,               \
      realIn(-60, 60),                                                                                  \
      "gain in dB applied to DJ streams")                                                               \
    X(capturereplaygain, "capturereplaygain", optReal, single, 0.0, global, 0,                          \
      captureReplayGainChanged, realIn(-60, 60),                                                        \
      "gain in dB applied to captured audio")                                                           \
    X(calculatereplaygain, "calculatereplaygain", optFlag, single, false, global, 1, noChangeAction,    \
      flagValue(),                                                                                      \
      "analyse the replay gain of playlist files in the background and write it into them")             \
    X(replaygainrunahead, "replaygainrunahead", optInt, single, 2, global, 1, noChangeAction,           \
      intIn(0, 1000),                                                                                   \
      "with `calculatereplaygain` set: number of files analysed before any audio flows")                \
    X(replaygaintmpdir, "replaygaintmpdir", optText, single, ORVID_DEFAULT_REPLAYGAINTMPDIR, global, 1, \
      noChangeAction, writeFolderPath(),                                                                \
      "folder of the temporary files of the replay-gain tag writer and of the special-file "            \
      "converter")                                                                                      \
    X(replaygaindontwrite, "replaygaindontwrite", optFlag, single, false, global, 1, noChangeAction,    \
      flagValue(),                                                                                      \
      "analyse, but write nothing into the audio files")                                                \
    X(enhancereplaygain, "enhancereplaygain", optReal, single, 6.0, global, 0, noChangeAction,          \
      realIn(-60, 60),                                                                                  \
      "dB added to the replay gain found in a file")                                                    \
    X(zarnmetadatafudgefactor, "zarnmetadatafudgefactor", optReal, single, 0.0, global, 0,              \
      noChangeAction, realIn(-3600, 3600),                                                              \
      "seconds added to the computed delay of title updates to Zarnoph endpoints")                      \
    X(ranzelmetadatafudgefactor, "ranzelmetadatafudgefactor", optReal, single, 0.0, global, 0,          \
      noChangeAction, realIn(-3600, 3600),                                                              \
      "seconds added to the computed delay of title updates to Ranzel 1 endpoints")                     \
    X(djport, "djport", optInt, single, 0, global, 0, djPortChanged,                                    \
      offOrIn(1, 65534),                                                                                \
      "the DJ web server (title updates) listens on this port and the ICY-style DJ login on this "      \
      "port plus 1; 0 switches both off")                                                               \
    X(djport2, "djport2", optInt, single, 0, global, 0, djPortChanged,                                  \
      offOrIn(1, 65535),                                                                                \
      "port of the Zarnoph DJ login; 0 switches it off")                                                \
    X(djbroadcasts, "djbroadcasts", optText, single, ORVID_DEFAULT_DJBROADCASTS, global, 0,             \
      noChangeAction, writeFolderPath(),                                                                \
      "folder of DJ recordings")                                                                        \
    X(djcapture, "djcapture", optFlag, single, true, global, 0, noChangeAction,                         \
      flagValue(),                                                                                      \
      "record the DJ of a calendar DJ event whose archive setting is left to inherit")                  \
    X(djfilepattern, "djfilepattern", optText, single, "_%Y_%m_%d_%H_%M_%S.", global, 0,                \
      noChangeAction, fileNamePart(),                                                                   \
      "time pattern of a recording's file name, between the DJ name and the file extension")            \
    X(djcipher, "djcipher", optText, single, "quixel", global, 0, noChangeAction,                       \
      anyText(),                                                                                        \
      "key text of the cipher used by Zarnoph DJ logins")                                               \
    X(flashpolicyserverport, "flashpolicyserverport", optInt, single, 0, global, 0,                     \
      flashPolicyPortChanged, offOrIn(1, 65535),                                                        \
      "port of the Flash policy server; 0 switches it off")                                             \
    X(flashpolicyfile, "flashpolicyfile", optText, single, "crossdomain.xml", global, 0,                \
      flashPolicyFileChanged, readFilePath(),                                                           \
      "policy file served by the Flash policy server and by the admin server as /crossdomain.xml")      \
    X(flashpolicyserverdebug, "flashpolicyserverdebug", optFlag, single, false, global, 0,              \
      noChangeAction, flagValue(),                                                                      \
      "extra log lines of the Flash policy server")                                                     \
    X(autodumpsourcetime, "autodumpsourcetime", optInt, single, 30, global, 0, noChangeAction,          \
      intIn(1, 86400),                                                                                  \
      "seconds without activity after which a DJ connection is dropped, and the time a DJ has for its "  \
      "login and, after it, for its headers")                                                           \
    X(capturedevice, "capturedevice", optText, single, "", global, 0, captureSettingsChanged,           \
      anyText(),                                                                                        \
      "sound-card capture device")                                                                      \
    X(captureinput, "captureinput", optText, single, "", global, 0, captureSettingsChanged,             \
      anyText(),                                                                                        \
      "input of the capture device")                                                                    \
    X(capturesamplerate, "capturesamplerate", optInt, single, 44100, global, 0, captureSettingsChanged, \
      intIn(8000, 192000),                                                                              \
      "capture sample rate in Hz")                                                                      \
    X(capturechannels, "capturechannels", optInt, single, 2, global, 0, captureSettingsChanged,         \
      intIn(1, 2),                                                                                      \
      "number of captured channels")                                                                    \
    X(capturedebug, "capturedebug", optFlag, single, false, global, 0, noChangeAction,                  \
      flagValue(),                                                                                      \
      "extra log lines of the Windows build's sound-card capture; the POSIX build does not read it")    \
    X(archive, "archive", optText, single, ORVID_DEFAULT_ARCHIVE, global, 1, noChangeAction,            \
      pathText(),                                                                                       \
      "folder to which finished priority playlists are moved")                                          \
    X(playlists, "playlists", optText, single, ORVID_DEFAULT_PLAYLISTS, global, 1, noChangeAction,      \
      pathText(),                                                                                       \
      "folder watched for priority playlists")                                                          \
    X(xfade, "xfade", optUInt, single, 1u, global, 1, noChangeAction,                                   \
      intIn(0, 60),                                                                                     \
      "cross-fade length in seconds; 0 switches cross-fading off; a fade is shortened to what both "   \
      "songs can give (at most half of the new song, a second of each left at full level) or left "    \
      "out below a second, so every song is heard (docs/playlists.md)")                                \
    X(xfadethreshold, "xfadethreshold", optReal, single, 10.0, global, 0, noChangeAction,               \
      realIn(0, 86400),                                                                                 \
      "two tracks are cross-faded only when both last at least this many seconds; the fade is then "  \
      "shortened or left out as xfade says")                                                           \
    X(shuffle, "shuffle", optInt, single, 1, global, 0, noChangeAction,                                 \
      intIn(0, 1),                                                                                      \
      "1: playlists play in random order; SIGUSR2 toggles it")                                          \
    X(streamtitle, "streamtitle", optText, single, "N/A", global, 1, noChangeAction,                    \
      anyText(),                                                                                        \
      "name of the stream, sent to the servers")                                                        \
    X(streamurl, "streamurl", optText, single, "http://localhost/", global, 1, noChangeAction,          \
      anyText(),                                                                                        \
      "web address of the stream, sent to the servers")                                                 \
    X(public_, "public", optInt, single, 0, global, 1, noChangeAction,                                  \
      intIn(0, 1),                                                                                      \
      "1: the servers may list the stream publicly")                                                    \
    X(genre, "genre", optText, single, "Misc", global, 1, noChangeAction,                               \
      anyText(),                                                                                        \
      "genre of the stream, sent to the servers")                                                       \
    X(vuk, "vuk", optText, single, "N/A", global, 1, noChangeAction,                                    \
      anyText(),                                                                                        \
      "messenger contact sent to Ranzel 1 servers")                                                     \
    X(irc, "irc", optText, single, "N/A", global, 1, noChangeAction,                                    \
      anyText(),                                                                                        \
      "IRC contact sent to Ranzel 1 servers")                                                           \
    X(zorp, "zorp", optText, single, "N/A", global, 1, noChangeAction,                                  \
      anyText(),                                                                                        \
      "messenger contact sent to Ranzel 1 servers")                                                     \
    X(usemetadata, "usemetadata", optFlag, single, true, global, 0, noChangeAction,                     \
      flagValue(),                                                                                      \
      "take song titles from the audio files' tags; 0: from the file names through "                    \
      "`metadatapattern`")                                                                              \
    X(metadatapattern, "metadatapattern", optText, single, ORVID_DEFAULT_METADATAPATTERN, global, 0,    \
      noChangeAction, anyText(),                                                                        \
      "pattern that takes title fields from a file's path")                                             \
    X(displaymetadatapattern, "displaymetadatapattern", optText, single, "%R[ - ]%N", global, 0,        \
      noChangeAction, anyText(),                                                                        \
      "pattern of the title shown to listeners")                                                        \
    X(nextlookahead, "nextlookahead", optInt, single, 3, global, 0, noChangeAction,                     \
      intIn(0, 100),                                                                                    \
      "number of coming songs announced with the current one")                                          \
    X(shuffledebug, "shuffledebug", optFlag, single, false, global, 0, noChangeAction,                  \
      flagValue(),                                                                                      \
      "stored, listed and written back; no part of the system reads it")                                \
    X(ranzeldebug, "ranzeldebug", optFlag, single, false, global, 0, noChangeAction,                    \
      flagValue(),                                                                                      \
      "extra log lines of the Ranzel 1 streams")                                                        \
    X(zarndebug, "zarndebug", optFlag, single, false, global, 0, noChangeAction,                        \
      flagValue(),                                                                                      \
      "extra log lines of the Zarnoph broadcasters")                                                    \
    X(gaindebug, "gaindebug", optFlag, single, false, global, 0, noChangeAction,                        \
      flagValue(),                                                                                      \
      "extra log lines of the replay-gain stages")                                                      \
    X(playlistdebug, "playlistdebug", optFlag, single, false, global, 0, noChangeAction,                \
      flagValue(),                                                                                      \
      "extra log lines of the playlist manager")                                                        \
    X(mp3encdebug, "mp3encdebug", optFlag, single, false, global, 0, noChangeAction,                    \
      flagValue(),                                                                                      \
      "extra log lines of the MP3 encoder")                                                             \
    X(mp3decdebug, "mp3decdebug", optFlag, single, false, global, 0, noChangeAction,                    \
      flagValue(),                                                                                      \
      "extra log lines of the MP3 decoder")                                                             \
    X(resamplerdebug, "resamplerdebug", optFlag, single, false, global, 0, noChangeAction,              \
      flagValue(),                                                                                      \
      "extra log lines of the resampler")                                                               \
    X(rgcalcdebug, "rgcalcdebug", optFlag, single, false, global, 0, noChangeAction,                    \
      flagValue(),                                                                                      \
      "extra log lines of the replay-gain calculator")                                                  \
    X(calendardebug, "calendardebug", optFlag, single, false, global, 0, noChangeAction,                \
      flagValue(),                                                                                      \
      "extra log lines of the calendar")                                                                \
    X(apidebug, "apidebug", optFlag, single, false, global, 0, noChangeAction,                          \
      flagValue(),                                                                                      \
      "extra log lines of the admin API")                                                               \
    X(djdebug, "djdebug", optFlag, single, false, global, 0, noChangeAction,                            \
      flagValue(),                                                                                      \
      "extra log lines of the DJ manager, the DJ protocols and the decoding of DJ streams")             \
    X(fileconverterdebug, "fileconverterdebug", optFlag, single, false, global, 0, noChangeAction,      \
      flagValue(),                                                                                      \
      "extra log lines of the special-file converter")                                                  \
    X(sourcerelaydebug, "sourcerelaydebug", optFlag, single, false, global, 0, noChangeAction,          \
      flagValue(),                                                                                      \
      "extra log lines of the stream relay")                                                            \
    X(sourceandendpointmanagerdebug, "sourceandendpointmanagerdebug", optFlag, single, false, global, 0, \
      noChangeAction, flagValue(),                                                                      \
      "extra log lines of the source and endpoint manager")                                             \
    X(log, "log", optFlag, single, true, global, 1, noChangeAction,                                     \
      flagValue(),                                                                                      \
      "the file log is on; without a `logfile` line it is on, a `logfile` of empty, \"none\" or "       \
      "\"/dev/null\" switches it off")                                                                  \
    X(screenlog, "screenlog", optFlag, single, true, global, 1, noChangeAction,                         \
      flagValue(),                                                                                      \
      "the console log is on; it also needs `log` and is never on in daemon mode")                      \
    X(logfile, "logfile", optText, single, ORVID_DEFAULT_LOGFILE, global, 0, noChangeAction,            \
      logFilePath(),                                                                                    \
      "the log file; empty, \"none\" or \"/dev/null\" switch the file log off")                         \
    /* endpoint options: instance N describes endpoint N */                                             \
    X(serverport, "serverport", optPort, multi, 8000, endpoint, 1, noChangeAction,                      \
      intIn(1, 65535),                                                                                  \
      "port of the endpoint's server (Ranzel 1 sources connect to it plus 1, so theirs goes up to "     \
      "65534)")                                                                                         \
    X(password, "password", optText, multi, "", endpoint, 1, noChangeAction,                            \
      anyText(),                                                                                        \
      "password at the endpoint's server")                                                              \
    X(serverip, "serverip", optText, multi, "", endpoint, 1, noChangeAction,                            \
      anyText(),                                                                                        \
      "address (name or IP) of the endpoint's server")                                                  \
    X(bitrate, "bitrate", optInt, multi, 96000, endpoint, 1, noChangeAction,                            \
      intIn(8000, 640000),                                                                              \
      "encoder bit rate in bits per second")                                                            \
    X(samplerate, "samplerate", optInt, multi, 44100, endpoint, 1, noChangeAction,                      \
      intIn(8000, 96000),                                                                               \
      "encoder sample rate in Hz")                                                                      \
    X(channels, "channels", optInt, multi, 2, endpoint, 1, noChangeAction,                              \
      intIn(1, 2),                                                                                      \
      "encoder channel count")                                                                          \
    X(encoder, "encoder", optText, multi, "aacp", endpoint, 1, noChangeAction,                          \
      encoderName(),                                                                                    \
      "encoder of the endpoint: mp3 (or mpeg) for MP3, aac (or aacp) for AAC")                          \
    X(mp3quality, "mp3quality", optInt, multi, 0, endpoint, 1, noChangeAction,                          \
      intIn(-2147483648, 2147483647),                                                                   \
      "MP3 encoder quality: 0 fast, 1 high quality (others: a warning, then 0)")                        \
    X(mp3mode, "mp3mode", optInt, multi, 0, endpoint, 1, noChangeAction,                                \
      intIn(-2147483648, 2147483647),                                                                   \
      "MP3 encoder mode: 0 constant bit rate (others: a warning, then 0)")                              \
    X(outprotocol, "outprotocol", optProto, multi, outProtocol::ranzel1, endpoint, 1, noChangeAction,   \
      intIn(1, 3),                                                                                      \
      "protocol of endpoint N: 1 Ranzel 1, 2 Zarnoph 2.0, 3 Zarnoph 2.1; each instance given makes "    \
      "an endpoint")                                                                                    \
    X(endpointname, "endpointname", optText, multi, "", endpoint, 1, noChangeAction,                    \
      anyText(),                                                                                        \
      "name of the endpoint; empty: \"endpoint\" and its number")                                       \
    X(streamid, "streamid", optInt, multi, 1, endpoint, 1, noChangeAction,                              \
      intIn(0, 2147483647),                                                                             \
      "stream id at the server")                                                                        \
    X(zarnuserid, "zarnuserid", optText, multi, "", endpoint, 1, noChangeAction,                        \
      anyText(),                                                                                        \
      "user id at a Zarnoph server")                                                                    \
    X(zarnradiometadata, "zarnradiometadata", optInt, multi, 0, endpoint, 1, noChangeAction,            \
      intIn(0, 1),                                                                                      \
      "radio-metadata flag of the endpoint (Zarnoph)")                                                 \
    X(zarnnewmetadata, "zarnnewmetadata", optInt, multi, 1, endpoint, 1, noChangeAction,                \
      intIn(0, 1),                                                                                      \
      "new-metadata flag of the endpoint (Zarnoph)")                                             \
    /* source options */                                                                                \
    X(playlistfile, "playlistfile", optText, single, "", source, 1, noChangeAction,                     \
      pathText(),                                                                                       \
      "the main playlist file, handed to the playlist manager at start-up")                             \
    X(playlistfilename, "playlistfilename", optText, multi, "", source, 1, noChangeAction,              \
      anyText(),                                                                                        \
      "name of playlist N (for calendar events and the admin API)")                                     \
    X(playlistfilepath, "playlistfilepath", optText, multi, "", source, 1, noChangeAction,              \
      pathText(),                                                                                       \
      "file of playlist N")                                                                             \
    X(playlistfromapi, "playlistfromapi", optInt, multi, 0, source, 1, noChangeAction,                  \
      intIn(0, 1),                                                                                      \
      "1 when playlist N came through the admin API: its command entries (#!) never run")              \
    X(djlogin, "djlogin", optText, multi, "dj", source, 1, noChangeAction,                              \
      anyText(),                                                                                        \
      "name of DJ account N")                                                                           \
    X(djpassword, "djpassword", optText, multi, "vardo", source, 1, noChangeAction,                     \
      anyText(),                                                                                        \
      "password of DJ account N; with the built-in one the DJ logs in only from a loopback address")    \
    X(djpriority, "djpriority", optInt, multi, 1, source, 1, noChangeAction,                            \
      intIn(0, 2147483647),                                                                             \
      "priority of DJ account N")                                                                       \
    X(capture, "capture", optFlag, single, false, source, 1, noChangeAction,                            \
      flagValue(),                                                                                      \
      "start sound-card capture at start-up; the admin interface's capture switch sets it")             \
    X(timemultiplier, "timemultiplier", optInt, single, 1, source, 1, noChangeAction,                   \
      intIn(1, 1000),                                                                                   \
      "factor of the millisecond clock that paces the stream senders")

// Second keys of the main table bound to the storage (and so to every
// operation, default and flag) of another option: X(key, name of the option).
#define ORVID_MAIN_ALIASES(X) \
    X("zarnauth", password)   \
    X("zarnstreamid", streamid)

// The inherited table: the keys read from a streaming server's own
// configuration file. Their storage is separate from the main table's keys of
// the same name; they have no change action and are never listed, changed or
// written back. X(name, key, type, inst, default)
#define ORVID_INHERITED_OPTIONS(X)                                    \
    X(portbase, "portbase", optInt, single, 8000)                     \
    X(inheritedPassword, "password", optText, single, "")             \
    X(inheritedStreamid, "streamid", optInt, multi, 1)                \
    X(streampassword, "streampassword", optText, multi, "")           \
    X(zarncipherkey, "zarncipherkey", optText, single, "quixel")      \
    X(srcip, "srcip", optText, single, "")                            \
    X(yp2, "yp2", optFlag, single, true)
