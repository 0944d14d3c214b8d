/*
 * Converts an intro or backup audio file into one encoded file for each Zarnoph 2.1 endpoint and
 * hands each file to that endpoint's broadcaster. operator() pops messages until a stop message; a
 * convert message decodes the file, passing PCM through the optional DSP into diskFunc. On its
 * first audio, diskFunc builds a resampler, an encoder and a temporary file for each such endpoint
 * from the decoded rate and channels. Afterwards the encoders are drained, the files flushed and
 * handed on, and cleanup() resets the state for the next file. A message with an empty file name
 * clears that kind on every such broadcaster instead.
 */
#include "broadcast/specialFileConverter.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "audio/decoders/abstractDecoder.h"
#include "audio/decoders/decoderFactory.h"
#include "audio/dsp/dspMgr.h"
#include "audio/encoders/encoderBase.h"
#include "audio/encoders/encoderFactory.h"
#include "audio/resample/resampler.h"
#include "broadcast/baseBroadcaster.h"
#include "broadcast/sourceAndEndpointManager.h"
#include "config/config.h"
#include "config/temporaryFolder.h"
#include "foundation/clock.h"
#include "foundation/fileUtils.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "metadata/metadata.h"

namespace {

const char *const prefix = "[SPECIALFILECONVERTER] ";
// With 16384-byte pieces and at most 12-fold growth, resampled output stays below 196608 bytes,
// inside the 352800-byte resample buffer.
constexpr std::size_t resampleBytes = 352800;
constexpr std::size_t encodeBytes = 176400;
// Decoded PCM is resampled in pieces of at most this many bytes, so that no
// output (at most 12 times the input: 8 to 48 kHz, mono to stereo) can
// exceed the resample buffer, however large the decoder's blocks.
constexpr uint32_t pieceBytes = 16384;

using ZEV_logger::cleanLogText;

void converterDebug(const std::string &text) {
    if (gConfig.fileconverterdebug())
        logDebug(prefix + text);
}

// Only these endpoints get converted files; broadcasterOf returns null for every other protocol.
bool isZarnoph21(const endpointInfo &e) { return e.network.protocol == outProtocol::zarnoph21; }

// The error of a write that failed, with the system's reason.
std::runtime_error writeFailure(const std::string &name) {
    // Reads errno as it is built, so it must be made right after the failing call, before another
    // call can change errno.
    return std::runtime_error("I/O error writing to " + name + " (" + std::strerror(errno) + ")");
}

} // namespace

// Any kind other than backup or intro reads "unknown", so log lines never fail on an odd value.
const char *specialFileTypeName(int kind) {
    switch (kind) {
    case converterMessage::backupFile: return "backup";
    case converterMessage::introFile: return "intro";
    default: return "unknown";
    }
}

converterOutlets converterOutlets::manager(dspMgr *dsp) {
    converterOutlets o;
    // Looks the broadcaster up at call time by configuration position, so an endpoint that was not
    // started yields null and is passed over.
    o.broadcaster = [](unsigned position) { return gSourceAndEndpointManager.endpointBroadcaster(position); };
    o.dsp = dsp;
    return o;
}

// One Zarnoph 2.1 endpoint's conversion: its resampler, encoder and
// temporary file. The file is closed and deleted when the object goes,
// unless it was handed over.
struct specialFileConverter::output {
    unsigned position = 0;
    std::unique_ptr<resampler> resample;
    std::unique_ptr<encoderBase> encoder;
    std::FILE *file = nullptr;
    std::string name;

    output() = default;
    output(const output &) = delete;
    output &operator=(const output &) = delete;
    // A handed-over output has file null and name empty, so neither the close nor the removal
    // happens for it.
    ~output() {
        if (file != nullptr)
            std::fclose(file);
        if (!name.empty()) {
            converterDebug("Removing temp file " + cleanLogText(name));
            removeFile(uniString::utf8(name));
        }
    }

    // A new unique file in the temporary files' folder, open for writing and
    // reading.
    void openTempFile() {
        std::string pattern = temporaryFilesFolder() + "sfc-XXXXXX";
        converterDebug("Opening temp file " + cleanLogText(pattern));
        const int fd = makeTemporaryFile(pattern);
        if (fd < 0)
            throw std::runtime_error("Could not create temp file " + pattern);
        // Set only once the file exists, so a failed creation leaves the destructor nothing to
        // remove.
        name = pattern;
        file = ::fdopen(fd, "w+b");
        // No FILE owns the descriptor yet, so it is closed here; name is already set, so the
        // destructor still removes the file.
        if (file == nullptr) {
            ::close(fd);
            throw std::runtime_error("Could not create temp file " + pattern);
        }
        converterDebug("Temp file " + cleanLogText(name) + " created");
    }

    void write(const uint8_t *data, std::size_t n) {
        // A zero-byte write skips fwrite; a short write throws with the file's name.
        if (n > 0 && std::fwrite(data, 1, n, file) != n)
            throw writeFailure(name);
    }

    // Everything written reaches the file, or the conversion fails: a full
    // folder would otherwise hand on a cut file.
    void finish() {
        if (std::fflush(file) != 0 || std::ferror(file) != 0)
            throw writeFailure(name);
    }
};

specialFileConverter::specialFileConverter(const std::list<endpointInfo> &endpoints,
                                           const converterOutlets &outlets)
    : m_endpoints(endpoints), m_outlets(outlets), m_handler([this](const converterMessage &m) { handleMessage(m); }) {
}

specialFileConverter::specialFileConverter(handler h) : m_handler(std::move(h)) {}

specialFileConverter::~specialFileConverter() { cleanup(); }

void specialFileConverter::postMessage(const converterMessage &m) { m_queue.push(m); }

int specialFileConverter::operator()() {
    for (;;) {
        // Blocks until a message arrives; messages are handled one at a time, in order.
        const converterMessage m = m_queue.pop();
        if (m.action == converterMessage::actionKind::stop) {
            converterDebug("Received stop message");
            return 0;
        }
        // A failure in one message is logged and the loop goes on to the next message, so one bad
        // file does not end the loop.
        try {
            m_handler(m);
        } catch (const std::exception &e) {
            logError(prefix + cleanLogText(e.what()));
        } catch (...) {
            logError(std::string(prefix) + "Fatal unknown exception");
        }
    }
}

void specialFileConverter::handleMessage(const converterMessage &m) {
    if (m.action != converterMessage::actionKind::convert) {
        logWarning(std::string(prefix) + "Unknown action code.");
        return;
    }
    converterDebug("Received convert message");
    if (m.file.empty())
        clearFileType(m.kind);
    else
        convert(m.file.toStdString(), m.kind);
}

baseBroadcaster *specialFileConverter::broadcasterOf(const endpointInfo &e, unsigned position) const {
    // position is the endpoint's index in m_endpoints, the configuration order that
    // endpointBroadcaster expects.
    return isZarnoph21(e) ? m_outlets.broadcaster(position) : nullptr;
}

void specialFileConverter::clearFileType(int kind) {
    converterDebug(std::string("Clearing file type ") + specialFileTypeName(kind));
    unsigned position = 0;
    for (const endpointInfo &e : m_endpoints) {
        if (baseBroadcaster *b = broadcasterOf(e, position))
            b->clearSpecialFile(kind);
        ++position;
    }
}

void specialFileConverter::convert(const std::string &path, int kind) {
    converterDebug("Converting file " + cleanLogText(path) + " type " + specialFileTypeName(kind));
    bool any = false;
    unsigned position = 0;
    // Once one endpoint qualifies, || stops calling broadcasterOf; position is not needed after
    // this loop.
    for (const endpointInfo &e : m_endpoints)
        any = any || broadcasterOf(e, position++) != nullptr;
    if (!any) {
        logWarning(std::string(prefix) + "No Ranzel 2.0 (Zarnoph 2.1) endpoints");
        return;
    }
    if (stopFlag())
        return;
    try {
        // The decoder is chosen from the file's extension alone.
        std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(fileExtension(uniString::utf8(path)));
        if (!decoder)
            throw std::runtime_error("Could not find a decoder for file " + path);
        converterDebug("Decoder for " + cleanLogText(path) + " created");
        filePtr input = openAudioFile(uniString::utf8(path), fileAccess::read, "could not open file");
        converterDebug("File " + cleanLogText(path) + " is opened");

        try {
            metadata tags;
            decoder->open(std::move(input), uniString::utf8(path), tags,
                          [this](int rate, int channels, const int16_t *samples, int bytes) {
                              // A negative byte count is taken as zero; with a DSP,
                              // processSpecialFile calls diskFunc back with its processed audio.
                              const uint32_t n = bytes > 0 ? static_cast<uint32_t>(bytes) : 0;
                              if (m_outlets.dsp == nullptr) {
                                  diskFunc(rate, channels, samples, n);
                                  return;
                              }
                              m_outlets.dsp->processSpecialFile(
                                  rate, channels, samples, n,
                                  [this](int r, int c, const int16_t *s, uint32_t b) { diskFunc(r, c, s, b); });
                          });
            // Follows open(), which fills tags, so the replay-gain values exist by now.
            if (m_outlets.dsp != nullptr) {
                songLevel level;
                level.song = path;
                level.gainFound = tags.getReplayGain(level.gainDb);
                level.peakFound = tags.getReplayGainPeak(level.peak);
                m_outlets.dsp->specialFileReplayGain(level);
            }
            // Each decode step is followed by a 1 ms sleep that ends early once the stop flag is
            // set.
            while (!stopFlag() && decoder->diskDecode())
                sleepMilliseconds(1, [] { return stopFlag(); });
        } catch (const std::runtime_error &e) {
            // The decoder's and encoders' texts do not say which file failed.
            throw std::runtime_error("Could not convert " + path + ": " + e.what());
        }
        converterDebug("File decoded " + std::to_string(m_bytes) + " bytes");
        if (stopFlag())
            throw std::runtime_error("Killed");
        // A file that yields no audio leaves no format to convert to.
        if (m_bytes == 0)
            throw std::runtime_error("No audio decoded from " + path);
        for (auto &o : m_outputs)
            o->encoder->endOfInput();
        // A zero-byte call drains each resampler's tail, then each encoder's remaining output;
        // m_bytes > 0 means the outputs exist.
        diskFunc(m_rate, m_channels, nullptr, 0);  // every encoder drains
        decoder.reset();

        // Every file complete before any is handed on: one that fails
        // fails the conversion, as the decoding would.
        try {
            // Each file must flush without error before any is handed on, so no broadcaster gets a
            // partial set.
            for (auto &o : m_outputs)
                o->finish();
        } catch (const std::runtime_error &e) {
            throw std::runtime_error("Could not convert " + path + ": " + e.what());
        }
        for (auto &o : m_outputs) {
            // Looked up again, because the broadcaster may have gone since prepareOutputs; a file
            // left unhanded is deleted by cleanup().
            baseBroadcaster *b = m_outlets.broadcaster(o->position);
            if (b == nullptr)
                continue;
            b->relaySpecialFile(o->file, uniString::utf8(o->name), kind);
            // The broadcaster owns handle and file now.
            o->file = nullptr;
            o->name.clear();
        }
    } catch (...) {
        // Removes the temporary files and resets the state before rethrowing to operator(), which
        // logs the error.
        cleanup();
        throw;
    }
    cleanup();
}

void specialFileConverter::prepareOutputs() {
    // Buffers are allocated per conversion and freed again in cleanup().
    m_resampled.assign(resampleBytes / sizeof(int16_t), 0);
    m_encoded.assign(encodeBytes, 0);
    unsigned position = 0;
    for (const endpointInfo &e : m_endpoints) {
        if (broadcasterOf(e, position) != nullptr) {
            std::unique_ptr<output> o(new output());
            o->position = position;
            // Converts from the decoded rate and channels to the endpoint's own encoder settings.
            o->resample.reset(new resampler(m_rate, m_channels, e.encoder.samplerate, e.encoder.channels));
            o->encoder = encoderFactory::make(e.encoder);
            if (!o->encoder)
                throw std::runtime_error("Internal error, no ZARN21 endpoints");
            o->encoder->setup();
            o->openTempFile();
            m_outputs.push_back(std::move(o));
        }
        ++position;
    }
    if (m_outputs.empty())
        throw std::runtime_error("Internal error, no ZARN21 endpoints");
}

void specialFileConverter::diskFunc(int sampleRate, int channels, const int16_t *samples, uint32_t bytes) {
    // The first call fixes rate and channels; a file whose format changes partway through fails.
    if (m_rate != 0 && sampleRate != m_rate)
        throw std::runtime_error("diskFunc frequency mismatch");
    if (m_channels != 0 && channels != m_channels)
        throw std::runtime_error("diskFunc channels mismatch");
    m_rate = sampleRate;
    m_channels = channels;
    // A zero-byte call before any audio has nothing to drain and builds no outputs.
    if (bytes == 0 && m_outputs.empty())
        return;  // nothing yet to set the outputs up for
    if (m_outputs.empty())
        prepareOutputs();

    const uint32_t frame = 2 * static_cast<uint32_t>(channels > 0 ? channels : 1);
    // The piece is cut to whole frames: with 3 channels a frame is 6 bytes and 16384 % 6 is 4, so
    // the piece is 16380 bytes.
    const uint32_t piece = pieceBytes - pieceBytes % frame;
    for (auto &o : m_outputs) {
        if (bytes == 0) {
            // The resampler's last outputs, then the encoder's.
            const uint32_t tail = o->resample->flush(m_resampled.data(), resampleBytes);
            if (tail > 0) {
                const int encoded =
                    o->encoder->demand_process(m_resampled.data(), tail, m_encoded.data(), encodeBytes);
                o->write(m_encoded.data(), static_cast<std::size_t>(encoded));
            }
            // After endOfInput, a call with no input collects what the encoder still holds.
            o->write(m_encoded.data(),
                     static_cast<std::size_t>(o->encoder->demand_process(m_resampled.data(), 0, m_encoded.data(),
                                                                         encodeBytes)));
            continue;
        }
        for (uint32_t at = 0; at < bytes; at += piece) {
            const uint32_t n = std::min(piece, bytes - at);
            // at counts bytes, so the sample pointer moves on by at / 2 int16 values.
            const uint32_t out = o->resample->process(samples + at / sizeof(int16_t), n, m_resampled.data(),
                                                      resampleBytes);
            // The resampler may hold samples back and return nothing for this piece.
            if (out == 0)
                continue;
            const int encoded = o->encoder->demand_process(m_resampled.data(), out, m_encoded.data(), encodeBytes);
            o->write(m_encoded.data(), static_cast<std::size_t>(encoded));
        }
    }
    // Counts decoded input bytes; convert() uses the total to reject a file that gave no audio.
    m_bytes += bytes;
}

void specialFileConverter::cleanup() {
    // Zeroing rate and channels lets the next file have a different format.
    m_rate = m_channels = 0;
    m_bytes = 0;
    m_outputs.clear();  // closes and removes the files not handed over
    m_resampled.clear();
    m_resampled.shrink_to_fit();
    m_encoded.clear();
    m_encoded.shrink_to_fit();
}
