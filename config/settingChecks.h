#pragma once
// The checks of option values that look beyond the value's text: at the file
// system (a file the program reads, a folder it writes into, the log file) and
// at other options (the ports of the listeners). The configuration file loader
// and the live option change (the admin API's setoptions) both make them, so a
// value the live change takes never stops the next start.
//
// Both return the reason a value is refused as a phrase that follows the key
// ("logfile takes a file the program can append to: ..."), or empty text when
// the value is taken, like checkOptionValue (config/optionRule.h).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/optionRule.h"
#include "config/optionValue.h"
#include "foundation/uniString.h"

// A value in the form the configuration file's loader stores it: the value
// of a path key (calendarfile, logfile, replaygaintmpdir, djbroadcasts, ...)
// may be written with either separator and is stored with the platform's
// own. Paths,
// capturedevice, passwords and cipher keys (config::isSecretOption) and the
// login names adminuser, djlogin and zarnuserid keep their bytes; any other
// value (streamtitle, genre, metadatapattern, ...) is text, stored in UTF-8:
// a value that is not UTF-8 is read as Latin-1 (utf8OrLatin1ToUtf8). The
// live option change stores its values in this form too, so that the value
// it checks is the one the next start reads.
void toStoredForm(const uniString::utf8 &key, uniString::utf8 &value);

// The file-system check of a path for what its rule says the program does
// with it; other rules, and an empty path (the use switched off), pass. The
// check makes and changes nothing (a trial file it makes is removed again).
//   - readFile: an existing path is a regular file (no folder, device or
//     pipe, which would be read without end or block); a path that does not
//     exist yet is in an existing folder, where the file may be made later.
//   - writeFolder: an existing path is a folder in which a new file can be
//     made (tried, then removed). A folder that does not exist yet passes
//     unless a part of its path exists and is no folder: the program makes it
//     when it first writes into it, and a failure then is logged by the
//     writer (a missing recording folder never stops a station's start).
//   - logFile: "none" and "/dev/null" (any case) switch the file log off and
//     pass; an existing path is a regular file that opens for appending and
//     takes a write; a new one is in a folder in which a file can be made.
std::string checkPathUse(const optionRule &rule, const uniString::utf8 &path);

// The port an option would have: its value text, read as the option reads it.
typedef std::function<std::int64_t(const std::string &key)> portLookup;

// True for the options that give a listener its port: adminport, djport (the
// DJ web server on djport, the DJ login on djport + 1), djport2 and
// flashpolicyserverport.
bool isListenerPortKey(const uniString::utf8 &key);

// The overlap of the listeners of the key with the listener of another
// option: two listeners on one port cannot both open. A port of 0 is off (or,
// for adminport, picked by the system) and overlaps nothing. The first
// overlap found is named; empty when there is none.
std::string checkPortOverlap(const uniString::utf8 &key, const portLookup &portOf);

// The ports of the listeners of the key that another program holds now: a
// port that one of the program's listeners really holds now (held), which a
// move frees first, is not tried; any other is tried with
// socketOps::listenRefusal, also when an option names it for a listener that
// does not listen (a Flash policy server whose file was refused). The first
// port that cannot be opened is named; empty when every one can.
std::string checkPortsFree(const uniString::utf8 &key, const portLookup &portOf, const std::vector<std::int32_t> &held);

// checkPortsFree for the ports of every listener, as a whole configuration
// gives them: the first port that cannot be opened, named with its key
// ("djport takes a port that no other program holds: ..."); empty when
// every one can.
std::string checkListenerPortsFree(const portLookup &portOf, const std::vector<std::int32_t> &held);

// An endpoint's server port against its protocol: a Ranzel 1 server takes
// its sources on the port after its own, so that endpoint's port goes up to
// 65534 (65535 would have the sender connect to 65536). The reason as a
// phrase that follows the key serverport, or empty text when the port is
// taken. The configuration file's loader and the admin API's setendpoint
// (through config::setEndpoint) both make this check.
std::string checkEndpointPort(outProtocol protocol, std::int64_t port);
