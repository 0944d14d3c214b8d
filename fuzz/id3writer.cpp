// The MP3 replay-gain writer over an arbitrary file: its walk of the ID3v2
// tag, the padding it finds and the tags it grows or builds; then the check
// of the written copy against the original. The writer raises
// std::runtime_error for what it refuses; the check answers a reason.
#include "fuzz/support/fuzzSupport.h"
#include "metadata/id3Parser.h"
#include "metadata/taggedCopyCheck.h"

#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    const std::string original = fuzzSupport::writeScratchFile("original.mp3", data, size);
    const std::string path = fuzzSupport::writeScratchFile("gain.mp3", data, size);
    try {
        ID3Parser().addReplayGain(uniString::utf8(path), "-6.4149 db");
        static_cast<void>(taggedCopyProblem(original, path, "mp3"));
    } catch (const std::runtime_error &) {
    }
    return 0;
}
