#include "fuzz/support/fuzzSupport.h"

#include "audio/decoders/abstractDecoder.h"
#include "audio/decoders/decoderFactory.h"
#include "foundation/logger.h"
#include "metadata/metadata.h"
#include "sources/djMgr.h"
#include "foundation/threads.h"

#include <cstdlib>
#include <memory>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace fuzzSupport {

void quietLog() {
    // The logger thread runs until the process ends; it is never stopped,
    // so its object is never destroyed (a join at exit would wait forever).
    static Tthread<ZEV_logger::logger> *const quiet = [] {
        auto *l = new Tthread<ZEV_logger::logger>();
        l->start();
        processLogger = l;
        return l;
    }();
    (void)quiet;
}

void putDJOnAir() {
    // Lives as long as the process, like the run's own DJ manager.
    static djMgr *const dj = [] {
        auto *m = new djMgr();
        djMgr::accountMap accounts;
        accounts["dj1"] = djInfo(1, "dj1", "pw:x");
        m->setDJs(accounts);
        m->enableDJ("dj1", false);
        bool archive = false;
        (void)m->requestRunPermission("dj1", "pw:x", "127.0.0.1", 5000, archive);
        processDJManager = m;
        return m;
    }();
    (void)dj;
}

namespace {

// The folder, removed with everything in it when the process exits.
struct scratch {
    scratch() : path((std::filesystem::temp_directory_path() / "orvid-fuzz-XXXXXX").string()) {
        if (::mkdtemp(path.data()) == nullptr)
            throw std::runtime_error("cannot make a scratch folder under " + path);
    }
    ~scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string &folder() {
    static const scratch made;
    return made.path;
}

} // namespace

const std::string &scratchFolder() { return folder(); }

std::string writeScratchFile(const std::string &name, const uint8_t *data, std::size_t size) {
    const std::string path = scratchFolder() + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot write " + path);
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written)
        throw std::runtime_error("cannot write " + path);
    return path;
}

scratchFile::scratchFile(const std::string &name, const uint8_t *data, std::size_t size)
    : m_path(writeScratchFile(name, data, size)), m_file(std::fopen(m_path.c_str(), "rb")) {
    if (m_file == nullptr)
        throw std::runtime_error("cannot open " + m_path);
}

scratchFile::~scratchFile() {
    if (m_file != nullptr)
        std::fclose(m_file);
}

std::FILE *scratchFile::release() {
    std::FILE *f = m_file;
    m_file = nullptr;
    return f;
}

std::vector<std::string> splitInput(const uint8_t *data, std::size_t size, const std::string &separator) {
    std::vector<std::string> pieces(1);
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r'))
            bare.pop_back();
        if (bare == separator)
            pieces.emplace_back();
        else
            pieces.back() += line;
        pos = end;
    }
    return pieces;
}

void touchSamples(const int16_t *samples, int bytes) {
    volatile int32_t sum = 0;
    for (int i = 0; i < bytes / 2; ++i)
        sum = sum + samples[i];
    (void)sum;
}

void decodeWholeFile(const char *type, const uint8_t *data, std::size_t size) {
    quietLog();
    std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(type);
    if (!decoder)
        throw std::logic_error(std::string("no decoder for ") + type);
    scratchFile file(std::string("song.") + type, data, size);
    metadata tags;
    // A decoder that owns the file closes it, even when open fails.
    std::FILE *const f = decoder->ownsFile() ? file.release() : file.get();
    try {
        (void)decoder->open(f, file.path(), tags,
                            [](int, int, const int16_t *samples, int bytes) { touchSamples(samples, bytes); });
        // A 10-second song at 48 kHz takes a few hundred steps; no decoder
        // should need more than this for an input the fuzzer can make.
        for (int step = 0; step < 1000000 && decoder->diskDecode(); ++step) {
        }
    } catch (const std::runtime_error &) {
    }
}

} // namespace fuzzSupport
