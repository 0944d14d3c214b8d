#pragma once
// The steps the platform bodies of openRegularFile share: how a status and a
// failed system call become a regularFileRead, and the read of an open file
// whole.

#include <cstdint>

#include "foundation/fileUtils.h"

// Refuses (and returns false) when the status is not that of a regular file
// of at most maxBytes.
bool acceptFileStatus(regularFileRead &read, bool regular, std::int64_t size, std::uint64_t maxBytes);

// The result of a failed open or status read with the system's error
// number: missing for a name that does not exist, failed otherwise.
regularFileRead fileSystemFailure(int systemError);

// Reads read.file (open at its start) into read.bytes and closes it: read
// when it holds at most maxBytes, refused when it holds more, failed when a
// read fails (with the system's error number, or EIO when the failed read
// gave none). The bytes are kept only when read.
void readWholeFile(regularFileRead &read, std::uint64_t maxBytes);
