#include "audio/decoders/decflac.h"

#include "audio/decoders/flacthread.h"
#include "foundation/logger.h"
#include "foundation/threads.h"

#include <stdexcept>
#include <string>

decflac::decflac() : abstractDecoder("FLAC"), m_worker(std::make_unique<Tthread<flacthread>>()) {}

decflac::~decflac() {
    if (m_started)
        m_worker->requestStop();
    // Joins the thread, then finishes libFLAC (which closes the file).
    m_worker.reset();
}

decoderOpenResult decflac::open(std::FILE *file, const uniString::utf8 &path, metadata &tags,
                                decoderOutputFunction sink) {
    m_sink = std::move(sink);
    decoderOpenResult result;
    fileInfo(path, file, tags, result.size, result.seconds);
    return result;
}

void decflac::fileInfo(const uniString::utf8 &path, std::FILE *file, metadata &tags, int64_t &size,
                       double &seconds) {
    if (m_started) {
        // The file is ours either way; a second one cannot be decoded.
        if (file)
            std::fclose(file);
        throw std::runtime_error("thread::start() - Already exists");
    }
    m_path = path;
    m_worker->prepare(path, file);
    m_started = true;
    m_worker->start();

    flacStreamFormat format;
    if (!m_worker->waitForInfo(tags, format))
        return;
    if (format.totalSamples != 0 && format.sampleRate != 0)
        seconds = static_cast<double>(format.totalSamples) / format.sampleRate;
    else
        logWarning("[FLAC DECODE] Could not calculate file length");
    size = static_cast<int64_t>(format.totalSamples);
}

bool decflac::diskDecode() {
    if (!m_started)
        return false;
    return m_worker->handOverBlock(m_sink);
}
