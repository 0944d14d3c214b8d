/*
 * Checks a sample rate against the carried bounds, both inclusive (8000 passes, 7999 fails), and
 * words the refusal for one outside them.
 */
#include "audio/carriedRates.h"

bool rateCarried(std::int64_t rate) { return rate >= lowestCarriedRate && rate <= highestCarriedRate; }

std::string rateRefusalText(std::int64_t rate) {
    return "sample rate of " + std::to_string(rate) + " Hz is outside the " + std::to_string(lowestCarriedRate) +
           " to " + std::to_string(highestCarriedRate) + " Hz the station carries";
}
