// Runs every committed seed and every reproducer of a fixed fault through
// the fuzz targets, built here without libFuzzer: a target that crashes,
// throws or trips a sanitizer fails its test.

#include "fuzz/support/fuzzSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <iterator>
#include <string>
#include <vector>

#define ORVID_FUZZ_TARGET(name) extern "C" int orvidFuzz_##name(const uint8_t *data, std::size_t size);
#include "fuzzTargets.inc"
#undef ORVID_FUZZ_TARGET

namespace {

struct fuzzTarget {
    const char *name;
    int (*run)(const uint8_t *data, std::size_t size);
};

const fuzzTarget allTargets[] = {
#define ORVID_FUZZ_TARGET(name) {#name, orvidFuzz_##name},
#include "fuzzTargets.inc"
#undef ORVID_FUZZ_TARGET
};

// Names the target in test listings.
void PrintTo(const fuzzTarget &target, std::ostream *os) { *os << target.name; }

std::vector<std::filesystem::path> inputsOf(const std::string &name) {
    std::vector<std::filesystem::path> files;
    for (const char *kind : {"corpus", "regressions"}) {
        const std::filesystem::path dir = std::filesystem::path(ORVID_FUZZ_DIR) / kind / name;
        if (!std::filesystem::is_directory(dir))
            continue;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

class fuzzReplay : public ::testing::TestWithParam<fuzzTarget> {};

TEST_P(fuzzReplay, committedInputsRunClean) {
    const fuzzTarget &target = GetParam();
    // As in a fuzz executable, the log is drained after each input.
    const auto run = [&target](const uint8_t *data, std::size_t size) {
        const int result = target.run(data, size);
        fuzzSupport::drainLog();
        return result;
    };
    // The empty input and a lone byte reach the parsers' earliest checks.
    const uint8_t zero = 0;
    EXPECT_EQ(0, run(&zero, 0));
    EXPECT_EQ(0, run(&zero, 1));
    for (const auto &path : inputsOf(target.name)) {
        SCOPED_TRACE(path.string());
        std::ifstream in(path, std::ios::binary);
        // An exact-size heap copy, so a read past the end is seen by ASan.
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(0, run(bytes.data(), bytes.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(targets, fuzzReplay, ::testing::ValuesIn(allTargets),
                         [](const ::testing::TestParamInfo<fuzzTarget> &target) { return std::string(target.param.name); });

} // namespace
