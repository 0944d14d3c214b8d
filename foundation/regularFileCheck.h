#pragma once
// The steps the platform bodies of openRegularFile share: how a status and a
// failed system call become a regularFileRead.

#include <cstdint>

#include "foundation/fileUtils.h"

// Refuses (and returns false) when the status is not that of a regular file
// of at most maxBytes.
bool acceptFileStatus(regularFileRead &read, bool regular, std::int64_t size, std::uint64_t maxBytes);

// The result of a failed open or status read with the system's error
// number: missing for a name that does not exist, failed otherwise.
regularFileRead fileSystemFailure(int systemError);
