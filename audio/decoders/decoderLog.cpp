/*
 * Defines the decoderLog functions; each takes its text and returns without using it.
 */
#include "audio/decoders/decoderLog.h"

namespace decoderLog {

void error(const std::string &) {}
void warning(const std::string &) {}
void debug(const std::string &) {}

} // namespace decoderLog
