// The calendar file: loaded, written back and loaded again, as a restart
// would. Failures are logged, nothing is raised.
#include "fuzz/support/fuzzSupport.h"
#include "sources/calendarMgr.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    const std::string path = fuzzSupport::writeScratchFile("calendar.xml", data, size);
    calendarMgr calendar;
    if (calendar.load(path)) {
        const std::string saved = fuzzSupport::scratchFolder() + "/saved.xml";
        calendar.save(saved);
        calendarMgr again;
        (void)again.load(saved);
    }
    return 0;
}
