#pragma once
// What the running program does on request, on the main thread, one request
// at a time: the actions behind the signals, the control messages, the
// queued admin routes, and the start, stop and restart of the servers of a
// run. Everything here runs on the main thread only.

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "config/controlMsg.h"
#include "config/endpointInfo.h"
#include "foundation/refCount.h"
#include "foundation/threads.h"
#include "foundation/uniString.h"
#include "sources/djConnection.h"
#include "sources/djProtocolRanzel.h"
#include "sources/djProtocolZarn.h"
#include "sources/flashPolicyServer.h"
#include "web/tamrin.h"

class apiServer;
class capture;
class httpServer_RequestEntry;
class specialFileConverter;

// The servers and other objects of a run; null when they do not exist.
extern std::unique_ptr<Tthread<djConnection<djProtocolZarn>>> zarnDJServer;
extern std::unique_ptr<Tthread<djConnection<djProtocolRanzel>>> ranzelDJServer;
extern tamrinOwner djWebServer;
extern std::unique_ptr<Tthread<flashPolicyServer>> flashServer;
// Atomic so that tests may hand it requests from another thread.
extern std::atomic<apiServer *> adminServer;
extern std::unique_ptr<Tthread<specialFileConverter>> specialFileConverterThread;
extern capture *captureController;

// The 0-based position of the admin server's request event in
// mainEventArray; noAdminEventSlot until the first start of a run.
constexpr int noAdminEventSlot = 99999;
extern int adminEventSlot;

// The OK page of the admin routes.
extern const char *const okPage;

// "[MAIN] SIGWINCH; Next Song", then the skip-track flag.
void nextSong();
// "[MAIN] SIGHUP; Rotating Log File", then every log element rotates.
void rotateLog();
// The reload-playlist flag, then "[MAIN] SIGUSR1; Reload Playlist".
void reloadPlaylist();
// Flips `shuffle` as a live option change, then "[MAIN] SIGUSR2; Toggle
// Shuffle on" (or "off").
void toggleShuffle();
// Sets the global stop flag, which ends the run within about a second.
void requestQuit();

// Acts on control message 1 to 10; logs what an action raises.
void handleMsg(const controlMsg &m);

// Drains the admin server's request queue: checks each request's
// authorization and acts on its route. True when a handled request asked for
// a restart. A request whose handling raises is answered with an error page
// and the rest of the queue is still served.
bool handleWebEvent(apiServer *server);

// The value of the first query parameter of that exact name, or def.
uniString::utf8 requestParameter(const refPtr<httpServer_RequestEntry> &entry, const std::string &name,
                                 const uniString::utf8 &def);

// Seconds of a "h:m:s" duration; missing or unreadable parts count 0 and a
// negative total counts 0.
int durationSeconds(const std::string &text);

// /kickdj: bans the DJ on air for the request's "duration" (default
// "00:15:00"), then "[MAIN] DJ Kick".
void kickDJ(const refPtr<httpServer_RequestEntry> &entry);
// /timeshift: the time shift becomes the request's "t" (its leading
// decimal integer, default 0). False, and nothing changes, when it lies
// beyond decoderEncoderLink::maxTimeShiftSeconds either way.
bool setTimeShift(const refPtr<httpServer_RequestEntry> &entry);

// The DJ servers on `djport2`, `djport` + 1 and `djport` (each when its
// port is set), and the Flash policy server on `flashpolicyserverport`.
// A start raises, with every server of the kind stopped again, when one
// cannot open its port: at start-up that ends the start. A restart (a live
// change of the options) logs the failure and runs on without them.
void startDJServers();
void stopDJServers();
void restartDJServers();
void startFlashPolicyServer();
void stopFlashPolicyServer();
void restartFlashPolicyServer();
// Creates the admin server on `adminport` and puts its request event into
// mainEventArray (appended the first time, in its old slot after that).
// Raises when the server cannot be created.
void startAdminServer();
void stopAdminServer();
// Stop, then start. When the start on the new `adminport` fails, the server
// is made again on the port it was on and the option goes back (the failure
// is logged); when that fails too, the slot holds an event that is never set
// until a later start succeeds.
void restartAdminServer();
// stopAdminServer, then adminEventSlot = noAdminEventSlot.
void shutdownAdminServer();
// Starts the converter for the endpoints, then posts the backup and intro
// files that are set.
void startSpecialFileConverter(const std::list<endpointInfo> &endpoints);
void stopSpecialFileConverter();
// Posts a convert message (kind 0 backup, 1 intro) when the converter exists.
void postSpecialFile(const uniString::utf8 &path, int kind);
void createVUImagePusher();
void reloadVUImages();
void deleteVUImagePusher();
void applyDJReplayGain();
// config::rewrite; a file that cannot be written raises std::runtime_error
// (the writer has logged why).
void rewriteConfiguration();
void applyCaptureReplayGain();

// The run's DSP manager; null outside a run.
class dspMgr;
extern std::atomic<dspMgr *> processDspManager;
