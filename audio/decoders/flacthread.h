#pragma once
// The worker of the FLAC decoder: runs libFLAC's stream decoder over one file
// on a thread of its own (as Tthread<flacthread>) and hands decoded blocks to
// the decoding thread one at a time.
//
// Two threads meet here: the worker (operator() and libFLAC's three
// callbacks) and the consumer (waitForInfo, handOverBlock, requestStop and
// the owner's destruction). One mutex guards every shared field; a condition
// variable announces each change (a block filled or taken, the stream
// information and tags complete, an error, the end), so a block moves on as
// soon as the other side is ready. Setting the global stop flag signals it
// too, so neither side wakes for anything else.
//
// The FILE handed to prepare() belongs to this object from then on, and to
// nothing else: libFLAC reads it through callbacks of this object and never
// closes it; the destructor does, whether the worker ran, failed or never
// started.
//
// Used only by decflac; other code includes audio/decoders/decflac.h.

#include "audio/decoders/abstractDecoder.h"
#include "foundation/fileUtils.h"
#include "foundation/stopFlag.h"
#include "foundation/syncObjects.h"
#include "foundation/uniString.h"
#include "metadata/metadata.h"
#include "metadata/vorbisComments.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <FLAC/stream_decoder.h>

// What the stream information block announced.
struct flacStreamFormat {
    int channels = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    uint64_t totalSamples = 0;
};

class flacthread {
public:
    // Makes the libFLAC stream decoder and asks it for every metadata block.
    // Throws "Error creating FLAC decoder" or "Error calling
    // FLAC__stream_deocder_set_netadata_respond_all()".
    flacthread();
    // Deletes the libFLAC decoder, then closes the FILE. The thread must be
    // joined.
    ~flacthread() = default;
    flacthread(const flacthread &) = delete;
    flacthread &operator=(const flacthread &) = delete;

    // Before the start: the file to decode, which this object owns from now
    // on. Marks the worker as running (not finished).
    void prepare(const uniString::utf8 &path, filePtr file);

    // The thread body: decodes the whole file through the callbacks. Any
    // failure becomes the error text; the body always ends with finished
    // set. Returns 0.
    int operator()();

    // Consumer: waits until the stream information and every metadata block
    // are in, then copies the tags (by assignment) and the format. False,
    // with tags cleared, when the global stop flag is set first. Throws the
    // error text when the worker failed before that, and "FLAC file ended
    // before its stream information" when it ended without one.
    bool waitForInfo(metadata &tags, flacStreamFormat &format);

    // Consumer: waits for the next block and passes it to the sink; the
    // worker refills the buffer only after the sink has returned. False at
    // the end of the file, and when the global stop flag is set (the worker
    // is then told to stop). Throws the error text when the worker ended
    // with an error.
    bool handOverBlock(const decoderOutputFunction &sink);

    // Tells the worker to stop; a worker waiting to hand over a block aborts.
    void requestStop();

private:
    // libFLAC's callbacks; no exception leaves them.
    static FLAC__StreamDecoderWriteStatus writeTrampoline(const FLAC__StreamDecoder *,
                                                          const FLAC__Frame *frame,
                                                          const FLAC__int32 *const buffer[],
                                                          void *client) noexcept;
    static void metadataTrampoline(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *block,
                                   void *client) noexcept;
    static void errorTrampoline(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus status,
                                void *client) noexcept;
    // The file I/O libFLAC does on m_file, as its own FILE decoder would,
    // but without closing it.
    static FLAC__StreamDecoderReadStatus readTrampoline(const FLAC__StreamDecoder *, FLAC__byte buffer[],
                                                        size_t *bytes, void *client) noexcept;
    static FLAC__StreamDecoderSeekStatus seekTrampoline(const FLAC__StreamDecoder *, FLAC__uint64 offset,
                                                        void *client) noexcept;
    static FLAC__StreamDecoderTellStatus tellTrampoline(const FLAC__StreamDecoder *, FLAC__uint64 *offset,
                                                        void *client) noexcept;
    static FLAC__StreamDecoderLengthStatus lengthTrampoline(const FLAC__StreamDecoder *, FLAC__uint64 *length,
                                                            void *client) noexcept;
    static FLAC__bool eofTrampoline(const FLAC__StreamDecoder *, void *client) noexcept;

    // True to continue, false to abort.
    bool writeCallback(const FLAC__Frame *frame, const FLAC__int32 *const buffer[]);
    void metadataCallback(const FLAC__StreamMetadata &block);
    // A libFLAC error (lost sync, bad header, CRC mismatch, ...). Before the
    // stream information it is the file's error; after it, libFLAC skips
    // the damage and decoding goes on; the first damage of a file logs one
    // warning, once per file in the process (firstWarningForFile).
    void reportDamage(FLAC__StreamDecoderErrorStatus status);
    // ownCheck: the text comes from this decoder's own checks and is kept
    // when libFLAC then reports its aborted state.
    void setError(const std::string &text, bool ownCheck);

    // Worker only.
    filePtr m_file;  // declared before the decoder, so it outlives it
    struct decoderDeleter {
        void operator()(FLAC__StreamDecoder *d) const { FLAC__stream_decoder_delete(d); }
    };
    std::unique_ptr<FLAC__StreamDecoder, decoderDeleter> m_decoder;
    uniString::utf8 m_path;
    vorbisCommentConverter m_converter;
    bool m_damageReported = false;

    ZEV_namespace::mutex m_lock;  // guards every field below
    conditionVariable m_changed;  // signalled on every change of them
    bool m_error = false;
    bool m_ownError = false;
    std::string m_errorText;
    bool m_finished = true;       // the worker is not running or must stop
    bool m_infoSeen = false;
    bool m_tagsComplete = false;
    flacStreamFormat m_format;
    metadata m_tags;              // collected from the metadata blocks
    std::vector<int16_t> m_block;
    int m_pendingBytes = 0;       // 0: the buffer is free for the worker

    // Signals m_changed when the stop flag is set, under m_lock so that a
    // side that found the flag clear is already waiting. Last, so that it
    // goes first.
    stopFlagWatch m_stopWatch{[this] {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        m_changed.broadcast();
    }};
};
