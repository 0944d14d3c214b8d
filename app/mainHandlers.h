#pragma once
// What the running program does on request, on the main thread, one request
// at a time: the actions behind the signals, the control messages and the
// queued admin routes (the servers of a run are in runServers.h). Everything
// here runs on the main thread only.

#include <atomic>
#include <string>

#include "app/runServers.h"
#include "config/controlMsg.h"
#include "foundation/refCount.h"
#include "foundation/uniString.h"

class apiServer;
class capture;
class httpServer_RequestEntry;

// The run's capture; null outside a run.
extern capture *captureController;

// The OK page of the admin routes.
extern const char *const okPage;

// "[MAIN] SIGWINCH; Next Song", then the skip-track flag; empty. While a
// live source is on the air (liveSourceOnAir) there is no song to skip: the
// flag stays clear and the refusal, also logged, is returned.
std::string nextSong();
// "[MAIN] SIGHUP; Rotating Log File", then every log element rotates.
void rotateLog();
// The reload-playlist flag, then "[MAIN] SIGUSR1; Reload Playlist".
void reloadPlaylist();
// Flips `shuffle` as a live option change, then "[MAIN] SIGUSR2; Toggle
// Shuffle on" (or "off").
void toggleShuffle();
// Sets the global stop flag, which ends the run within about a second.
void requestQuit();

// The write-back at the end of a run (a stop, or a restart when restart):
// the configuration file when configrewrite asks for it (else, for a
// restart, the line of the changes that the restart drops); the calendar
// file when calendarrewrite asks for it, and, when the configuration file is
// not written, also the calendar file the next start reads when that is
// another one, with a line saying where the events went. Each file not
// written is said in its writer's line.
void writeBackAtRunEnd(bool restart);

// Acts on control message 1 to 10 with the run's servers; logs what an
// action raises.
void handleMsg(runServers &servers, const controlMsg &m);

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

// /kickdj: bans the DJ on the air (djMgr::banActiveDJ) for the request's
// "duration" (default "00:15:00"), then "[MAIN] DJ Kick". False when no DJ
// is on the air, nobody banned.
bool kickDJ(const refPtr<httpServer_RequestEntry> &entry);
// /timeshift: the time shift becomes the request's "t" (its leading
// decimal integer, default 0). False, and nothing changes, when it lies
// beyond decoderEncoderLink::maxTimeShiftSeconds either way.
bool setTimeShift(const refPtr<httpServer_RequestEntry> &entry);

// Reloads the VU images into the published pusher, when there is one.
void reloadVUImages();
void applyDJReplayGain();
void applyCaptureReplayGain();

// The run's DSP manager; null outside a run.
class dspMgr;
extern std::atomic<dspMgr *> processDspManager;
