// The Ogg comment editor's reading and rewriting: the input is opened as an
// Ogg file from memory; when the headers are found, one comment is added and
// the whole stream is rewritten into a sink that keeps nothing. Both calls
// report failure by their result, never by an exception.
#include "fuzz/support/fuzzSupport.h"
#include "metadata/vcedit.h"

#include <vorbis/codec.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

struct memoryInput {
    const uint8_t *data;
    std::size_t size;
    std::size_t at = 0;
};

std::size_t readInput(void *buffer, std::size_t size, std::size_t count, void *handle)
{
    memoryInput &in = *static_cast<memoryInput *>(handle);
    const std::size_t n = std::min(size * count, in.size - in.at);
    if (n > 0)
        std::memcpy(buffer, in.data + in.at, n);
    in.at += n;
    return size == 0 ? 0 : n / size;
}

std::size_t writeNowhere(const void *, std::size_t, std::size_t count, void *) { return count; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    memoryInput in{data, size};
    vcedit_context *editor = vcedit_create();
    if (vcedit_open_io(editor, &in, readInput, writeNowhere) == 0) {
        vorbis_comment_add_tag(vcedit_get_comments(editor), "REPLAYGAIN_TRACK_GAIN", "-1 db");
        (void)vcedit_write(editor, nullptr);
    }
    (void)vcedit_last_error(editor);
    vcedit_release(editor);
    return 0;
}
