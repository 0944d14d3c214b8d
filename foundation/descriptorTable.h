#pragma once
// The process's table of descriptors: how large it may grow (the soft limit
// on open files) and how many of its slots are taken. A server that takes
// descriptors for outside clients asks both, so that what the clients hold
// never leaves the rest of the program without a descriptor.
//
// Where the system tells neither (Windows, a system without /proc), the
// answers say "unknown" and callers keep their own fixed bounds.
//
// Thread-safe: each call asks the system afresh.

#include <cstdint>

namespace descriptorTable {

// Raises the soft limit on open descriptors to the hard one (a station
// started with the usual 1,024 may hold many more clients and outputs).
// Returns the soft limit in force afterwards; 0 when unknown or unlimited.
std::uint64_t raiseLimit();

// The soft limit on open descriptors; 0 when unknown or unlimited.
std::uint64_t limit();

// How many descriptors the process has open now; -1 when unknown.
std::int64_t openCount();

} // namespace descriptorTable
