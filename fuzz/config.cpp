// The configuration file: one line at a time, then whole files through the
// loader with `include` chains and an `inheritconfig` streaming-server file.
//
// Each line's key and value also go through the live option change, whose
// value check is the loader's (it raises std::runtime_error for a key or a
// value it refuses). Every value the loader stores fits on one line of the
// file it would be written back to.
//
// An input may hold several files, separated by lines of "@@@": the first
// is the main file, the others inc1.conf, inc2.conf... in a private folder
// whose path stands for "@DIR@" in every file, so include and inheritconfig
// lines can name each other. The loader documents no exception.
#include "config/config.h"
#include "config/configLine.h"
#include "fuzz/support/fuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    fuzzSupport::quietLog();
    const std::string whole(reinterpret_cast<const char *>(data), size);
    (void)parseConfigLine(whole.c_str());

    std::vector<std::string> files = fuzzSupport::splitInput(data, size, "@@@");
    if (files.size() > 8)
        files.resize(8);
    std::string mainPath;
    for (std::size_t i = 0; i < files.size(); ++i) {
        replaceAll(files[i], "@DIR@", fuzzSupport::scratchFolder());
        const std::string name = i == 0 ? "main.conf" : "inc" + std::to_string(i) + ".conf";
        const std::string path = fuzzSupport::writeScratchFile(
            name, reinterpret_cast<const uint8_t *>(files[i].data()), files[i].size());
        if (i == 0)
            mainPath = path;
    }
    config loaded;
    (void)loaded.loadMainFile(mainPath);
    // Whatever the files hold, every value stored is one the writer can put
    // on a line that the loader reads back whole.
    for (const auto &entry : loaded.mainTable()) {
        const std::string key = entry.first.toStdString();
        const bool multi = entry.second.isMulti();
        for (std::uint32_t i = multi ? 1 : 0; i < (multi ? entry.second.count() : 1u); ++i)
            if (!config::fitsOnOneLine(multi ? key + "_" + std::to_string(i) : key, entry.second.valueAsText(i)))
                std::abort();
    }

    const configLine line = parseConfigLine(files.empty() ? "" : files[0].c_str());
    if (line.what == configLine::kind::statement) {
        try {
            loaded.setOptions({{line.key, line.value}});
        } catch (const std::runtime_error &) {
        }
    }
    return 0;
}
