#include "config/settingChecks.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "foundation/descriptorOwner.h"
#include "foundation/fileUtils.h"
#include "foundation/socketOps.h"
#include "foundation/textUtils.h"

#ifdef _WIN32
#include "foundation/win32/wideText.h"
#endif

namespace fs = std::filesystem;

namespace {

// The keys whose values are paths, which the file may write with either
// separator.
bool isPathKey(const uniString::utf8 &key)
{
    static const char *const keys[] = {
        "calendarfile", "flashpolicyfile", "logfile",          "inheritconfig",    "include",
        "serverbackupfile", "serverintrofile", "playlistfile", "playlists",        "archive",
        "playlistfilename", "playlistfilepath", "replaygaintmpdir", "vuimagedirectory", "djbroadcasts",
    };
    for (const char *k : keys)
        if (key == k)
            return true;
    return false;
}

// The keys whose values are kept byte for byte: a path or a device names
// a file as the system has it, and a password, cipher key or login name is
// compared with what a client sends.
bool keepsItsBytes(const uniString::utf8 &key)
{
    static const char *const keys[] = {"capturedevice", "adminuser", "djlogin", "zarnuserid"};
    for (const char *k : keys)
        if (key == k)
            return true;
    return isPathKey(key) || config::isSecretOption(key);
}

std::string quoted(const std::string &path)
{
    return "`" + path + "'";
}

fs::path asPath(const std::string &text)
{
    return fs::u8path(text);
}

// The folder a file of the path would be in: "." for a bare name.
fs::path folderOf(const fs::path &file)
{
    const fs::path folder = file.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

bool isFolder(const fs::path &path)
{
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

bool pathExists(const fs::path &path)
{
    std::error_code ignored;
    return fs::exists(path, ignored);
}

// Empty when a new file can be made in the folder (it is made and removed
// again); otherwise why not.
std::string newFileRefusal(const fs::path &folder)
{
    std::string name = (folder / ".orvid-check-XXXXXX").u8string();
    {
        const ownedFd made(makeTemporaryFile(name));
        if (!made)
            return std::string("no file can be made in ") + quoted(folder.u8string()) + " (" + std::strerror(errno) +
                   ")";
    }
    // Closed first: Windows removes no file that is open.
    removeFile(name);
    return std::string();
}

std::string readFileRefusal(const std::string &path)
{
    const std::string takes = "takes a regular file, or a new one in an existing folder: ";
    const fs::path file = asPath(path);
    if (pathExists(file))
        return isRegularFile(path) ? std::string() : takes + quoted(path) + " is not a regular file";
    if (!isFolder(folderOf(file)))
        return takes + "the folder " + quoted(folderOf(file).u8string()) + " does not exist";
    return std::string();
}

std::string writeFolderRefusal(const std::string &path)
{
    const std::string takes = "takes a folder the program can write files into: ";
    const fs::path folder = asPath(path);
    if (pathExists(folder)) {
        if (!isFolder(folder))
            return takes + quoted(path) + " is not a folder";
        const std::string refusal = newFileRefusal(folder);
        return refusal.empty() ? refusal : takes + refusal;
    }
    // A folder that is not there yet is made by its writer when it first
    // writes into it; only a file in the way, at any level, makes that
    // impossible for good. The nearest part of the path that exists tells.
    for (fs::path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {
        if (pathExists(above))
            return isFolder(above) ? std::string() : takes + quoted(above.u8string()) + " is not a folder";
        if (above == above.parent_path())
            break;
    }
    return std::string();
}

std::string logFileRefusal(const std::string &written)
{
    const std::string lower = toLower(written);
    if (lower == "none" || lower == "/dev/null")
        return std::string();
#ifdef _WIN32
    // The logger expands the environment variables of the path (%temp%).
    const std::string path = expandEnvironmentText(written);
#else
    const std::string &path = written;
#endif
    const std::string takes = "takes a file the program can append to: ";
    const fs::path file = asPath(path);
    if (!pathExists(file)) {
        if (!isFolder(folderOf(file)))
            return takes + "the folder " + quoted(folderOf(file).u8string()) + " does not exist";
        const std::string refusal = newFileRefusal(folderOf(file));
        return refusal.empty() ? refusal : takes + refusal;
    }
    if (!isRegularFile(path))
        return takes + quoted(path) + " is not a regular file";
    // A log that another run writes is held against every other writer on
    // Windows: the start, not this check, tells that run is there (it ends
    // with its own reason, and a restart comes back on its settings), as on
    // POSIX, where the file opens.
    if (heldAgainstWriting(path))
        return std::string();
    const filePtr appended = openFile(path, "ab");
    if (!appended)
        return takes + quoted(path) + " does not open for appending (" + std::strerror(errno) + ")";
    // Some files open for writing and refuse every write (/proc/version),
    // as the logger finds out with the same empty write.
    if (::write(::fileno(appended.get()), "", 0) == -1)
        return takes + quoted(path) + " takes no writes (" + std::strerror(errno) + ")";
    return std::string();
}

// One listener and the option that gives its port (plus offset).
struct listener {
    const char *key;
    int offset;
    const char *what;
};

const listener listeners[] = {
    {"adminport", 0, "the admin server"},
    {"djport", 0, "the DJ web server (djport)"},
    {"djport", 1, "the DJ login (djport + 1)"},
    {"djport2", 0, "the Zarnoph DJ login"},
    {"flashpolicyserverport", 0, "the Flash policy server"},
};

} // namespace

void toStoredForm(const uniString::utf8 &key, uniString::utf8 &value)
{
    if (!keepsItsBytes(key)) {
        value = utf8OrLatin1ToUtf8(value.toStdString());
        return;
    }
    if (!isPathKey(key))
        return;
#ifdef _WIN32
    for (auto &c : value)
        if (c == '/')
            c = '\\';
#else
    backslashesToSlashes(value);
#endif
}

std::string checkPathUse(const optionRule &rule, const uniString::utf8 &value)
{
    const std::string path = value.toStdString();
    if (path.empty())
        return std::string();
    switch (rule.what) {
    case optionRule::kind::readFile:
        return readFileRefusal(path);
    case optionRule::kind::writeFolder:
        return writeFolderRefusal(path);
    case optionRule::kind::logFile:
        return logFileRefusal(path);
    default:
        return std::string();
    }
}

bool isListenerPortKey(const uniString::utf8 &key)
{
    for (const listener &l : listeners)
        if (key == l.key)
            return true;
    return false;
}

namespace {

// Asks check about each listener that key opens (its port not 0), with the
// port it would take; the first refusal check gives is the answer, empty
// when there is none.
template <class Check>
std::string firstRefusalOfPorts(const uniString::utf8 &key, const portLookup &portOf, const Check &check)
{
    for (const listener &mine : listeners) {
        if (key != mine.key)
            continue;
        const std::int64_t base = portOf(mine.key);
        if (base == 0)
            continue;
        std::string refusal = check(mine, base + mine.offset);
        if (!refusal.empty())
            return refusal;
    }
    return std::string();
}

} // namespace

std::string checkPortOverlap(const uniString::utf8 &key, const portLookup &portOf)
{
    return firstRefusalOfPorts(key, portOf, [&](const listener &mine, std::int64_t port) -> std::string {
        for (const listener &other : listeners) {
            if (key == other.key)
                continue;
            const std::int64_t otherBase = portOf(other.key);
            if (otherBase == 0 || otherBase + other.offset != port)
                continue;
            const std::string otherKey = other.key;
            if (key == "djport2" && otherKey == "djport")
                return "overlaps `djport', whose DJ web server and DJ login take ports " + toString(otherBase) +
                       " and " + toString(otherBase + 1) + ": choose another port, e.g. " +
                       (otherBase > 1 ? "djport2=" + toString(otherBase - 1) + " or " : std::string()) +
                       "djport2=" + toString(otherBase + 2);
            return "overlaps `" + otherKey + "': " + mine.what + " and " + other.what +
                   " would both listen on port " + toString(port);
        }
        return std::string();
    });
}

std::string checkPortsFree(const uniString::utf8 &key, const portLookup &portOf, const std::vector<std::int32_t> &held)
{
    return firstRefusalOfPorts(key, portOf, [&](const listener &mine, std::int64_t port) -> std::string {
        if (std::find(held.begin(), held.end(), port) != held.end())
            return std::string();
        const std::string refusal = socketOps::listenRefusal(static_cast<std::int32_t>(port));
        if (refusal.empty())
            return std::string();
        return std::string("takes a port that no other program holds: ") + mine.what + " cannot listen on port " +
               toString(port) + " (" + refusal + ")";
    });
}

std::string checkListenerPortsFree(const portLookup &portOf, const std::vector<std::int32_t> &held)
{
    for (const listener &l : listeners) {
        // djport names two listeners, checked together once.
        if (l.offset != 0)
            continue;
        const std::string taken = checkPortsFree(l.key, portOf, held);
        if (!taken.empty())
            return std::string(l.key) + " " + taken;
    }
    return std::string();
}

std::string checkEndpointPort(outProtocol protocol, std::int64_t port)
{
    if (protocol == outProtocol::ranzel1 && port >= 65535)
        return "of a Ranzel 1 endpoint goes up to 65534: its server takes the source on the port after it";
    return std::string();
}
