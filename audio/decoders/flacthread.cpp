/*
 * Runs libFLAC's stream decoder over one owned FILE on a worker thread and passes each decoded
 * frame to a consumer thread through one interleaved 16-bit buffer. prepare() sets the file and
 * clears finished. operator() then sets up the decoder on callbacks over that FILE and decodes to
 * the end, while metadataCallback fills the format and tags and writeCallback fills the buffer.
 * The consumer calls waitForInfo once, then handOverBlock repeatedly: a nonzero m_pendingBytes
 * lends the buffer to the consumer, and zero gives it back. Shared fields change under m_lock and
 * wake the other side through m_changed, and every callback turns its failures into m_errorText.
 */
#include "audio/decoders/flacthread.h"

#include "audio/carriedRates.h"

#include "audio/decoders/unknownLength.h"
#include "foundation/logger.h"
#include "foundation/stopFlag.h"
#include "foundation/textUtils.h"
#include "metadata/codecErrorText.h"

#include <exception>
#include <limits>
#include <stdexcept>

#include <sys/stat.h>

namespace {

// Buffer length in samples per channel when the stream information gives 0 as its maximum block
// size; 65535 is the largest value a 16-bit field holds, so any frame fits.
const uint32_t largestBlock = 65535;

} // namespace

// Without respond_all, libFLAC passes only the stream information block to the metadata callback,
// so Vorbis comments and pictures would never reach the tags.
flacthread::flacthread() {
    m_decoder.reset(FLAC__stream_decoder_new());
    if (!m_decoder)
        throw std::runtime_error("Error creating FLAC decoder");
    if (!FLAC__stream_decoder_set_metadata_respond_all(m_decoder.get()))
        throw std::runtime_error("Error calling FLAC__stream_deocder_set_netadata_respond_all()");
}

// m_path and m_file are set without the lock because the worker has not started yet; only
// m_finished is shared. Clearing it lets operator() decode and keeps handOverBlock from reporting
// an end before the first block.
void flacthread::prepare(const uniString::utf8 &path, filePtr file) {
    m_path = path;
    m_file = std::move(file);
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_finished = false;
}

// Once an own-check error is stored, every later error is ignored. A libFLAC-status error
// (ownCheck false) can still be replaced, so a libFLAC status followed by a failed check of our
// own ends with the check's text.
void flacthread::setError(const std::string &text, bool ownCheck) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    if (m_error && m_ownError)
        return;  // the first failed check of our own says most
    m_error = true;
    m_ownError = ownCheck;
    m_errorText = text;
    m_changed.broadcast();
}

// writeCallback tests m_finished while it waits for the buffer, so its next answer is false and
// libFLAC aborts; handOverBlock then sees finished and returns false, or throws if an error was
// set.
void flacthread::requestStop() {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_finished = true;
    m_changed.broadcast();
}

// A stop or an error set before the thread gets here skips decoding entirely; the closing
// broadcast still runs, so a waiting consumer wakes up.
int flacthread::operator()() {
    try {
        bool stop = false;
        {
            scopedLock<ZEV_namespace::mutex> sl(m_lock);
            stop = m_finished || m_error;
        }
        if (!stop) {
            // libFLAC reads from the current position; a duplicated
            // descriptor may share it with a stream that has moved on.
            FLAC__StreamDecoderInitStatus status = FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE;
            // With no file the status stays at the opening error, and that becomes the error text.
            if (m_file) {
                std::fseek(m_file.get(), 0, SEEK_SET);
                // this is the client data that each static trampoline casts back to reach this
                // object.
                status = FLAC__stream_decoder_init_stream(m_decoder.get(), &readTrampoline, &seekTrampoline,
                                                          &tellTrampoline, &lengthTrampoline, &eofTrampoline,
                                                          &writeTrampoline, &metadataTrampoline, &errorTrampoline,
                                                          this);
            }
            if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
                setError(flacErrorText(status), false);
            } else {
                // This returns false when a callback answered abort or libFLAC hit an error it
                // could not get past.
                if (!FLAC__stream_decoder_process_until_end_of_stream(m_decoder.get())) {
                    // A libFLAC error status gives way to the state it ended
                    // in; a failed check of our own keeps its text.
                    const std::string state = flacErrorText(FLAC__stream_decoder_get_state(m_decoder.get()));
                    scopedLock<ZEV_namespace::mutex> sl(m_lock);
                    if (!m_ownError) {
                        m_error = true;
                        m_errorText = state;
                    }
                }
            }
        }
    } catch (const std::exception &e) {
        // The callbacks catch their own exceptions, so whatever lands here was thrown by this body
        // itself, and it counts as an own check.
        setError(e.what(), true);
    } catch (...) {
        setError("Unknown exception", true);
    }
    // Reached on every path, including after an exception: finished plus a broadcast is what lets
    // waitForInfo and handOverBlock stop waiting and tell an end from an error.
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    m_finished = true;
    m_changed.broadcast();
    return 0;
}

// Runs on the worker and holds the lock for the whole block. A throw here becomes an own error in
// metadataTrampoline. That alone does not stop libFLAC; the decode aborts at the next
// writeCallback, which returns false once m_error is set.
void flacthread::metadataCallback(const FLAC__StreamMetadata &block) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    switch (block.type) {
    case FLAC__METADATA_TYPE_STREAMINFO: {
        const FLAC__StreamMetadata_StreamInfo &info = block.data.stream_info;
        // Only mono or stereo, 16 bits, at a carried rate passes, which is what the int16
        // interleaving in writeCallback assumes.
        if (info.channels < 1 || info.channels > 2)
            throw std::runtime_error("Bad FLAC channel count (" + toString(info.channels) + ")");
        if (!rateCarried(info.sample_rate))
            throw std::runtime_error("Bad FLAC sample rate (" + toString(info.sample_rate) + "): the " +
                                     rateRefusalText(info.sample_rate));
        if (info.bits_per_sample != 16)
            throw std::runtime_error("Bad FLAC bits per sample (" + toString(info.bits_per_sample) + ")");
        m_format.channels = static_cast<int>(info.channels);
        m_format.sampleRate = static_cast<int>(info.sample_rate);
        m_format.bitsPerSample = static_cast<int>(info.bits_per_sample);
        m_format.totalSamples = info.total_samples;
        // Buffer holds maxBlock × channels samples; for example max_blocksize 4608 in stereo gives
        // 9216 int16 slots, and 0 falls back to largestBlock.
        const uint32_t maxBlock = info.max_blocksize ? info.max_blocksize : largestBlock;
        m_block.assign(static_cast<size_t>(maxBlock) * info.channels, 0);
        m_pendingBytes = 0;
        m_infoSeen = true;
        break;
    }
    case FLAC__METADATA_TYPE_VORBIS_COMMENT: {
        const FLAC__StreamMetadata_VorbisComment &comments = block.data.vorbis_comment;
        // The null test on the array means a block that claims entries but has no array is read as
        // empty.
        for (uint32_t i = 0; comments.comments && i < comments.num_comments; ++i)
            FLAC_readComments(m_converter, comments.comments[i], m_tags);
        break;
    }
    case FLAC__METADATA_TYPE_PICTURE:
        FLAC_readPicture(block.data.picture, m_tags);
        break;
    default:
        break;
    }
    // Only the last metadata block completes the tags and lets waitForInfo return; until then
    // writeCallback refuses audio.
    if (block.is_last) {
        m_converter.finish(m_tags);
        m_tagsComplete = true;
    }
    // Broadcast after every block, even when nothing a waiter tests has changed; waiters loop on
    // their own conditions.
    m_changed.broadcast();
}

// Waits until the consumer has freed the buffer (m_pendingBytes 0), so only one frame is in flight
// at a time; a false return makes writeTrampoline answer abort.
bool flacthread::writeCallback(const FLAC__Frame *frame, const FLAC__int32 *const buffer[]) {
    if (!frame)
        throw std::runtime_error("writeCallback null frame pointer");
    if (!buffer)
        throw std::runtime_error("writeCallback null buffer pointer");

    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    // stop, finished and error are tested before the free buffer, so any of them ends the wait
    // even when the buffer is free.
    while (true) {
        if (stopFlag() || m_finished || m_error)
            return false;
        if (m_pendingBytes == 0)
            break;
        m_changed.wait(m_lock);
    }
    // Audio that arrives before the stream information and the last metadata block is refused as
    // an internal error.
    if (!m_infoSeen || !m_tagsComplete)
        throw std::runtime_error("writeCallback stream info not set. Internal error.");
    const FLAC__FrameHeader &header = frame->header;
    // Every frame must match the stream information, because the consumer copies the format only
    // once, in waitForInfo.
    if (static_cast<int>(header.sample_rate) != m_format.sampleRate)
        throw std::runtime_error("FLAC mid stream sample rate changes not allowed.");
    if (static_cast<int>(header.channels) != m_format.channels)
        throw std::runtime_error("FLAC mid stream channel changes not allowed.");
    if (static_cast<int>(header.bits_per_sample) != m_format.bitsPerSample)
        throw std::runtime_error("FLAC mid stream bps changes not allowed.");
    const size_t samples = header.blocksize;
    const size_t channels = static_cast<size_t>(m_format.channels);
    // The frame must fit the buffer: with max_blocksize 4096 in stereo there are 8192 slots, so a
    // 4097-sample frame throws.
    if (samples > m_block.size() / channels)
        throw std::runtime_error("writeCallback samples in flac block exceed max specified in streaminfo metadata");
    if (!buffer[0])
        throw std::runtime_error("FLAC error. No left channel ptr");
    if (channels == 2 && !buffer[1])
        throw std::runtime_error("FLAC error. No right channel ptr");

    int16_t *out = m_block.data();
    // Samples are cast straight to int16_t, and the per-frame 16-bit check keeps them in range;
    // stereo is interleaved left, then right.
    if (channels == 1) {
        for (size_t i = 0; i < samples; ++i)
            out[i] = static_cast<int16_t>(buffer[0][i]);
    } else {
        for (size_t i = 0; i < samples; ++i) {
            out[2 * i] = static_cast<int16_t>(buffer[0][i]);
            out[2 * i + 1] = static_cast<int16_t>(buffer[1][i]);
        }
    }
    // samples × channels × 2 bytes; for example 4096 stereo samples give 16384. A nonzero count
    // lends the buffer to the consumer until release in handOverBlock clears it.
    m_pendingBytes = static_cast<int>(samples * channels * sizeof(int16_t));
    m_changed.broadcast();
    return true;
}

bool flacthread::waitForInfo(metadata &tags, flacStreamFormat &format) {
    scopedLock<ZEV_namespace::mutex> sl(m_lock);
    while (true) {
        // Stop is tested first, so tags are cleared and false returned even when the information
        // has already arrived.
        if (stopFlag()) {
            tags.clear();
            return false;
        }
        // Complete information wins over an error: an error that follows
        // it belongs to the audio, which handOverBlock reports after the
        // blocks before it.
        if (m_infoSeen && m_tagsComplete) {
            tags = m_tags;
            format = m_format;
            return true;
        }
        if (m_error)
            throw std::runtime_error(m_errorText);
        // Without this a file that ends before its stream information would
        // keep the caller waiting for ever.
        if (m_finished)
            throw std::runtime_error("FLAC file ended before its stream information");
        m_changed.wait(m_lock);
    }
}

bool flacthread::handOverBlock(const decoderOutputFunction &sink) {
    int bytes = 0;
    int rate = 0;
    int channels = 0;
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        for (;;) {
            // The stop flag wins over a block that is already waiting, so a
            // stop ends the file at once whatever the worker's progress.
            if (stopFlag()) {
                m_finished = true;
                m_changed.broadcast();
                return false;
            }
            if (m_pendingBytes != 0)
                break;
            // Finished with nothing pending: an error ends in a throw, and a clean end is a plain
            // false.
            if (m_finished) {
                if (m_error)
                    throw std::runtime_error(m_errorText);
                return false;
            }
            m_changed.wait(m_lock);
        }
        // Rate and channels are copied under the same lock as the byte count, so the sink gets the
        // format that belongs to this block.
        bytes = m_pendingBytes;
        rate = m_format.sampleRate;
        channels = m_format.channels;
    }
    // The worker leaves the buffer alone while bytes are pending, so the sink
    // reads it without the lock; the buffer is freed for the next block
    // however the sink returns.
    struct release {
        // The destructor runs on a normal return and when the sink throws, so the worker is never
        // left waiting on a buffer that nobody frees.
        flacthread &self;
        ~release() {
            scopedLock<ZEV_namespace::mutex> sl(self.m_lock);
            self.m_pendingBytes = 0;
            self.m_changed.broadcast();
        }
    } freeBuffer{*this};
    // With no sink the block is still consumed and freed.
    if (sink)
        sink(rate, channels, m_block.data(), bytes);
    return true;
}

FLAC__StreamDecoderWriteStatus flacthread::writeTrampoline(const FLAC__StreamDecoder *,
                                                           const FLAC__Frame *frame,
                                                           const FLAC__int32 *const buffer[],
                                                           void *client) noexcept {
    // Any exception becomes an own error plus abort; process_until_end_of_stream then returns
    // false, and operator() keeps the own text rather than libFLAC's state.
    flacthread &self = *static_cast<flacthread *>(client);
    try {
        if (self.writeCallback(frame, buffer))
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    } catch (const std::exception &e) {
        self.setError(e.what(), true);
    } catch (...) {
        self.setError("writeCallback Unknown exception", true);
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

void flacthread::metadataTrampoline(const FLAC__StreamDecoder *, const FLAC__StreamMetadata *block,
                                    void *client) noexcept {
    // A null block is ignored. The metadata callback has no status to return, so a failure here
    // stops the decode only at the next write.
    flacthread &self = *static_cast<flacthread *>(client);
    try {
        if (block)
            self.metadataCallback(*block);
    } catch (const std::exception &e) {
        self.setError(e.what(), true);
    } catch (...) {
        self.setError("metadataCallback Unknown exception", true);
    }
}

void flacthread::errorTrampoline(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus status,
                                 void *client) noexcept {
    try {
        static_cast<flacthread *>(client)->reportDamage(status);
    } catch (...) {
        // Only the log line can fail here; the file goes on.
    }
}

// m_damageReported is worker-only and read without the lock; m_infoSeen needs the lock because
// waitForInfo reads it too.
void flacthread::reportDamage(FLAC__StreamDecoderErrorStatus status) {
    bool infoSeen = false;
    {
        scopedLock<ZEV_namespace::mutex> sl(m_lock);
        infoSeen = m_infoSeen;
    }
    // Before the stream information the format is unknown: nothing can play.
    if (!infoSeen) {
        // ownCheck is false, so if the decode then fails, the decoder's final state text replaces
        // this one.
        setError(flacErrorText(status), false);
        return;
    }
    // libFLAC recovers from everything it reports here by looking for the
    // next frame (a frame whose CRC fails comes as silence of its length):
    // the damage costs its own frame, never the rest of the song. It is
    // named once per file, not at every read of its tags and length.
    if (m_damageReported)
        return;
    m_damageReported = true;
    // m_damageReported limits the warning to once per object; firstWarningForFile limits it
    // further, to once per path across the process.
    if (firstWarningForFile("damaged", m_path))
        logWarning("[FLAC DECODE] Damaged data in " + ZEV_logger::cleanLogText(m_path.toStdString()) + " (" +
                   flacErrorText(status) + "): the damaged part is skipped");
}

// fread may return fewer bytes than were asked for, and *bytes then carries the real count; zero
// bytes without a stream error means end of stream.
FLAC__StreamDecoderReadStatus flacthread::readTrampoline(const FLAC__StreamDecoder *, FLAC__byte buffer[],
                                                         size_t *bytes, void *client) noexcept {
    std::FILE *const file = static_cast<flacthread *>(client)->m_file.get();
    if (*bytes == 0)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;  // asked for nothing: it would never end
    *bytes = std::fread(buffer, 1, *bytes, file);
    if (std::ferror(file))
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus flacthread::seekTrampoline(const FLAC__StreamDecoder *, FLAC__uint64 offset,
                                                         void *client) noexcept {
    std::FILE *const file = static_cast<flacthread *>(client)->m_file.get();
    // Offsets beyond off_t's range fail instead of being cast.
    if (offset > static_cast<FLAC__uint64>(std::numeric_limits<off_t>::max()) ||
        ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0)
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus flacthread::tellTrampoline(const FLAC__StreamDecoder *, FLAC__uint64 *offset,
                                                         void *client) noexcept {
    // ftello gives -1 on failure, hence the test for a negative value.
    const off_t position = ::ftello(static_cast<flacthread *>(client)->m_file.get());
    if (position < 0)
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(position);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus flacthread::lengthTrampoline(const FLAC__StreamDecoder *, FLAC__uint64 *length,
                                                             void *client) noexcept {
    struct stat st;
    // The length is the whole file's size from fstat on the FILE's descriptor, not the number of
    // bytes left after the current position.
    if (::fstat(::fileno(static_cast<flacthread *>(client)->m_file.get()), &st) != 0)
        return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    *length = static_cast<FLAC__uint64>(st.st_size);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool flacthread::eofTrampoline(const FLAC__StreamDecoder *, void *client) noexcept {
    // feof is set only after a read has met the end, so this is true once readTrampoline has seen
    // end of file.
    return std::feof(static_cast<flacthread *>(client)->m_file.get()) != 0;
}
