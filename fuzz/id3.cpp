// The ID3 tag reader (ID3v2 at the start of a file, else ID3v1 at its end)
// and the frame-field decoder under every field format it is used with.
// The tag reader logs damage and never raises, and reads ID3v1 texts into
// well-formed UTF-8; the field decoder raises std::runtime_error and
// uniString::badUnicodeData, as documented.
#include "foundation/textUtils.h"
#include "fuzz/support/fuzzSupport.h"
#include "metadata/id3Parser.h"
#include "metadata/id3v2Fields.h"
#include "metadata/metadata.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    {
        fuzzSupport::scratchFile file("tagged.mp3", data, size);
        metadata tags;
        int32_t tagLength = 0;
        int32_t tagPosition = 0;
        (void)ID3Parser().readTag("tagged.mp3", file.get(), tagLength, tagPosition, tags);
        // The gain and peak frames' texts, read as the player reads them.
        double level = 0.0;
        (void)tags.getReplayGain(level);
        (void)tags.getReplayGainPeak(level);
        // An ID3v1 tag's fields are Latin-1: they are always read into
        // well-formed UTF-8.
        metadata v1;
        if (ID3Parser().readID3V1Tag(file.get(), tagLength, tagPosition, v1)) {
            for (const char *id : {"TIT2", "TPE1", "TALB", "TYER", "COMM", "TCON"})
                if (!isWellFormedUtf8(v1.getText(id).toStdString()))
                    std::abort();
        }
    }
    // The first byte picks the format; the rest is one frame's data.
    static const char *const formats[] = {"u b", "y", "e u s s b", "u c y", "e s+", "e s u",
                                          "e l s s", "e u c s b", "b", "e s s", "e s", "u+"};
    if (size > 0) {
        const char *format = formats[data[0] % (sizeof formats / sizeof formats[0])];
        try {
            (void)ID3V2::decodeFrameFields(data + 1, size - 1, format);
        } catch (const std::runtime_error &) {
        }
    }
    return 0;
}
