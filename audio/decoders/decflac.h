#pragma once
// Decoder of FLAC files from playlists (disk only; DJ, relay and capture are
// refused), over libFLAC's stream decoder.
//
// libFLAC decodes a whole file by calling back into the program, so it runs
// on a worker thread of its own (audio/decoders/flacthread.h); diskDecode
// takes the worker's decoded blocks one at a time. The worker holds the FILE
// given to open or fileInfo and closes it when the decoder goes.
//
// Accepted: 1 or 2 channels, the rates the station carries
// (audio/carriedRates.h), 16 bits per sample, and no
// change of any of them in mid-stream. Everything else is refused with a
// "Bad FLAC ..." or "FLAC mid stream ..." text.

#include "audio/decoders/abstractDecoder.h"

#include <memory>

class flacthread;
template <typename T>
class Tthread;

class decflac : public abstractDecoder {
public:
    // Makes the worker (not started). Throws "Error creating FLAC decoder".
    decflac();
    // Stops the worker (within a few milliseconds even in mid-file), joins
    // it and closes the file.
    ~decflac() override;

    decoderOpenResult open(filePtr file, const uniString::utf8 &path, metadata &tags,
                           decoderOutputFunction sink) override;
    // Hands one decoded block to the sink. False at the end of the file or
    // once the global stop flag is set; throws the worker's error text after
    // the blocks decoded before the error. A damaged frame after the stream
    // information is no error: it is skipped (or comes as silence of its
    // length when only its CRC fails) and the file plays on, with one warning
    // "[FLAC DECODE] Damaged data in <path> (<libFLAC status>): the damaged
    // part is skipped" once per file (see firstWarningForFile).
    bool diskDecode() override;
    // Starts the worker on the file and waits until the stream information
    // and the tags are in. size = total samples per channel; seconds = total
    // samples / rate, or 0 with the warning "[FLAC DECODE] Could not
    // calculate file length of <path>" (once per file, see
    // warnUnknownLength) when the stream does not say. Throws the
    // format, header and thread-start texts ("thread::start() - Already
    // exists" for a second file, which is closed at once). When the global
    // stop flag is set first the tags are cleared and size and seconds left
    // as they were.
    void fileInfo(const uniString::utf8 &path, filePtr file, metadata &tags, int64_t &size,
                  double &seconds) override;

private:
    std::unique_ptr<Tthread<flacthread>> m_worker;
    uniString::utf8 m_path;
    bool m_started = false;
    decoderOutputFunction m_sink;
};
