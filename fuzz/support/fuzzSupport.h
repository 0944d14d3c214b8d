#pragma once
// Helpers shared by the fuzz targets in fuzz/*.cpp.
//
// Each target is one libFuzzer entry point, LLVMFuzzerTestOneInput, that
// hands the bytes to one of the program's parsers and catches only what that
// parser documents it throws. The same sources also build with g++ into the
// replay test (fuzz/support/replayTest.cpp), which renames each entry point
// and runs every committed seed and regression through it.

#include "foundation/fileUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fuzzSupport {

// Once per process: gives the program a logger without outputs, so log
// lines about bad input cost nothing and do not flood the fuzzer's output.
// Its lines are dropped by drainLog, on the calling thread.
void quietLog();

// Drops every line the quiet logger holds (nothing without one). Called
// after each input, so an input's log lines are freed within it: otherwise
// the fuzzer sees more allocations than frees, runs the input again and then
// a whole leak check, which took most of a run's time for targets whose
// inputs log.
void drainLog();

// Once per process: a DJ manager (processDJManager) with the DJ "dj1",
// password "pw:x", on the air, as a live DJ connection would leave it.
void putDJOnAir();

// A folder of this process's own, made on first use and removed at exit.
const std::string &scratchFolder();

// Writes the bytes to <scratch folder>/<name> (replacing the file) and
// returns its path.
std::string writeScratchFile(const std::string &name, const uint8_t *data, std::size_t size);

// The bytes as a file opened for reading: written to the scratch folder and
// opened there, so decoders see a real file (seekable, with a descriptor).
class scratchFile {
public:
    scratchFile(const std::string &name, const uint8_t *data, std::size_t size);

    std::FILE *get() const { return m_file.get(); }
    // The open file, for a decoder that closes it from now on.
    filePtr take() { return std::move(m_file); }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
    filePtr m_file;
};

// Splits an input into pieces at a line holding only the separator text
// (for targets that need several files or several fields out of one input).
// The pieces hold no separator lines; there is always at least one piece.
std::vector<std::string> splitInput(const uint8_t *data, std::size_t size, const std::string &separator);

// Opens the bytes as a file of the type (a file extension the decoder
// factory knows) and decodes it to the end, reading every sample handed to
// the sink. Failures are std::runtime_error, as the decoders document, and
// end the decoding; at most maxSteps decode steps are taken, so a decoder
// that never finishes shows up as a time-out of the fuzzer, not as a hang
// of the replay test.
void decodeWholeFile(const char *type, const uint8_t *data, std::size_t size);

// Reads every sample a decoder hands over, so a sink given more bytes than
// the decoder's buffer holds is caught by the address sanitizer.
void touchSamples(const int16_t *samples, int bytes);

} // namespace fuzzSupport
