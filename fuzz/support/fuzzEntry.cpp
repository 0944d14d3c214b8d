// The entry point of every fuzz executable: the target's own function (its
// LLVMFuzzerTestOneInput, renamed by the build), then the log drained, so
// each input's log lines are freed before the fuzzer counts allocations.
#include "fuzz/support/fuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int orvidFuzzTarget(const uint8_t *data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    const int result = orvidFuzzTarget(data, size);
    fuzzSupport::drainLog();
    return result;
}
