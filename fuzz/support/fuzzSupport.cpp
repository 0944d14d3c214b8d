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

namespace {

// The quiet logger: no elements and no thread of its own. Lines wait in its
// queue until drainLog runs the logger's loop on the calling thread.
Tthread<ZEV_logger::logger> *quietLogger = nullptr;

} // namespace

void quietLog() {
    // Lives as long as the process; its thread is never started.
    if (quietLogger == nullptr) {
        quietLogger = new Tthread<ZEV_logger::logger>();
        processLogger = quietLogger;
    }
}

void drainLog() {
    if (quietLogger == nullptr)
        return;
    // The loop hands over every queued line and returns at the stop message.
    quietLogger->log(ZEV_logger::makeStopMessage());
    (void)static_cast<ZEV_logger::logger &>(*quietLogger)();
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

// Under the memory file system where the machine has one: a target writes
// its input there once or more per run, and on a disk each rewrite costs a
// truncation and a journal entry, which took most of a run's time.
std::filesystem::path scratchParent() {
    std::error_code ignored;
    const std::filesystem::path shm("/dev/shm");
    if (std::filesystem::is_directory(shm, ignored) && ::access(shm.c_str(), W_OK) == 0)
        return shm;
    return std::filesystem::temp_directory_path();
}

// The folder, removed with everything in it when the process exits.
struct scratch {
    scratch() : path((scratchParent() / "orvid-fuzz-XXXXXX").string()) {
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
    : m_path(writeScratchFile(name, data, size)), m_file(openFile(uniString::utf8(m_path), "rb")) {
    if (!m_file)
        throw std::runtime_error("cannot open " + m_path);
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
    try {
        (void)decoder->open(file.take(), file.path(), tags,
                            [](int, int, const int16_t *samples, int bytes) { touchSamples(samples, bytes); });
        // A 10-second song at 48 kHz takes a few hundred steps; no decoder
        // should need more than this for an input the fuzzer can make.
        for (int step = 0; step < 1000000 && decoder->diskDecode(); ++step) {
        }
    } catch (const std::runtime_error &) {
    }
}

} // namespace fuzzSupport
