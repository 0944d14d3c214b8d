#include "audio/pcmLog.h"

namespace pcmLog {

// Posted to the process logger once it is available to the audio road.
void info(const std::string &) {}
void debug(const std::string &) {}

} // namespace pcmLog
