#pragma once
// Log lines of the decoders and the tag reader, posted to the process logger.

#include <string>

namespace decoderLog {

void error(const std::string &text);
void warning(const std::string &text);
void debug(const std::string &text);

} // namespace decoderLog
