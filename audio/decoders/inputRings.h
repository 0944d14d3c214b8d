#pragma once
// The raw input rings of the live sources, 1 MiB each: the DJ and relay
// connections and the capture device write them, the decode thread reads
// them through the live decoders. Each run creates them before the threads
// that use them and deletes them after; null outside a run.

#include <atomic>
#include <cstdint>

#include "foundation/circularBuffer.h"
#include "foundation/syncObjects.h"

typedef circularBuffer<char, ZEV_namespace::mutex> inputRingType;
constexpr uint32_t inputRingBytes = 1048576;

extern std::atomic<inputRingType *> djInputRing;
extern std::atomic<inputRingType *> captureInputRing;
extern std::atomic<inputRingType *> relayInputRing;
