/*
 * Runs libFLAC on a worker thread and drives it from the decoder's calls. fileInfo hands the file
 * to the worker, starts it and waits for the stream information and tags; diskDecode then takes
 * one decoded block per call into the sink that open remembered. m_started marks a running worker,
 * so the destructor stops it and a second file is refused.
 */
#include "audio/decoders/decflac.h"

#include "audio/decoders/flacthread.h"
#include "audio/decoders/unknownLength.h"
#include "foundation/logger.h"
#include "foundation/threads.h"

#include <stdexcept>
#include <string>

decflac::decflac() : abstractDecoder("FLAC"), m_worker(std::make_unique<Tthread<flacthread>>()) {}

decflac::~decflac() {
    if (m_started)
        m_worker->requestStop();
    // Joins the thread, then deletes libFLAC's decoder and closes the file.
    m_worker.reset();
}

decoderOpenResult decflac::open(filePtr file, const uniString::utf8 &path, metadata &tags,
                                decoderOutputFunction sink) {
    m_sink = std::move(sink);
    decoderOpenResult result;
    fileInfo(path, std::move(file), tags, result.size, result.seconds);
    return result;
}

void decflac::fileInfo(const uniString::utf8 &path, filePtr file, metadata &tags, int64_t &size,
                       double &seconds) {
    // A second file cannot be decoded; it closes as the call ends.
    if (m_started)
        throw std::runtime_error("thread::start() - Already exists");
    m_path = path;
    m_worker->prepare(path, std::move(file));
    m_started = true;
    m_worker->start();

    flacStreamFormat format;
    if (!m_worker->waitForInfo(tags, format))
        return;
    // For example, 441,000 samples at 44,100 Hz give 10 seconds. Without a total, seconds keeps
    // the caller's value.
    if (format.totalSamples != 0 && format.sampleRate != 0)
        seconds = static_cast<double>(format.totalSamples) / format.sampleRate;
    else
        warnUnknownLength("[FLAC DECODE]", path);
    // size is the total samples per channel, 0 when the stream does not say.
    size = static_cast<int64_t>(format.totalSamples);
}

bool decflac::diskDecode() {
    // Without a started worker there are no blocks, so the file counts as finished.
    if (!m_started)
        return false;
    return m_worker->handOverBlock(m_sink);
}
