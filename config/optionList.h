#pragma once
// The one list of every configuration option. The config class generates its
// storage, its typed accessors, its endpoint setters and the rows of its two
// option tables from these lists, so each option is written down once.
//
// Columns of ORVID_MAIN_OPTIONS: X(name, key, type, inst, default, section,
// restart, action)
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
//
// `include` is stored by nobody (the loader follows it itself) and
// `shuffledebug` is read by nobody; both still have their storage and
// accessor like every other option.

#include "config/changeActions.h"

// Defaults that differ between the POSIX and the Windows build.
#ifdef _WIN32
#define ORVID_DEFAULT_LOGFILE "%temp%\\orvid.log"
#define ORVID_DEFAULT_DJBROADCASTS "recorded\\"
#define ORVID_DEFAULT_PLAYLISTS "priority\\"
#define ORVID_DEFAULT_ARCHIVE "priority\\archived\\"
#define ORVID_DEFAULT_VUIMAGEDIRECTORY "vuimages\\"
#define ORVID_DEFAULT_METADATAPATTERN "*\\%N.*"
#define ORVID_DEFAULT_REPLAYGAINTMPDIR ""
#else
#define ORVID_DEFAULT_LOGFILE "/tmp/orvid.log"
#define ORVID_DEFAULT_DJBROADCASTS "recorded/"
#define ORVID_DEFAULT_PLAYLISTS "priority/"
#define ORVID_DEFAULT_ARCHIVE "priority/archived/"
#define ORVID_DEFAULT_VUIMAGEDIRECTORY "vuimages/"
#define ORVID_DEFAULT_METADATAPATTERN "*/%N.*"
#define ORVID_DEFAULT_REPLAYGAINTMPDIR "/tmp/"
#endif

// The main table: the keys of the program's own configuration file.
#define ORVID_MAIN_OPTIONS(X)                                                                          \
    /* global options */                                                                               \
    X(inheritconfig, "inheritconfig", optText, single, "", global, 0, noChangeAction)                  \
    X(include, "include", optText, single, "", global, 0, noChangeAction)                              \
    X(serverintrofile, "serverintrofile", optText, single, "", global, 0, serverIntroFileChanged)      \
    X(serverbackupfile, "serverbackupfile", optText, single, "", global, 0, serverBackupFileChanged)   \
    X(configrewrite, "configrewrite", optInt, single, 0, global, 0, noChangeAction)                    \
    X(calendarfile, "calendarfile", optText, single, "calendar.xml", global, 0, noChangeAction)        \
    X(calendarrewrite, "calendarrewrite", optFlag, single, true, global, 0, noChangeAction)            \
    X(vuimagedirectory, "vuimagedirectory", optText, single, ORVID_DEFAULT_VUIMAGEDIRECTORY, global, 0, \
      vuImageSettingsChanged)                                                                          \
    X(vuimagesuffix, "vuimagesuffix", optText, single, "png", global, 0, vuImageSettingsChanged)       \
    X(vuimagemimetype, "vuimagemimetype", optText, single, "image/png", global, 0,                     \
      vuImageSettingsChanged)                                                                          \
    X(adminport, "adminport", optInt, single, 0, global, 0, adminPortChanged)                          \
    X(adminpassword, "adminpassword", optText, single, "tembro", global, 0, noChangeAction)            \
    X(adminuser, "adminuser", optText, single, "admin", global, 0, noChangeAction)                     \
    X(applyreplaygain, "applyreplaygain", optFlag, single, false, global, 0, noChangeAction)           \
    X(defaultreplaygain, "defaultreplaygain", optReal, single, 0.0, global, 0, noChangeAction)         \
    X(djreplaygain, "djreplaygain", optReal, single, 0.0, global, 0, djReplayGainChanged)              \
    X(capturereplaygain, "capturereplaygain", optReal, single, 0.0, global, 0,                         \
      captureReplayGainChanged)                                                                        \
    X(calculatereplaygain, "calculatereplaygain", optFlag, single, false, global, 1, noChangeAction)   \
    X(replaygainrunahead, "replaygainrunahead", optInt, single, 2, global, 1, noChangeAction)          \
    X(replaygaintmpdir, "replaygaintmpdir", optText, single, ORVID_DEFAULT_REPLAYGAINTMPDIR, global, 1, \
      noChangeAction)                                                                                  \
    X(replaygaindontwrite, "replaygaindontwrite", optFlag, single, false, global, 1, noChangeAction)   \
    X(enhancereplaygain, "enhancereplaygain", optReal, single, 6.0, global, 0, noChangeAction)         \
    X(zarnmetadatafudgefactor, "zarnmetadatafudgefactor", optReal, single, 0.0, global, 0,             \
      noChangeAction)                                                                                  \
    X(ranzelmetadatafudgefactor, "ranzelmetadatafudgefactor", optReal, single, 0.0, global, 0,         \
      noChangeAction)                                                                                  \
    X(djport, "djport", optInt, single, 0, global, 0, djPortChanged)                                   \
    X(djport2, "djport2", optInt, single, 0, global, 0, djPortChanged)                                 \
    X(djbroadcasts, "djbroadcasts", optText, single, ORVID_DEFAULT_DJBROADCASTS, global, 0,            \
      noChangeAction)                                                                                  \
    X(djcapture, "djcapture", optFlag, single, true, global, 0, noChangeAction)                        \
    X(djfilepattern, "djfilepattern", optText, single, "_%Y_%m_%d_%H_%M_%S.", global, 0,               \
      noChangeAction)                                                                                  \
    X(djcipher, "djcipher", optText, single, "quixel", global, 0, noChangeAction)                      \
    X(flashpolicyserverport, "flashpolicyserverport", optInt, single, 0, global, 0,                    \
      flashPolicyPortChanged)                                                                          \
    X(flashpolicyfile, "flashpolicyfile", optText, single, "crossdomain.xml", global, 0,               \
      flashPolicyFileChanged)                                                                          \
    X(flashpolicyserverdebug, "flashpolicyserverdebug", optFlag, single, false, global, 0,             \
      noChangeAction)                                                                                  \
    X(autodumpsourcetime, "autodumpsourcetime", optInt, single, 30, global, 0, noChangeAction)         \
    X(capturedevice, "capturedevice", optText, single, "", global, 0, captureSettingsChanged)          \
    X(captureinput, "captureinput", optText, single, "", global, 0, captureSettingsChanged)            \
    X(capturesamplerate, "capturesamplerate", optInt, single, 44100, global, 0, captureSettingsChanged) \
    X(capturechannels, "capturechannels", optInt, single, 2, global, 0, captureSettingsChanged)        \
    X(capturedebug, "capturedebug", optFlag, single, false, global, 0, noChangeAction)                 \
    X(archive, "archive", optText, single, ORVID_DEFAULT_ARCHIVE, global, 1, noChangeAction)           \
    X(playlists, "playlists", optText, single, ORVID_DEFAULT_PLAYLISTS, global, 1, noChangeAction)     \
    X(xfade, "xfade", optUInt, single, 1u, global, 1, noChangeAction)                                  \
    X(xfadethreshold, "xfadethreshold", optReal, single, 10.0, global, 0, noChangeAction)              \
    X(shuffle, "shuffle", optInt, single, 1, global, 0, noChangeAction)                                \
    X(streamtitle, "streamtitle", optText, single, "N/A", global, 1, noChangeAction)                   \
    X(streamurl, "streamurl", optText, single, "http://localhost/", global, 1, noChangeAction)         \
    X(public_, "public", optInt, single, 0, global, 1, noChangeAction)                                 \
    X(genre, "genre", optText, single, "Misc", global, 1, noChangeAction)                              \
    X(vuk, "vuk", optText, single, "N/A", global, 1, noChangeAction)                                   \
    X(irc, "irc", optText, single, "N/A", global, 1, noChangeAction)                                   \
    X(zorp, "zorp", optText, single, "N/A", global, 1, noChangeAction)                                 \
    X(usemetadata, "usemetadata", optFlag, single, true, global, 0, noChangeAction)                    \
    X(metadatapattern, "metadatapattern", optText, single, ORVID_DEFAULT_METADATAPATTERN, global, 0,   \
      noChangeAction)                                                                                  \
    X(displaymetadatapattern, "displaymetadatapattern", optText, single, "%R[ - ]%N", global, 0,       \
      noChangeAction)                                                                                  \
    X(nextlookahead, "nextlookahead", optInt, single, 3, global, 0, noChangeAction)                    \
    X(shuffledebug, "shuffledebug", optFlag, single, false, global, 0, noChangeAction)                 \
    X(ranzeldebug, "ranzeldebug", optFlag, single, false, global, 0, noChangeAction)                   \
    X(zarndebug, "zarndebug", optFlag, single, false, global, 0, noChangeAction)                       \
    X(gaindebug, "gaindebug", optFlag, single, false, global, 0, noChangeAction)                       \
    X(playlistdebug, "playlistdebug", optFlag, single, false, global, 0, noChangeAction)               \
    X(mp3encdebug, "mp3encdebug", optFlag, single, false, global, 0, noChangeAction)                   \
    X(mp3decdebug, "mp3decdebug", optFlag, single, false, global, 0, noChangeAction)                   \
    X(resamplerdebug, "resamplerdebug", optFlag, single, false, global, 0, noChangeAction)             \
    X(rgcalcdebug, "rgcalcdebug", optFlag, single, false, global, 0, noChangeAction)                   \
    X(calendardebug, "calendardebug", optFlag, single, false, global, 0, noChangeAction)               \
    X(apidebug, "apidebug", optFlag, single, false, global, 0, noChangeAction)                         \
    X(djdebug, "djdebug", optFlag, single, false, global, 0, noChangeAction)                           \
    X(fileconverterdebug, "fileconverterdebug", optFlag, single, false, global, 0, noChangeAction)     \
    X(sourcerelaydebug, "sourcerelaydebug", optFlag, single, false, global, 0, noChangeAction)         \
    X(sourceandendpointmanagerdebug, "sourceandendpointmanagerdebug", optFlag, single, false, global,  \
      0, noChangeAction)                                                                               \
    X(log, "log", optFlag, single, true, global, 1, noChangeAction)                                    \
    X(screenlog, "screenlog", optFlag, single, true, global, 1, noChangeAction)                        \
    X(logfile, "logfile", optText, single, ORVID_DEFAULT_LOGFILE, global, 0, noChangeAction)           \
    /* endpoint options: instance N describes endpoint N */                                            \
    X(serverport, "serverport", optPort, multi, 8000, endpoint, 1, noChangeAction)                     \
    X(password, "password", optText, multi, "", endpoint, 1, noChangeAction)                           \
    X(serverip, "serverip", optText, multi, "", endpoint, 1, noChangeAction)                           \
    X(bitrate, "bitrate", optInt, multi, 96000, endpoint, 1, noChangeAction)                           \
    X(samplerate, "samplerate", optInt, multi, 44100, endpoint, 1, noChangeAction)                     \
    X(channels, "channels", optInt, multi, 2, endpoint, 1, noChangeAction)                             \
    X(encoder, "encoder", optText, multi, "aacp", endpoint, 1, noChangeAction)                         \
    X(mp3quality, "mp3quality", optInt, multi, 0, endpoint, 1, noChangeAction)                         \
    X(mp3mode, "mp3mode", optInt, multi, 0, endpoint, 1, noChangeAction)                               \
    X(outprotocol, "outprotocol", optProto, multi, outProtocol::ranzel1, endpoint, 1, noChangeAction)  \
    X(endpointname, "endpointname", optText, multi, "", endpoint, 1, noChangeAction)                   \
    X(streamid, "streamid", optInt, multi, 1, endpoint, 1, noChangeAction)                             \
    X(zarnuserid, "zarnuserid", optText, multi, "", endpoint, 1, noChangeAction)                       \
    X(zarnradiometadata, "zarnradiometadata", optInt, multi, 0, endpoint, 1, noChangeAction)           \
    X(zarnnewmetadata, "zarnnewmetadata", optInt, multi, 1, endpoint, 1, noChangeAction)               \
    /* source options */                                                                               \
    X(playlistfile, "playlistfile", optText, single, "", source, 1, noChangeAction)                    \
    X(playlistfilename, "playlistfilename", optText, multi, "", source, 1, noChangeAction)             \
    X(playlistfilepath, "playlistfilepath", optText, multi, "", source, 1, noChangeAction)             \
    X(djlogin, "djlogin", optText, multi, "dj", source, 1, noChangeAction)                             \
    X(djpassword, "djpassword", optText, multi, "vardo", source, 1, noChangeAction)                    \
    X(djpriority, "djpriority", optInt, multi, 1, source, 1, noChangeAction)                           \
    X(capture, "capture", optFlag, single, false, source, 1, noChangeAction)                           \
    X(timemultiplier, "timemultiplier", optInt, single, 1, source, 1, noChangeAction)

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
