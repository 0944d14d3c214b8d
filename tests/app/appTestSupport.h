#pragma once
// Shared pieces of the application's in-process tests: a configuration file
// in a temporary folder, loaded into the process's configuration, and admin
// requests queued the way the admin listener queues them.

#include "app/mainHandlers.h"
#include "config/config.h"
#include "foundation/textUtils.h"
#include "support/testSupport.h"
#include "web/apiServer.h"
#include "web/httpServer_RequestEntry.h"

#include <string>

namespace apptest {

// A configuration for one in-process run: no file log, no DJ ports, the
// calendar in the folder, the admin port picked by the system.
inline std::string baseConfig(const testsupport::TempDir &dir)
{
    return "logfile=none\n"
           "screenlog=0\n"
           "adminport=0\n"
           "calendarfile=" + dir.file("calendar.xml") + "\n"
           "calendarrewrite=0\n"
           "playlists=" + dir.path() + "/priority/\n"
           "archive=" + dir.path() + "/archived/\n";
}

// Writes the text as orvid.conf into the folder and loads it.
inline std::string loadConfig(const testsupport::TempDir &dir, const std::string &text)
{
    dir.write("calendar.xml", "");  // an empty calendar
    const std::string path = dir.write("orvid.conf", text);
    gConfig.loadMainFile(path);
    return path;
}

// A request for path (with its query) as the listener hands it over, with
// an optional authorization header.
inline refPtr<httpServer_RequestEntry> makeRequest(const std::string &uri, const std::string &authorization = "")
{
    refPtr<httpServer_RequestEntry> entry(new httpServer_RequestEntry());
    entry->setUri("GET", uri);
    if (!authorization.empty())
        entry->headers["authorization"] = authorization;
    return entry;
}

inline std::string basic(const std::string &user, const std::string &password)
{
    std::string out;
    const std::string plain = user + ":" + password;
    base64Encode(plain.data(), plain.size(), out);
    return "Basic " + out;
}

// Waits until the run's admin server exists and queues the request on it.
inline bool queueAdminRequest(const refPtr<httpServer_RequestEntry> &entry)
{
    if (!testsupport::waitUntil([] { return adminServer.load() != nullptr; }))
        return false;
    return adminServer.load()->queueRequest(entry);
}

// Waits until the main thread has answered the request.
inline bool waitForResponse(const refPtr<httpServer_RequestEntry> &entry)
{
    return entry->responseEvent().timedWait(10000);
}

} // namespace apptest
