#pragma once
// The process-wide state of a run: the flags shared between the main thread
// and the workers (reset at the start of every run) and the pointers to the
// objects each run creates (null outside a run).
//
// The flags are atomics read and written from any thread. The pointers are
// set and cleared only by the main thread, while no thread that uses the
// object runs.

#include <atomic>
#include <cstdint>

#include "foundation/circularBuffer.h"
#include "foundation/syncObjects.h"

// Set by /nextsong, SIGWINCH and the API's next-track operation; read by the
// decode thread's file loop.
extern std::atomic<bool> skipTrackFlag;
// Set by option and endpoint changes that need a restart; read by the admin
// API (its replies then carry the restart marker).
extern std::atomic<bool> restartNeededFlag;

// The raw input rings of the live sources, 1 MiB each.
typedef circularBuffer<char, ZEV_namespace::mutex> inputRingType;
constexpr uint32_t inputRingBytes = 1048576;
extern std::atomic<inputRingType *> djInputRing;
extern std::atomic<inputRingType *> captureInputRing;
extern std::atomic<inputRingType *> relayInputRing;

// Clears the restart-needed, capture-active, stop, skip-track and
// reload-playlist flags, sets timeMultiplier to 1 and the time shift to 0.
void resetRunState();
