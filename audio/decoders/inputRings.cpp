/*
 * Defines the three input ring pointers, each starting null.
 */
#include "audio/decoders/inputRings.h"

std::atomic<inputRingType *> djInputRing{nullptr};
std::atomic<inputRingType *> captureInputRing{nullptr};
std::atomic<inputRingType *> relayInputRing{nullptr};
