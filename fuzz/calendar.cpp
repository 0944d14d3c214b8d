// The calendar file: loaded, written back and loaded again, as a restart
// would. Failures are logged, nothing is raised. What the calendar writes
// reads back completely (a file not read completely is never written over),
// and a written file read and written again keeps its bytes.
#include "fuzz/support/fuzzSupport.h"
#include "sources/calendarMgr.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::string contentOf(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    const std::string path = fuzzSupport::writeScratchFile("calendar.xml", data, size);
    calendarMgr calendar;
    if (calendar.load(path)) {
        // A new file each time: a file this calendar did not read is never
        // written over.
        const std::string saved = fuzzSupport::scratchFolder() + "/saved.xml";
        std::remove(saved.c_str());
        if (!calendar.save(saved))
            return 0;  // the scratch folder is not writable
        // A written file is read completely (else the save over it would be
        // refused), and from the second writing on the bytes stay the same
        // (the first may add the defaults of what the input left out).
        calendarMgr again;
        if (!again.load(saved) || !again.save(saved))
            std::abort();
        const std::string second = contentOf(saved);
        calendarMgr third;
        if (!third.load(saved) || !third.save(saved) || contentOf(saved) != second)
            std::abort();
    }
    return 0;
}
