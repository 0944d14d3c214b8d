// The playlist file reader: plain lists, PLS, comments, "###!EOF" and "#!"
// remote-command entries (read only; nothing is run). A readable file never
// raises; the only documented exception is for a missing file.
//
// Entries are expanded as file patterns on disk, so inputs that could reach
// outside the private folder (absolute paths, "..") are left out: a pattern
// such as "/*/*/*" would walk the whole machine and only measure its disk.
#include "fuzz/support/fuzzSupport.h"
#include "sources/playlistManager.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find("..") != std::string::npos)
        return 0;
    for (const char *absolute : {"\n/", "\n\\", "\r/", "\r\\", "=/", "=\\"})
        if (text.find(absolute) != std::string::npos)
            return 0;
    if (!text.empty() && (text[0] == '/' || text[0] == '\\'))
        return 0;
    const std::string path = fuzzSupport::writeScratchFile("list.lst", data, size);
    playlistManager manager;
    (void)manager.loadPlaylist(path);
    return 0;
}
