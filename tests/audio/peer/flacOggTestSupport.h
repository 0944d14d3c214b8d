#pragma once
// Helpers of the FLAC and Ogg Vorbis peer tests: fixtures made by sox, flac
// and oggenc in a temporary folder, and a full decode through the factory.

#include "audio/decoderTestSupport.h"
#include "audio/decoders/abstractDecoder.h"
#include "audio/decoders/decoderFactory.h"
#include "metadata/metaValue.h"
#include "metadata/metadata.h"
#include "support/testSupport.h"

#include <gtest/gtest.h>


#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace flacoggtest {

inline std::string run(const std::string &command) {
    const testsupport::CommandResult r = testsupport::runCommand(command, true);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.output;
    return r.output;
}

// A two-tone WAV made by sox.
inline std::string makeWav(const testsupport::TempDir &dir, const std::string &name, double seconds,
                           int rate, int channels, int bits = 16) {
    const std::string path = dir.file(name);
    run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b " +
        std::to_string(bits) + " " + path + " synth " + std::to_string(seconds) +
        " sine 440 sine 660 vol 0.5");
    return path;
}

// The bytes of the WAV file's "data" chunk as sox writes it (a 44-byte header).
inline std::string wavData(const std::string &wav) {
    const std::string bytes = testsupport::readFile(wav);
    const size_t at = bytes.find("data");
    return at == std::string::npos ? std::string() : bytes.substr(at + 8);
}

inline double soxiSeconds(const std::string &path) {
    return std::stod(run("soxi -D " + path));
}

inline long long soxiSamples(const std::string &path) {
    return std::stoll(run("soxi -s " + path));
}

// What a whole decode through the factory gave.
struct decoded {
    metadata tags;
    decoderOpenResult opened;
    decodertest::pcmLog pcm;
    // Sample formats in the order the blocks came, one entry per change.
    std::vector<std::pair<int, int>> formats;
    std::string error;  // the text a decode step threw, if any
    int blocksBeforeError = 0;
};

// Opens the file with the decoder the factory makes for its extension and
// decodes it to the end (or to the first error). The decoder closes the file.
inline std::unique_ptr<decoded> decodeFile(const std::string &path) {
    auto out = std::make_unique<decoded>();
    const size_t dot = path.rfind('.');
    std::unique_ptr<abstractDecoder> d = decoderFactory().make(path.substr(dot + 1));
    if (!d) {
        out->error = "no decoder";
        return out;
    }
    filePtr f = openFile(path, "rb");
    if (!f) {
        out->error = "cannot open";
        return out;
    }
    decoded &r = *out;
    decoderOutputFunction collect = r.pcm.sink();
    auto sink = [&r, collect](int rate, int channels, const int16_t *s, int n) {
        if (r.formats.empty() || r.formats.back() != std::make_pair(rate, channels))
            r.formats.emplace_back(rate, channels);
        collect(rate, channels, s, n);
    };
    try {
        r.opened = d->open(std::move(f), path, r.tags, sink);
        while (d->diskDecode()) {
        }
    } catch (const std::runtime_error &e) {
        r.error = e.what();
        r.blocksBeforeError = r.pcm.calls;
    }
    return out;
}

// The field list of the first value of a frame, as text joined by "|".
inline std::string fieldsOf(const metadata &tags, const std::string &frame) {
    for (auto it = tags.begin(); it != tags.end(); ++it) {
        if (it->first != frame || !it->second)
            continue;
        const metadata::metaValue_base *v = it->second.get();
        std::string out;
        auto join = [&out](const ID3V2::fieldList &fields) {
            for (size_t i = 0; i < fields.size(); ++i)
                out += (i ? "|" : "") + fields[i].toStdString();
        };
        if (auto t = dynamic_cast<const metadata::metaValue<ID3V2::textList> *>(v))
            join(t->fields());
        else if (auto p = dynamic_cast<const metadata::metaValue<ID3V2::part_t> *>(v))
            join(p->fields());
        else if (auto u = dynamic_cast<const metadata::metaValue<ID3V2::userText_t> *>(v))
            join(u->fields());
        else if (auto pic = dynamic_cast<const metadata::metaValue<ID3V2::picture_t> *>(v))
            join(pic->fields());
        else if (auto pop = dynamic_cast<const metadata::metaValue<ID3V2::popularimeter_t> *>(v))
            join(pop->fields());
        return out;
    }
    return "(none)";
}

inline bool skipWithout(std::initializer_list<const char *> tools) {
    for (const char *tool : tools)
        if (!testsupport::haveTool(tool)) {
            std::cerr << tool << " is not installed\n";
            return true;
        }
    return false;
}

} // namespace flacoggtest
