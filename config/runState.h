#pragma once
// The flags of a run shared between the main thread and the workers; the
// application resets them at the start of every run. Atomics, read and
// written from any thread.

#include <atomic>

// Set by /nextsong, SIGWINCH and the API's next-track operation; read by the
// decode thread's file loop.
extern std::atomic<bool> skipTrackFlag;

// Set by option and endpoint changes that need a restart; read by the admin
// API (its replies then carry the restart marker).
extern std::atomic<bool> restartNeededFlag;
