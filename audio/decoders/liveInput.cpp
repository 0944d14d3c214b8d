#include "audio/decoders/liveInput.h"

#include <stdexcept>
#include <string>

void requireLiveInput(const liveInput &in, const char *operation, const char *kind)
{
    if (!in.usable())
        throw std::runtime_error(std::string(operation) + " no " + kind + " input available");
}

liveInput djLiveInput() { return liveInput(); }
liveInput relayLiveInput() { return liveInput(); }
liveInput captureLiveInput() { return liveInput(); }
