#pragma once
// Log lines of the PCM road (link, crossfaders, resamplers, DSP manager),
// posted to the process logger. The texts carry their own component prefix.

#include <string>

namespace pcmLog {

void info(const std::string &text);
void debug(const std::string &text);

} // namespace pcmLog
