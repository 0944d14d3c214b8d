#pragma once
// Writing a whole file so that readers see the old content or the new one,
// never a part: the bytes go to a temporary file created exclusively in the
// same folder, which is then renamed over the target.

#include <string>

// Replaces (or creates) path with bytes. The new file keeps the old file's
// mode (0644 for a new file). Throws std::runtime_error "Could not open
// file." when the temporary file cannot be created (a missing folder, for
// example) and "I/O error writing to file" when writing, flushing or the
// rename fails; the old file is then left as it was and the temporary file
// removed.
void writeFileReplacing(const std::string &path, const std::string &bytes);

// Reads a whole regular file into bytes; false when it cannot be opened or
// read.
bool readWholeFile(const std::string &path, std::string &bytes);
